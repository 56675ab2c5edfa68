#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace orvidel::kv {

// The few file operations the engine needs. The engine never maps the file; it reads and writes at
// offsets, so a test can stand in a file that fails or forgets writes on purpose.
//
// The DB that opens a File owns it. It calls ReadAt from several threads at once (every read transaction
// and the writer), and the other operations from one thread at a time: Open's, then the write
// transaction's (WriteAt, DataSync, Sync, Truncate, Size) while reads go on, and Close's (Unlock, Close)
// once no transaction runs. An implementation must therefore allow reads beside each other and beside one
// writing call. In a sound file they never cover the same bytes, since a commit writes only pages that no
// running reader can reach; in a damaged one they may, and a read may then see old or new bytes.
class File {
 public:
  enum class LockResult { kLocked, kBusy, kFailed };

  virtual ~File() = default;
  virtual const std::string& Path() const = 0;
  // Reads up to n bytes at off; fewer only at the end of the file.
  virtual base::Result<size_t> ReadAt(void* buf, size_t n, int64_t off) = 0;
  // Writes all n bytes at off.
  virtual base::Error WriteAt(const void* buf, size_t n, int64_t off) = 0;
  // Makes the written data durable (fdatasync).
  virtual base::Error DataSync() = 0;
  // Makes data and metadata durable (fsync).
  virtual base::Error Sync() = 0;
  virtual base::Error Truncate(int64_t size) = 0;
  virtual base::Result<int64_t> Size() = 0;
  // One try for the exclusive lock, without waiting.
  virtual LockResult TryLock(base::Error* err) = 0;
  virtual base::Error Unlock() = 0;
  virtual base::Error Close() = 0;
};

// Opens or creates (with mode, under the process's umask) a file for reading and writing, close-on-exec.
base::Result<std::unique_ptr<File>> OpenOSFile(const std::string& path, int mode);

}  // namespace orvidel::kv
