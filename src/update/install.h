#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "update/beneath.h"

// Installing a checked update archive into the installation directory, and undoing that when it fails
// part-way. Both run in the task of the update's caller and take no lock of their own.
//
// At every moment each path the archive names holds either its old or its new complete content, whether
// the process is killed or the power goes: a new file is written beside its path under the same name plus
// ".update-new" and synced, the old one is kept as "<name>.update-backup" by a second hard link, and the
// new one is then renamed over the path, whose directory is synced after. A later installation removes
// such a ".update-new" leftover of one that was cut short.
namespace orvidel::update {

// A regular file the installation wrote, in extraction order; where the file it replaced is kept (the
// backup path is recorded whether or not there was a file to keep); and how far this run got with it, so
// that the rollback undoes only what this run did.
struct InstalledFile {
  std::string filePath;
  std::string backupPath;
  // This run linked the file that was there to backupPath (an older file there went first).
  bool backedUp = false;
  // The new file is in place at filePath; until then it waited beside it and the old file was untouched.
  bool replaced = false;
  // The directory that holds both, by device and inode, as the installation reached it: the rollback acts
  // there only, wherever the links on the way lead by then.
  dev_t dirDev = 0;
  ino_t dirIno = 0;
  bool operator==(const InstalledFile&) const = default;
};

struct InstallOutcome {
  // Absent when the installation failed before extraction began: nothing under the installation directory
  // was touched then. Present (maybe empty) once extraction had begun.
  std::optional<std::vector<InstalledFile>> installedFiles;
  base::Error err;
};

// Extracts the gzip-compressed tar archive into installDir, streaming each entry into its file. Directories
// are made as needed; each regular file that replaces an existing one keeps it as the same name plus
// ".update-backup" (deleting an older backup there); other entry types are logged and skipped. Every entry
// gets its "[main] Extracting ..." lines in the log, with the names escaped so that none can break a line.
// A failure takes away the ".update-new" files still waiting; the rest is the rollback's.
//
// Nothing is written outside installDir: a regular file must lie strictly inside it (a directory entry may
// name installDir itself), whatever ".." or absolute names the archive holds. A symbolic link to a
// directory is followed while it stays inside installDir and refused when it leads out (how is the
// resolver; tests choose ours); a link in the place of a file is replaced like a file, never written
// through, and a dangling one is refused. A regular file never replaces a directory, nor a link to one. A
// path the archive names twice keeps the backup of the file that was there before the update. Memory that
// runs out fails the installation with "out of memory", with the list once extraction had begun.
InstallOutcome unpackAndInstallUpdate(const std::string& archivePath, const std::string& installDir,
                                      const base::Logger& logger, Resolver how = Resolver::kKernel);

// Undoes what the installation recorded, last record first: a backup this run made goes back to its path
// (by one rename, so the path is never empty) or, when the new file never took the path, is only removed;
// a file this run added is removed. Backups from earlier updates and directories the run made stay. Each
// path is reached below installDir as the installation reached it, and must lead to the directory the
// installation wrote in ("<dir> is no longer the directory the installation wrote in" otherwise). Stops at
// the first failure and gives it ("out of memory" among them).
base::Error rollbackInstalledFiles(const std::vector<InstalledFile>& files, const std::string& installDir,
                                   const base::Logger& logger, Resolver how = Resolver::kKernel);

}  // namespace orvidel::update
