#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvidel::base {

// The whole contents of a file. Failures read "open <path>: ..." or "read <path>: ..."; a file that holds
// more than `limit` bytes fails with "read <path>: larger than <limit> bytes" once that much has been read,
// so that a file of any size costs at most the limit in memory.
Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit = SIZE_MAX);

// Writes every byte of data to fd with write(2), going on after a short write and after a call that a
// signal interrupted, so that a blocking descriptor takes all of it or fails. The failure is the system's
// text for the error of the call that failed ("bad file descriptor"); what came before it is written.
// Like write(2), it raises SIGPIPE on a pipe or socket whose reader has gone; SendAll does not.
Error WriteAll(int fd, std::string_view data);

// WriteAll for a socket: send(2) with MSG_NOSIGNAL, so that a peer that has gone fails the call with EPIPE
// rather than raising SIGPIPE. Returns 0, or the errno of the call that failed, for callers that tell a
// peer that has gone from other failures.
int SendAll(int fd, std::string_view data);

}  // namespace orvidel::base
