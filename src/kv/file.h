#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace orvidel::kv {

// The few file operations the engine needs. The engine never maps the file; it reads and writes at
// offsets, so a test can stand in a file that fails or forgets writes on purpose.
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
