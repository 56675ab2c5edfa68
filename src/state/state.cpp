/*
 * Implements the shared status record. Each setter changes one field inside Update under the write
 * lock. Each getter copies one field out inside Read under the shared lock, so callers get a
 * snapshot that later writes do not change. Two setters also print the new value on standard
 * output.
 */
#include "state/state.h"

#include <nlohmann/json.hpp>

#include "base/file.h"

namespace orvidel::state {

std::string ToString(ProgramStatus s) {
  switch (s) {
    case ProgramStatus::Starting:
      return "Starting";
    case ProgramStatus::Running:
      return "Running";
    case ProgramStatus::Updating:
      return "Updating";
    case ProgramStatus::Reloading:
      return "Reloading";
    case ProgramStatus::Restarting:
      return "Restarting";
  }
  // Reached only for a value cast from an int outside the enumeration, since every enumerator
  // returns above.
  return "Undefined";
}

void to_json(nlohmann::json& j, ProgramStatus s) {
  // Found by nlohmann::json through argument-dependent lookup, so a ProgramStatus serialises as
  // e.g. "Running".
  j = ToString(s);
}

State::State(std::string computerName) : computerName(std::move(computerName)) {}

void State::SetProgramStatus(ProgramStatus s) {
  Update([&](State& st) { st.programStatus = s; });
}
ProgramStatus State::GetProgramStatus() const {
  return Read([](const State& st) { return st.programStatus; });
}
void State::SetAgentConnected(bool b) {
  Update([&](State& st) { st.agentConnected = b; });
}
bool State::AgentConnected() const {
  return ReadBool([](const State& st) { return st.agentConnected; });
}
void State::SetVpnRunning(bool b) {
  // Only Running changes; the other tunnel fields keep what the VPN manager set.
  Update([&](State& st) { st.vpnState.Running = b; });
}
VPNState State::GetVpnState() const {
  return Read([](const State& st) { return st.vpnState; });
}
void State::SetComputerId(int64_t id) {
  Update([&](State& st) { st.computerId = id; });
}
int64_t State::ComputerId() const {
  return ReadInt([](const State& st) { return st.computerId; });
}
void State::SetComputerName(const std::string& name) {
  Update([&](State& st) { st.computerName = name; });
}
std::string State::ComputerName() const {
  return ReadString([](const State& st) { return st.computerName; });
}
void State::SetSecCode(const std::string& code) {
  Update([&](State& st) { st.secCode = code; });
}
std::string State::SecCode() const {
  return ReadString([](const State& st) { return st.secCode; });
}
void State::SetServerVersion(const base::SemVer& v) {
  // The copy is made before the lock is taken, so the locked section only moves it in.
  base::SemVer copy = v;
  Update([&](State& st) { st.serverVersion = std::move(copy); });
}
std::optional<base::SemVer> State::ServerVersion() const {
  return Read([](const State& st) { return st.serverVersion; });
}
void State::SetUpdateVersion(const base::SemVer& v) {
  // Straight to standard output in one write, never through the program log: a failed write has nowhere
  // to be reported.
  (void)base::WriteAll(1, "Setting update version " + v.String() + "\n");
  base::SemVer copy = v;
  Update([&](State& st) { st.updateVersion = std::move(copy); });
}
std::optional<base::SemVer> State::UpdateVersion() const {
  return Read([](const State& st) { return st.updateVersion; });
}
void State::SetUpdateError(const base::Error& e) {
  // As above.
  (void)base::WriteAll(1, "Setting update error " + e.String() + "\n");
  Update([&](State& st) { st.updateError = e; });
}
base::Error State::UpdateError() const {
  return Read([](const State& st) { return st.updateError; });
}

}  // namespace orvidel::state
