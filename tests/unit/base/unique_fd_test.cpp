/*
 * Checks that UniqueFd closes a file descriptor on destruction, reset and move assignment, and
 * leaves it open after release or when it is moved on. Each case opens a fresh pipe, closes the
 * write end, hands the read end to one use and then asks fcntl whether that descriptor is still
 * open.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <utility>

namespace orvidel::base {
namespace {

bool IsOpen(int fd) {
  // F_GETFD fails on a descriptor that is not open, so -1 means closed.
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, TheDescriptorIsClosedByItsLastOwnerOnlyAndNeverByOneThatGaveItUp) {
  struct Case {
    const char* name;
    std::function<void(int fd, UniqueFd& outside)> use;
    bool openAfter;  // once the use has ended, before `outside` goes
  } cases[] = {
      {"an owner that goes closes it", [](int fd, UniqueFd&) { UniqueFd f(fd); }, false},
      {"reset closes it", [](int fd, UniqueFd&) { UniqueFd(fd).reset(); }, false},
      {"release gives it up open", [](int fd, UniqueFd&) { (void)UniqueFd(fd).release(); }, true},
      {"a move hands it to the new owner",
       [](int fd, UniqueFd& outside) {
         UniqueFd f(fd);
         UniqueFd g(std::move(f));
         outside = std::move(g);
       },
       true},
      {"a move over an owner closes what that one had",
       [](int fd, UniqueFd&) {
         UniqueFd f(fd);
         // Assigning an empty UniqueFd closes the descriptor that f held.
         f = UniqueFd();
       },
       false},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[1]);
    UniqueFd outside;
    // outside lets a case move the descriptor beyond its own scope, so that its state can be
    // checked after the use ends.
    c.use(p[0], outside);
    EXPECT_EQ(IsOpen(p[0]), c.openAfter) << c.name;
    // A descriptor handed to outside must close when outside resets; a released one has no owner
    // left, so the test closes it itself.
    if (outside.ok()) {
      EXPECT_EQ(outside.get(), p[0]) << c.name;
      outside.reset();
      EXPECT_FALSE(IsOpen(p[0])) << c.name;
    } else if (c.openAfter) {
      ::close(p[0]);
    }
  }
}

}  // namespace
}  // namespace orvidel::base
