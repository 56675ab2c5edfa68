#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/semver.h"

// One update from download to installation: the body of the program's Update, which holds the lifecycle
// lock around it and keeps the program status. Runs in the caller's task and blocks it throughout.
namespace orvidel::update {

// The two downloaded files, both inside the directory they were downloaded to.
struct UpdateFiles {
  std::string archive;
  std::string signature;
};

// Fetches the archive and its signature into a directory that exists (the agent's download, handed in by
// the program, so this folder knows no agent). A failure may leave part of the download in the directory.
using Downloader = std::function<base::Result<UpdateFiles>(const std::string& dir)>;

// Whether the program that the restart after the update will run starts as this agent (the program's
// CheckProgramStarts of the file it restarts into). Asked once the archive is installed: a failure there
// ("error starting installed program: ...") rolls the installation back as a failed installation is.
using StartCheck = std::function<base::Error()>;

struct UpdateRun {
  const base::Logger* logger = nullptr;
  // The version the server offers, as the program reads it when the update starts.
  std::optional<base::SemVer> offered;
  std::string installDir;
  // The minisign public key text; the built-in one unless a test gives its own.
  std::string publicKey;
  // Where the temporary directory goes (TempRoot() in the program).
  std::string tempRoot;
  Downloader download;
  StartCheck checkStart;
};

// Makes a temporary directory, downloads into it, checks the signature and that the signed version is the
// offered one (by precedence: build metadata does not count), installs, rolls back a failed installation,
// and removes the directory with everything in it, after a failure as after success. Every step logs its
// "[main]" line; the failure is returned with the words of the step that met it. Memory that cannot be had
// fails the step that needed it ("out of memory"), never the process.
base::Error downloadAndInstallUpdate(const UpdateRun& run);

}  // namespace orvidel::update
