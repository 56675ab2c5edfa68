/*
 * Tests of the file helpers: ReadWholeFile with its size limit and a missing file, WriteAll on
 * blocking and non-blocking pipes and on a descriptor that is not open, and SendAll on a socket
 * pair whose peer goes away. Each test checks both the bytes delivered and the error text or
 * number.
 */
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/unique_fd.h"
#include "support/support.h"

namespace orvidel::base {
namespace {

namespace t = orvidel::testing;

TEST(ReadWholeFile, AFileUpToItsLimitIsReadAndALargerOneRefused) {
  t::TempDir dir;
  const std::string path = dir / "f";
  struct Case {
    std::size_t size, limit;
    bool read;
  } cases[] = {
      {0, 0, true}, {10, 10, true}, {11, 10, false}, {100000, 65536, false}, {100000, SIZE_MAX, true},
  };
  for (const auto& c : cases) {
    // The same path is rewritten for each case, so every read sees exactly c.size bytes.
    t::WriteFile(path, std::string(c.size, 'x'));
    auto r = ReadWholeFile(path, c.limit);
    if (c.read) {
      ASSERT_TRUE(r.ok()) << c.size << " of " << c.limit << ": " << r.error().message();
      EXPECT_EQ(r->size(), c.size);
    } else {
      ASSERT_FALSE(r.ok()) << c.size << " of " << c.limit;
      EXPECT_EQ(r.error().message(), "read " + path + ": larger than " + std::to_string(c.limit) + " bytes");
    }
  }
  auto missing = ReadWholeFile(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir / "missing" + ": no such file or directory");
}

// Bytes that differ from their neighbours, so that a piece lost or written twice shows.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // i * 7 steps through the letters: 'a', 'h', 'o' for i = 0, 1, 2. i / 251 shifts the sequence
  // every 251 bytes, so the pattern does not repeat with a period of 26.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Everything the read end holds now, without waiting.
std::string Drain(int fd) {
  std::string got;
  char buf[65536];
  // The loop ends when read returns 0 or fails; on a non-blocking descriptor an empty pipe fails
  // with EAGAIN, so this returns at once.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

TEST(WriteAll, EveryByteOfAWriteLargerThanThePipeArrivesInOrder) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd in(p[0]), out(p[1]);
  const std::string data = Pattern(1 << 20);
  std::string got;
  // The reader drains the pipe at the same time; without it, the 1 MiB write would block once the
  // pipe's capacity is full.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  });
  const Error err = WriteAll(out.get(), data);
  // Closing the write end gives the reader end of file, so it must come before the join.
  out.reset();
  reader.join();
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes, or others";
}

TEST(WriteAll, AFullPipeKeepsWhatFitAfterAShortWriteAndTheFailureIsTheSystemsText) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd in(p[0]), out(p[1]);
  // F_SETPIPE_SZ returns the capacity actually set, which can be larger than asked, so room is
  // used from here on.
  const int room = ::fcntl(out.get(), F_SETPIPE_SZ, 4096);  // the least the kernel allows: one page
  ASSERT_GT(room, 0);
  // Three times the room plus one byte can never fit. WriteAll must stop at EAGAIN with exactly
  // room bytes written, which the drained size checks.
  const std::string data = Pattern(static_cast<std::size_t>(room) * 3 + 1);
  const Error err = WriteAll(out.get(), data);
  EXPECT_EQ(err.message(), "resource temporarily unavailable");
  const std::string got = Drain(in.get());
  EXPECT_EQ(got.size(), static_cast<std::size_t>(room));
  EXPECT_TRUE(got == data.substr(0, got.size()));
}

TEST(WriteAll, ADescriptorThatIsNotOpenFailsWithTheSystemsText) {
  EXPECT_EQ(WriteAll(-1, "x").message(), "bad file descriptor");
  EXPECT_TRUE(WriteAll(-1, "").ok()) << "nothing to write is no call";
}

TEST(SendAll, ASocketTakesEveryByteAndAPeerThatHasGoneIsEpipeWithoutASignal) {
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  UniqueFd mine(s[0]), peer(s[1]);
  ASSERT_EQ(SendAll(mine.get(), "hello"), 0);
  // Non-blocking, so that Drain returns once the five bytes are read.
  ASSERT_EQ(::fcntl(peer.get(), F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(Drain(peer.get()), "hello");
  peer.reset();
  // Without MSG_NOSIGNAL this would end the test program with SIGPIPE.
  EXPECT_EQ(SendAll(mine.get(), "gone"), EPIPE);
  EXPECT_EQ(SendAll(-1, "x"), EBADF);
}

}  // namespace
}  // namespace orvidel::base
