#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

// Installing a checked update archive into the installation directory, and putting the replaced files back
// when that fails part-way. Both run in the task of the update's caller and take no lock of their own.
namespace orvidel::update {

// A regular file the installation wrote, in extraction order, and where the file it replaced went (the
// backup path is recorded whether or not there was a file to move aside).
struct InstalledFile {
  std::string filePath;
  std::string backupPath;
  bool operator==(const InstalledFile&) const = default;
};

struct InstallOutcome {
  // Absent when the installation failed before extraction began: nothing under the installation directory
  // was touched then. Present (maybe empty) once extraction had begun.
  std::optional<std::vector<InstalledFile>> installedFiles;
  base::Error err;
};

// Extracts the gzip-compressed tar archive into installDir, streaming each entry into its file. Directories
// are made as needed; each regular file that replaces an existing one first moves it aside to the same
// name plus ".update-backup" (deleting an older backup there); other entry types are logged and skipped.
// Every entry gets its "[main] Extracting ..." lines in the log.
//
// Nothing is written outside installDir: a regular file must lie strictly inside it (a directory entry may
// name installDir itself), whatever ".." or absolute names the archive holds; no symbolic link below
// installDir is followed, and a file is never created through one. A path the archive names twice keeps
// the backup of the file that was there before the update. Each file is synced before it is closed.
InstallOutcome unpackAndInstallUpdate(const std::string& archivePath, const std::string& installDir,
                                      const base::Logger& logger);

// Puts each recorded backup back in place of its file, first record first; files the update added stay.
// Stops at the first failure and gives it.
base::Error rollbackInstalledFiles(const std::vector<InstalledFile>& files, const base::Logger& logger);

}  // namespace orvidel::update
