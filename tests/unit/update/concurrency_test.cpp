#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string_view>

#include "support/support.h"
#include "support/task_fault.h"
#include "update/file_syncer.h"

namespace orvidel::update {
namespace {

namespace t = orvidel::testing;

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// The syncer with its tasks, and without any: a process out of threads syncs each file in the adding
// thread.
const char* const kWays[] = {"with its tasks", "without a task"};

TEST(FileSyncerConcurrency, EveryFileIsClosedByTheTimeFinishReturns) {
  for (std::string_view way : kWays) {
    t::TempDir dir;
    std::vector<int> fds;
    std::optional<t::TaskStartsFail> fail;
    if (way == kWays[1]) fail.emplace("update sync");
    FileSyncer syncer;
    // More files than may wait at once: Add holds the writer back instead of piling up descriptors.
    for (int i = 0; i < 200; ++i) {
      std::string path = dir / ("f" + std::to_string(i));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      syncer.Add(fd, path);
      fds.push_back(fd);
    }
    EXPECT_FALSE(syncer.Finish()) << way;
    // The numbers may have been given out again meanwhile only by this thread, which opened nothing.
    for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << fd << " " << way;
  }
}

TEST(FileSyncerConcurrency, TheFirstFailureIsKeptAndTheRestOnlyClosed) {
  for (std::string_view way : kWays) {
    t::TempDir dir;
    std::optional<t::TaskStartsFail> fail;
    if (way == kWays[1]) fail.emplace("update sync");
    FileSyncer syncer;
    // A descriptor that cannot be synced: a pipe's end is no file to sync.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[0]);
    syncer.Add(p[1], dir / "first");
    int later = ::open((dir / "later").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    syncer.Add(later, dir / "later");
    base::Error err = syncer.Finish();
    EXPECT_EQ(err.message(), "sync " + dir / "first" + ": invalid argument") << way;
    EXPECT_EQ(syncer.Failure(), err) << way;
    EXPECT_FALSE(IsOpen(later)) << way;
  }
}

}  // namespace
}  // namespace orvidel::update
