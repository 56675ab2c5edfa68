#include "update/update.h"

#include "update/install.h"
#include "update/signature.h"
#include "update/temp_dir.h"

namespace orvidel::update {

namespace {

std::string Text(const std::optional<base::SemVer>& v) {
  return v ? v->String() : "<nil>";
}

bool SameVersion(const std::optional<base::SemVer>& a, const std::optional<base::SemVer>& b) {
  if (!a || !b) return !a && !b;
  return a->Equal(*b);
}

}  // namespace

base::Error downloadAndInstallUpdate(const UpdateRun& run) {
  const base::Logger& log = *run.logger;
  log.Print("[main] Downloading and installing update " + Text(run.offered));

  // Without its own directory the download would land in the working directory ("/" under the service
  // manager) and the clean-up would remove nothing: fail instead.
  auto tmp = MakeTempDir(run.tempRoot, "orvidel");
  if (!tmp.ok()) {
    log.Print("[main] Error creating temp dir: " + tmp.error().message());
    return base::Error("error creating temp dir: " + tmp.error().message());
  }
  log.Print("[main] Downloading update files to " + *tmp);

  UpdateFiles files = run.download(*tmp);
  if (files.err) {
    log.Print("[main] Error downloading update files: " + files.err.message());
    return base::Error("error downloading update files: " + files.err.message());
  }
  log.Print("[main] Downloaded update archive to " + files.archive + " and signature to " + files.signature);

  auto signedVersion = validateUpdateFiles(files.archive, files.signature, run.publicKey);
  if (!signedVersion.ok()) {
    log.Print("[main] Error validating update files: " + signedVersion.error().message());
    return base::Error("error validating update files: " + signedVersion.error().message());
  }
  log.Print("[main] Validated update files, file is version " + signedVersion->String());

  if (!SameVersion(*signedVersion, run.offered)) {
    std::string versions = signedVersion->String() + " does not match expected version " + Text(run.offered);
    log.Print("[main] Downloaded update version " + versions);
    return base::Error("downloaded update version " + versions);
  }

  InstallOutcome installed = unpackAndInstallUpdate(files.archive, run.installDir, log);
  // A signed build may still not start here (no execute bits, another machine's code); the running
  // version then stays, as after any failed installation.
  if (!installed.err) {
    if (base::Error err = run.checkStart())
      installed.err = base::Error("error starting installed program: " + err.message());
  }
  if (installed.err) {
    log.Print("[main] Error installing update: " + installed.err.message());
    if (!installed.installedFiles) return base::Error("error installing update: " + installed.err.message());
    log.Print("[main] Rolling back installed files");
    if (base::Error rb = rollbackInstalledFiles(*installed.installedFiles, run.installDir, log)) {
      log.Print("[main] Error rolling back installed files: " + rb.message());
      return base::Error("error rolling back installed files: " + rb.message());
    }
    return base::Error(installed.err.message() + ", installation rolled back");
  }

  if (base::Error err = RemoveAll(*tmp))
    log.Print("[main] Error removing temp dir '" + *tmp + "': " + err.message());
  return {};
}

}  // namespace orvidel::update
