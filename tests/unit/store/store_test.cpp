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

using orvidel::base::Error;
using orvidel::store::Store;
using orvidel::testing::TempDir;

namespace {

// Collects the program log's lines.
class LogLines : public orvidel::base::Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    // Drop the date and time in front ("2006/01/02 15:04:05 ") and the newline.
    std::string line(data.substr(std::min<size_t>(20, data.size())));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(line);
    return {};
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Fixture {
  TempDir dir;
  std::string path = dir / "orvidel.db";
  LogLines log;
  orvidel::base::Logger logger{log};

  std::shared_ptr<Store> Open() {
    Store::OpenError f;
    auto s = Store::OpenFile(path, logger, std::chrono::seconds(1), &f);
    EXPECT_TRUE(s) << f.Line(path);
    return s;
  }
  Store::OpenError Fail() {
    Store::OpenError f;
    auto s = Store::OpenFile(path, logger, std::chrono::milliseconds(200), &f);
    EXPECT_FALSE(s);
    return f;
  }
  // The store bucket's raw values, read by the independent checker.
  std::map<std::string, std::string> Raw() {
    auto check = orvidel::testing::CheckKvFile(orvidel::testing::ReadFile(path));
    EXPECT_TRUE(check.problems.empty()) << check.Report();
    return check.buckets["store"];
  }
  uint64_t Txid() { return orvidel::testing::CheckKvFile(orvidel::testing::ReadFile(path)).txid; }
  // Writes a raw value as another tool might.
  void PutRaw(const std::string& key, const std::string& value) {
    auto db = orvidel::kv::DB::Open(path, orvidel::kv::Options{});
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE((*db)->Update([&](orvidel::kv::Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("store");
      return (*b)->Put(key, value);
    }));
  }
};

}  // namespace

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
  for (const auto& c : pids) {
    ASSERT_FALSE(s->SetOpenVPNProcessPid(c.pid));
    auto got = s->GetOpenVPNProcessPid();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.pid);
    s->Close();
    EXPECT_EQ(fx.Raw()["OpenVPNProcessPid"], c.bytes) << c.pid;
    s = fx.Open();
  }
  // Empty values are present and empty.
  ASSERT_FALSE(s->SetAgentToken(""));
  ASSERT_FALSE(s->SetOpenVPNProcessName(""));
  EXPECT_EQ(s->GetAgentToken(), "");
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
  EXPECT_EQ(fx.Txid(), 2u + 5u);
  EXPECT_TRUE(fx.Raw().empty());
}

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
  const mode_t old = ::umask(0);
  auto s = fx.Open();
  ::umask(old);
  s->Close();
  EXPECT_EQ(orvidel::testing::FileMode(fx.path), 0600);
  // An existing file keeps its mode.
  Fixture fx2;
  orvidel::testing::WriteFile(fx2.path, "", 0640);
  ::chmod(fx2.path.c_str(), 0640);
  auto s2 = fx2.Open();
  s2->Close();
  EXPECT_EQ(orvidel::testing::FileMode(fx2.path), 0640);
}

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
    EXPECT_FALSE(f.lockTimeout);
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
  auto f = fx.Fail();
  EXPECT_TRUE(f.lockTimeout);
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
  EXPECT_TRUE(g.createBucket);
  EXPECT_EQ(g.Line(bad.path), "ERROR create bucket: incompatible value");
  // The failed open let go of the file.
  auto h = bad.Fail();
  EXPECT_FALSE(h.lockTimeout);
}

TEST(Store, FatalOpenEndsTheProcess) {
  Fixture fx;
  EXPECT_EXIT(Store::OpenOrExit("", orvidel::base::Logger(*new orvidel::base::FdWriter(2))),
              ::testing::ExitedWithCode(1), "Store file is not set");
  orvidel::testing::WriteFile(fx.path, std::string(100, 'x'), 0600);
  EXPECT_EXIT(Store::OpenOrExit(fx.path, orvidel::base::Logger(*new orvidel::base::FdWriter(2))),
              ::testing::ExitedWithCode(1), "Error opening store: invalid database <nil>");
}

TEST(Store, BucketStaysInlineUpTo848BytesOfTokenAndName) {
  Fixture fx;
  auto s = fx.Open();
  ASSERT_FALSE(s->SetSecureToken(std::string(32, 's')));
  ASSERT_FALSE(s->SetOpenVPNProcessPid(4242));
  ASSERT_FALSE(s->SetOpenVPNProcessName("openvpn"));
  auto storeValueSize = [&] {
    // The root leaf's single element is "store"; its value is the inline bucket or a 16-byte record.
    s->Close();
    const std::string b = orvidel::testing::ReadFile(fx.path);
    auto check = orvidel::testing::CheckKvFile(b);
    EXPECT_TRUE(check.problems.empty()) << check.Report();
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

TEST(StoreConcurrency, ReadersBesideWriter) {
  Fixture fx;
  auto s = fx.Open();
  ASSERT_FALSE(s->SetAgentToken("t0"));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      int last = 0;
      while (!done.load()) {
        const std::string t = s->GetAgentToken();
        // Every read sees a whole commit, and commits only move forward.
        ASSERT_EQ(t.substr(0, 1), "t");
        const int n = std::stoi(t.substr(1, t.find('-') - 1));
        ASSERT_GE(n, last);
        if (n > 0) {
          ASSERT_EQ(t, "t" + std::to_string(n) + "-" + std::string(static_cast<size_t>(n * 37 % 1500), 'x'));
        }
        last = n;
        reads++;
      }
    });
  }
  for (int i = 1; i <= 40; i++) {
    ASSERT_FALSE(s->SetAgentToken("t" + std::to_string(i) + "-" +
                                  std::string(static_cast<size_t>(i * 37 % 1500), 'x')));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  s->Close();
  auto check = orvidel::testing::CheckKvFile(orvidel::testing::ReadFile(fx.path));
  EXPECT_TRUE(check.problems.empty()) << check.Report();
}

TEST(StoreConcurrency, CloseWaitsForRunningTransactions) {
  // A read transaction that takes its time: Close returns only after it.
  TempDir dir;
  auto db = orvidel::kv::DB::Open(dir / "x.db", orvidel::kv::Options{});
  ASSERT_TRUE(db.ok());
  std::atomic<bool> inside{false}, finished{false};
  std::thread reader([&] {
    (void)(*db)->View([&](orvidel::kv::Tx&) -> Error {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finished = true;
      return {};
    });
  });
  while (!inside.load()) std::this_thread::yield();
  ASSERT_FALSE((*db)->Close());
  EXPECT_TRUE(finished.load());
  reader.join();

  // Store operations racing Close all end, with a result or "database not open".
  Fixture fx;
  auto s = fx.Open();
  std::atomic<int> closedSeen{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 2000; i++) {
        Error err = w % 2 ? s->SetOpenVPNProcessPid(i) : s->GetOpenVPNProcessPid().error();
        if (err.message() == "database not open") {
          closedSeen++;
          return;
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s->Close();
  for (auto& t : workers) t.join();
  EXPECT_EQ(s->SetAgentToken("late").message(), "database not open");
}
