#include "update/update.h"

#include <new>
#include <type_traits>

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

// Runs one step of the update. Memory that cannot be had fails the step (a large archive on a small
// machine, say) instead of ending the process, which would leave the status at Updating and the download
// behind.
template <class F>
auto Step(F&& f) -> decltype(f()) {
  using R = decltype(f());
  try {
    return f();
  } catch (const std::bad_alloc&) {
    base::Error oom("out of memory");
    if constexpr (std::is_constructible_v<R, base::Error>) {
      return R(oom);
    } else {
      R r{};
      r.err = oom;
      return r;
    }
  }
}

// Removes the update's temporary directory when the update ends, whatever the outcome: a failed update
// that kept its download would fill the disk a little more with each attempt, and one whose download
// filled the disk would keep it full.
class TempDirRemoval {
 public:
  TempDirRemoval(std::string dir, const base::Logger& log) : dir_(std::move(dir)), log_(log) {}
  ~TempDirRemoval() {
    if (base::Error err = RemoveAll(dir_))
      log_.Print("[main] Error removing temp dir '" + dir_ + "': " + err.message());
  }
  TempDirRemoval(const TempDirRemoval&) = delete;
  TempDirRemoval& operator=(const TempDirRemoval&) = delete;

 private:
  const std::string dir_;
  const base::Logger& log_;
};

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
  TempDirRemoval removal(*tmp, log);
  log.Print("[main] Downloading update files to " + *tmp);

  base::Result<UpdateFiles> files = Step([&] { return run.download(*tmp); });
  if (!files.ok()) {
    log.Print("[main] Error downloading update files: " + files.error().message());
    return base::Error("error downloading update files: " + files.error().message());
  }
  log.Print("[main] Downloaded update archive to " + files->archive + " and signature to " +
            files->signature);

  auto signedVersion =
      Step([&] { return validateUpdateFiles(files->archive, files->signature, run.publicKey); });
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

  InstallOutcome installed =
      Step([&] { return unpackAndInstallUpdate(files->archive, run.installDir, log); });
  // A signed build may still not start here (no execute bits, another machine's code); the running
  // version then stays, as after any failed installation.
  if (!installed.err) {
    if (base::Error err = Step([&] { return run.checkStart(); }))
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
  return {};
}

}  // namespace orvidel::update
