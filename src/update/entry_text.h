#pragma once

#include <cstdint>
#include <string>

#include "update/tar_reader.h"

// The display forms of an archive entry in the installation's log lines.
namespace orvidel::update {

// The type and special-bit letters (d directory, L symbolic link, D device, p FIFO, S socket, u set-user-id,
// g set-group-id, c character device, t sticky; "-" when there are none) and the nine rwx characters, as
// in -rw-r--r--, drwxr-xr-x or urwxr-xr-x. The letters come from the type byte and from file-type bits
// that some writers leave in the mode field.
std::string FormatEntryMode(const TarEntry& e);

// Whether the entry shows as a directory (its mode carries the letter d).
bool EntryIsDir(const TarEntry& e);

// A time in local time: "2006-01-02 15:04:05 -0700 MST", with a fraction of a second after the seconds
// (trailing zeros cut) only when it is not zero.
std::string FormatModTime(int64_t sec, int32_t nsec);

}  // namespace orvidel::update
