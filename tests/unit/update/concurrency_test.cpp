#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/support.h"
#include "update/file_syncer.h"

namespace orvidel::update {
namespace {

namespace t = orvidel::testing;

bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(FileSyncerConcurrency, EveryFileIsClosedByTheTimeFinishReturns) {
  t::TempDir dir;
  std::vector<int> fds;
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
  EXPECT_FALSE(syncer.Finish());
  // The numbers may have been given out again meanwhile only by this thread, which opened nothing.
  for (int fd : fds) EXPECT_FALSE(IsOpen(fd)) << fd;
}

TEST(FileSyncerConcurrency, TheFirstFailureIsKeptAndTheRestOnlyClosed) {
  t::TempDir dir;
  FileSyncer syncer;
  // A descriptor that cannot be synced: a pipe's end is no file to sync.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  syncer.Add(p[1], dir / "first");
  int later = ::open((dir / "later").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  syncer.Add(later, dir / "later");
  base::Error err = syncer.Finish();
  EXPECT_EQ(err.message(), "sync " + dir / "first" + ": invalid argument");
  EXPECT_EQ(syncer.Failure(), err);
  EXPECT_FALSE(IsOpen(later));
}

}  // namespace
}  // namespace orvidel::update
