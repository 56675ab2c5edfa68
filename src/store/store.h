#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace orvidel::kv {
class DB;
class File;
}  // namespace orvidel::kv

namespace orvidel::store {

// The agent's small persistent memory: one bucket "store" in one key/value file, holding the agent token,
// the console's signing key and the record of the OpenVPN process started last. Every operation is one
// transaction of its own; nothing is cached. The file stays exclusively locked from OpenFile to Close, which
// makes it the single-instance guard as well. After Close every operation fails with "database not open".
//
// The Store owns its file handle; its holders share the Store and may keep it past Close. It has no lock
// of its own: any thread may call any operation at any time, also at the same time as others. Writes wait
// for one another; reads run beside them and see every write that had returned when they began (kv/db.h).
// Close waits for the operations that are running; none of them calls out, so nothing can deadlock it.
class Store {
 public:
  // Opens the file at path, which the program reads from its setting StoreFile (components.cpp). An empty
  // path, and every failure, writes its line to the program log and ends the process with exit status 1.
  static std::shared_ptr<Store> OpenOrExit(const std::string& path, const base::Logger& logger);

  // What OpenOrExit does, without ending the process: for tests and tools.
  struct OpenError {
    base::Error err;
    bool createBucket = false;  // the file opened, but the bucket transaction failed; err is the whole text
    // The file lock was not obtained in time (another instance holds it).
    bool LockTimedOut() const { return !createBucket && err.IsTimeout(); }
    // The program-log line that reports this failure for the file at path.
    std::string Line(const std::string& path) const;
  };
  static std::shared_ptr<Store> OpenFile(const std::string& path, const base::Logger& logger,
                                         std::chrono::milliseconds lockTimeout, OpenError* failure);
  // The same over a file already opened (one that forgets unsynced writes, say); failures name its Path().
  static std::shared_ptr<Store> OpenFile(std::unique_ptr<kv::File> file, const base::Logger& logger,
                                         std::chrono::milliseconds lockTimeout, OpenError* failure);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Waits for running transactions, releases the lock and closes the file. Failures are logged. A second
  // Close does nothing.
  void Close();

  // Empty text when the key is missing or anything fails.
  std::string GetAgentToken();
  base::Error SetAgentToken(const std::string& token);
  std::string GetSecureToken();
  base::Error SetSecureToken(const std::string& token);

  base::Error SetOpenVPNProcessPid(int64_t pid);
  base::Result<int64_t> GetOpenVPNProcessPid();
  base::Error DeleteOpenVPNProcessPid();
  base::Error SetOpenVPNProcessName(const std::string& name);
  base::Result<std::string> GetOpenVPNProcessName();
  base::Error DeleteOpenVPNProcessName();

  // Takes over a file that OpenFile has opened and prepared.
  explicit Store(const base::Logger& logger, std::unique_ptr<kv::DB> db);

 private:
  base::Logger logger_;
  std::unique_ptr<kv::DB> db_;
};

}  // namespace orvidel::store
