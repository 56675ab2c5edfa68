/*
 * Exercises the store through Fixture: each test opens a store file in a temporary directory,
 * drives the token, pid and name accessors, then closes it before the independent checker reads
 * the file (Raw, Txid) or the captured log lines are compared. Closing comes first wherever a
 * second open follows, because an open store holds the file's lock, as
 * LockHeldAndBucketFailureLines shows. A few cases build the store by hand, on an in-memory file
 * or with no file at all.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kv/db.h"
#include "support/kv_check.h"
#include "support/kv_mem_file.h"
#include "support/support.h"
#include "unit/store/fixture.h"

using orvidel::base::Error;
using orvidel::store::Store;
using orvidel::testing::TempDir;

using storetest::Fixture;
using storetest::LogLines;

// Runs once with no file and once with an empty file made beforehand. Both must come out as a
// freshly set-up store that logs only the opened line. Absent tokens read as "", while the pid and
// name report "not found".
TEST(Store, FirstStartWithAMissingOrEmptyFile) {
  for (bool empty : {false, true}) {
    Fixture fx;
    if (empty) orvidel::testing::WriteFile(fx.path, "", 0600);
    auto s = fx.Open();
    ASSERT_TRUE(s);
    EXPECT_THAT(fx.log.lines(), ::testing::ElementsAre("[store] Opened store DB<\"" + fx.path + "\">"));
    EXPECT_EQ(s->GetAgentToken(), "");
    EXPECT_EQ(s->GetSecureToken(), "");
    EXPECT_EQ(s->GetOpenVPNProcessPid().error().message(), "not found");
    EXPECT_EQ(s->GetOpenVPNProcessName().error().message(), "not found");
    s->Close();
    // Initialisation and the bucket commit.
    EXPECT_EQ(fx.Txid(), 2u);
    // The store bucket exists but holds no keys, since nothing was set.
    EXPECT_TRUE(fx.Raw().empty());
  }
}

TEST(Store, ValuesAndTheirEncodings) {
  Fixture fx;
  auto s = fx.Open();
  struct Case {
    int64_t pid;
    std::string bytes;
  } pids[] = {
      {12345, std::string("\0\0\0\0\0\0\x30\x39", 8)},
      {-1, std::string(8, '\xFF')},
      {INT64_MIN, std::string("\x80\0\0\0\0\0\0\0", 8)},
      {0, std::string(8, '\0')},
  };
  // Each pid is kept as eight bytes, most significant first, in two's complement. For example,
  // 12345 ends in 0x30 0x39, -1 is all 0xFF, and INT64_MIN is 0x80 followed by zeros.
  for (const auto& c : pids) {
    ASSERT_FALSE(s->SetOpenVPNProcessPid(c.pid));
    auto got = s->GetOpenVPNProcessPid();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.pid);
    // Closing before Raw and reopening afterwards also gives every case a fresh open of a file
    // that already holds values.
    s->Close();
    EXPECT_EQ(fx.Raw()["OpenVPNProcessPid"], c.bytes) << c.pid;
    s = fx.Open();
  }
  // Empty values are present and empty.
  ASSERT_FALSE(s->SetAgentToken(""));
  ASSERT_FALSE(s->SetOpenVPNProcessName(""));
  EXPECT_EQ(s->GetAgentToken(), "");
  // Only the name getter can tell an empty value from a missing one: here it succeeds with "",
  // where a missing key would give "not found".
  auto name = s->GetOpenVPNProcessName();
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(*name, "");
  ASSERT_FALSE(s->SetAgentToken("a.b.c"));
  ASSERT_FALSE(s->SetSecureToken("0123456789abcdefABCDEF0123456789"));
  ASSERT_FALSE(s->SetOpenVPNProcessName("openvpn"));
  EXPECT_EQ(s->GetAgentToken(), "a.b.c");
  EXPECT_EQ(s->GetSecureToken(), "0123456789abcdefABCDEF0123456789");
  EXPECT_EQ(*s->GetOpenVPNProcessName(), "openvpn");
  s->Close();
  auto raw = fx.Raw();
  EXPECT_EQ(raw["AgentToken"], "a.b.c");
  EXPECT_EQ(raw["OpenVPNProcessName"], "openvpn");
}

TEST(Store, DeletesCommitEvenWhenTheKeyIsMissing) {
  Fixture fx;
  auto s = fx.Open();
  ASSERT_FALSE(s->SetOpenVPNProcessPid(7));
  ASSERT_FALSE(s->SetOpenVPNProcessName("openvpn"));
  ASSERT_FALSE(s->DeleteOpenVPNProcessPid());
  ASSERT_FALSE(s->DeleteOpenVPNProcessName());
  EXPECT_EQ(s->GetOpenVPNProcessPid().error().message(), "not found");
  EXPECT_EQ(s->GetOpenVPNProcessName().error().message(), "not found");
  ASSERT_FALSE(s->DeleteOpenVPNProcessPid());
  s->Close();
  // A delete commits even when the key is absent. Two sets, two deletes and a repeated delete make
  // five commits on top of the two from the first set-up.
  EXPECT_EQ(fx.Txid(), 2u + 5u);
  EXPECT_TRUE(fx.Raw().empty());
}

// These values are placed straight into the bucket before the store opens. The getter needs at
// least eight bytes, so it fails on four bytes or none. It reads only the first eight of a longer
// value, so the nine-byte case gives 0x0102 = 258 and the trailing 0xFF is ignored.
TEST(Store, IntegersWrittenByAnotherTool) {
  struct Case {
    std::string raw;
    bool ok;
    int64_t value;
  } cases[] = {
      {std::string("\0\0\0\x01", 4), false, 0},
      {"", false, 0},
      {std::string("\0\0\0\0\0\0\x01\x02\xFF", 9), true, 258},
  };
  for (const auto& c : cases) {
    Fixture fx;
    fx.PutRaw("OpenVPNProcessPid", c.raw);
    auto s = fx.Open();
    auto got = s->GetOpenVPNProcessPid();
    EXPECT_EQ(got.ok(), c.ok) << c.raw.size();
    if (c.ok) {
      EXPECT_EQ(*got, c.value);
    } else {
      EXPECT_THAT(got.error().message(), ::testing::HasSubstr("8 needed"));
    }
  }
}

// After Close the token getters fall back to "", while every other call returns "database not
// open". A second Close has no effect.
TEST(Store, AfterCloseEveryOperationFails) {
  Fixture fx;
  auto s = fx.Open();
  ASSERT_FALSE(s->SetAgentToken("tok"));
  s->Close();
  s->Close();  // nothing more happens
  const std::string msg = "database not open";
  EXPECT_EQ(s->GetAgentToken(), "");
  EXPECT_EQ(s->GetSecureToken(), "");
  EXPECT_EQ(s->SetAgentToken("x").message(), msg);
  EXPECT_EQ(s->SetSecureToken("x").message(), msg);
  EXPECT_EQ(s->SetOpenVPNProcessPid(1).message(), msg);
  EXPECT_EQ(s->GetOpenVPNProcessPid().error().message(), msg);
  EXPECT_EQ(s->DeleteOpenVPNProcessPid().message(), msg);
  EXPECT_EQ(s->SetOpenVPNProcessName("x").message(), msg);
  EXPECT_EQ(s->GetOpenVPNProcessName().error().message(), msg);
  EXPECT_EQ(s->DeleteOpenVPNProcessName().message(), msg);
  // The lock is free at once: a reload opens the same file again.
  auto again = fx.Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetAgentToken(), "tok");
  // A store without a file handle does nothing.
  Store none(fx.logger, nullptr);
  none.Close();
  EXPECT_EQ(none.GetAgentToken(), "");
  EXPECT_EQ(none.SetAgentToken("x").message(), msg);
}

TEST(Store, FileModes) {
  Fixture fx;
  // The umask is cleared around the open so the new file's mode is exactly the 0600 the store asks
  // for, and it is restored straight after.
  const mode_t old = ::umask(0);
  auto s = fx.Open();
  ::umask(old);
  s->Close();
  EXPECT_EQ(orvidel::testing::FileMode(fx.path), 0600);
  // An existing file keeps its mode.
  Fixture fx2;
  // The chmod that follows sets exactly 0640, since the mode given at creation passes through the
  // umask. The store must then leave that mode as it finds it.
  orvidel::testing::WriteFile(fx2.path, "", 0640);
  ::chmod(fx2.path.c_str(), 0640);
  auto s2 = fx2.Open();
  s2->Close();
  EXPECT_EQ(orvidel::testing::FileMode(fx2.path), 0640);
}

// For each case the content is written first, and the open must fail without waiting on a lock and
// without logging anything. Only the returned OpenError's line tells the cases apart. A path under
// missing directories fails with the system's error text.
TEST(Store, OpenFailureLines) {
  std::string text(9000, 'x');
  struct Case {
    const char* name;
    std::string content;
    const char* line;
  } cases[] = {
      {"a file of 100 bytes", std::string(100, 'x'), "Error opening store: invalid database <nil>"},
      {"5000 bytes of text", text.substr(0, 5000), "Error opening store: file size too small <nil>"},
      {"9000 bytes of text", text, "Error opening store: invalid database <nil>"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    orvidel::testing::WriteFile(fx.path, c.content, 0600);
    auto f = fx.Fail();
    EXPECT_FALSE(f.LockTimedOut());
    EXPECT_EQ(f.Line(fx.path), c.line) << c.name;
    EXPECT_TRUE(fx.log.lines().empty());
  }
  Fixture fx;
  const std::string missing = fx.dir / "no/such/dir/orvidel.db";
  Store::OpenError f;
  EXPECT_FALSE(Store::OpenFile(missing, fx.logger, std::chrono::seconds(1), &f));
  EXPECT_EQ(f.Line(missing), "Error opening store: open " + missing + ": no such file or directory <nil>");
}

TEST(Store, LockHeldAndBucketFailureLines) {
  Fixture fx;
  auto first = fx.Open();
  // The first store still holds the file, so the 200 ms open in Fail times out on the lock, and
  // the line asks about another instance.
  auto f = fx.Fail();
  EXPECT_TRUE(f.LockTimedOut());
  EXPECT_EQ(f.Line(fx.path), "Could not open store file '" + fx.path + "', is another instance running?");
  first->Close();

  // A root element "store" that is a plain value, not a bucket: hand-made, as no writer makes one.
  Fixture bad;
  {
    auto db = orvidel::kv::DB::Open(bad.path, orvidel::kv::Options{});
    ASSERT_FALSE((*db)->Close());
  }
  std::string b = orvidel::testing::ReadFile(bad.path);
  const std::string elem = std::string("\0\0\0\0\x10\0\0\0\x05\0\0\0\x01\0\0\0", 16);
  b.replace(3 * 4096 + 10, 2, std::string("\x01\0", 2));
  b.replace(3 * 4096 + 16, elem.size(), elem);
  b.replace(3 * 4096 + 32, 6, "storeX");
  orvidel::testing::WriteFile(bad.path, b, 0600);
  auto g = bad.Fail();
  // This open gets past the lock and fails where the store bucket is created. OpenError reports
  // that through createBucket and a line of its own.
  EXPECT_TRUE(g.createBucket);
  EXPECT_EQ(g.Line(bad.path), "ERROR create bucket: incompatible value");
  // The failed open let go of the file.
  auto h = bad.Fail();
  EXPECT_FALSE(h.LockTimedOut());
}

// OpenOrExit runs in a death-test child that writes its log to descriptor 2, where EXPECT_EXIT
// looks for the message. An empty path and an unreadable file both end with exit code 1.
TEST(Store, FatalOpenEndsTheProcess) {
  Fixture fx;
  EXPECT_EXIT(Store::OpenOrExit("", orvidel::base::Logger(*new orvidel::base::FdWriter(2))),
              ::testing::ExitedWithCode(1), "Store file is not set");
  orvidel::testing::WriteFile(fx.path, std::string(100, 'x'), 0600);
  EXPECT_EXIT(Store::OpenOrExit(fx.path, orvidel::base::Logger(*new orvidel::base::FdWriter(2))),
              ::testing::ExitedWithCode(1), "Error opening store: invalid database <nil>");
}

// Fills the bucket with a 32-byte secure token, a pid and a 7-byte name, then changes the agent
// token's length to find where the bucket stops being kept inline.
TEST(Store, BucketStaysInlineUpTo848BytesOfTokenAndName) {
  Fixture fx;
  auto s = fx.Open();
  ASSERT_FALSE(s->SetSecureToken(std::string(32, 's')));
  ASSERT_FALSE(s->SetOpenVPNProcessPid(4242));
  ASSERT_FALSE(s->SetOpenVPNProcessName("openvpn"));
  // Returns the size of the value of the root's only element, read after a close, then reopens so
  // the next case can go on writing.
  auto storeValueSize = [&] {
    // The root leaf's single element is "store"; its value is the inline bucket or a 16-byte record.
    s->Close();
    const std::string b = orvidel::testing::ReadFile(fx.path);
    auto check = orvidel::testing::CheckKvFile(b);
    EXPECT_TRUE(check.problems.empty()) << check.Report();
    // Reads eight bytes, least significant first.
    auto u64 = [&](size_t off) {
      uint64_t v = 0;
      for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
      return v;
    };
    const size_t slot = check.txid % 2;
    const uint64_t root = u64(slot * 4096 + 32);
    const size_t vsize = static_cast<uint32_t>(u64(root * 4096 + 16 + 12));
    s = fx.Open();
    return vsize;
  };
  struct Case {
    size_t tokenLen;
    size_t valueSize;
  } cases[] = {{841, 16 + 176 + 848}, {842, 16}, {841, 16 + 176 + 848}, {10, 16 + 176 + 17}};
  for (const auto& c : cases) {
    ASSERT_FALSE(s->SetAgentToken(std::string(c.tokenLen, 't')));  // with "openvpn": 7 more bytes
    EXPECT_EQ(storeValueSize(), c.valueSize) << c.tokenLen;
    EXPECT_EQ(s->GetAgentToken(), std::string(c.tokenLen, 't'));
    EXPECT_EQ(*s->GetOpenVPNProcessPid(), 4242);
  }
}

namespace {

// A file whose close fails, to see the failure logged.
class CloseFails final : public orvidel::kv::File {
 public:
  // Forwards every call to the wrapped file except Close, which always fails with a fixed message.
  explicit CloseFails(std::unique_ptr<orvidel::kv::File> f) : f_(std::move(f)) {}
  const std::string& Path() const override { return f_->Path(); }
  orvidel::base::Result<size_t> ReadAt(void* b, size_t n, int64_t o) override { return f_->ReadAt(b, n, o); }
  Error WriteAt(const void* b, size_t n, int64_t o) override { return f_->WriteAt(b, n, o); }
  Error DataSync() override { return f_->DataSync(); }
  Error Sync() override { return f_->Sync(); }
  Error Truncate(int64_t s) override { return f_->Truncate(s); }
  orvidel::base::Result<int64_t> Size() override { return f_->Size(); }
  LockResult TryLock(Error* e) override { return f_->TryLock(e); }
  Error Unlock() override { return f_->Unlock(); }
  Error Close() override { return Error("close /mem/orvidel.db: input/output error"); }

 private:
  std::unique_ptr<orvidel::kv::File> f_;
};

}  // namespace

// The store is built straight from a DB already open on memory. Its Close must put the file's
// close failure into the log with the "[store] ERROR: " prefix.
TEST(Store, CloseFailureIsLogged) {
  LogLines log;
  orvidel::base::Logger logger(log);
  auto disk = std::make_shared<orvidel::testing::MemDisk>();
  auto db =
      orvidel::kv::DB::Open(std::make_unique<CloseFails>(std::make_unique<orvidel::testing::MemFile>(disk)),
                            orvidel::kv::Options{});
  ASSERT_TRUE(db.ok());
  Store s(logger, std::move(*db));
  s.Close();
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre("[store] ERROR: close /mem/orvidel.db: input/output error"));
}
