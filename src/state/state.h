#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>

#include "base/error.h"
#include "base/semver.h"

namespace orvidel::state {

// The program's status. Any value outside the table reads "Undefined".
enum class ProgramStatus : int { Starting = 0, Running = 1, Updating = 2, Reloading = 3, Restarting = 4 };
std::string ToString(ProgramStatus s);
// The JSON form is the text as a JSON string.
void to_json(nlohmann::json& j, ProgramStatus s);

// The tunnel's state, copied by value. Written only by the VPN manager.
struct VPNState {
  bool Running = false;
  bool Connected = false;
  std::chrono::system_clock::time_point StateUpdated{};
  std::string State;
  std::string Description;
  std::string AdapterIp;
  std::string RemoteIp;
  int64_t RemotePort = 0;
  std::string LocalIp;
  int64_t LocalPort = 0;
  std::string AdapterIp6;
  int64_t BytesIn = 0;
  int64_t BytesOut = 0;

  bool operator==(const VPNState&) const = default;
};

// The one shared status record of a run: what the running components leave for the others to see. Every
// field is guarded by one read-write lock; a new record is made at every start of the program.
class State {
 public:
  explicit State(std::string computerName);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Runs fn with the write lock held; the lock is released also when fn throws.
  template <class F>
  void Update(F&& fn) {
    std::unique_lock lk(mu_);
    fn(*this);
  }
  // Runs fn with the read lock held and returns its value.
  template <class F>
  auto Read(F&& fn) const {
    std::shared_lock lk(mu_);
    return fn(*this);
  }
  template <class F>
  int64_t ReadInt(F&& fn) const {
    return Read(std::forward<F>(fn));
  }
  template <class F>
  bool ReadBool(F&& fn) const {
    return Read(std::forward<F>(fn));
  }
  template <class F>
  std::string ReadString(F&& fn) const {
    return Read(std::forward<F>(fn));
  }

  void SetProgramStatus(ProgramStatus s);
  ProgramStatus GetProgramStatus() const;
  void SetAgentConnected(bool b);
  bool AgentConnected() const;
  void SetVpnRunning(bool b);
  VPNState GetVpnState() const;
  void SetComputerId(int64_t id);
  int64_t ComputerId() const;
  void SetComputerName(const std::string& name);
  std::string ComputerName() const;
  void SetSecCode(const std::string& code);
  std::string SecCode() const;
  void SetServerVersion(const base::SemVer& v);
  std::optional<base::SemVer> ServerVersion() const;
  // Also prints "Setting update version <v>" on standard output, before taking the lock.
  void SetUpdateVersion(const base::SemVer& v);
  std::optional<base::SemVer> UpdateVersion() const;
  // Also prints "Setting update error <message or <nil>>" on standard output, before taking the lock.
  void SetUpdateError(const base::Error& e);
  base::Error UpdateError() const;

  // The fields, for the functions handed to Update and Read (which run under the lock).
  ProgramStatus programStatus = ProgramStatus::Starting;
  bool agentConnected = false;
  VPNState vpnState;
  int64_t computerId = 0;
  std::string computerName;
  std::string secCode;
  std::optional<base::SemVer> serverVersion;
  std::optional<base::SemVer> updateVersion;
  base::Error updateError;

 private:
  mutable std::shared_mutex mu_;
};

}  // namespace orvidel::state
