// The store file against an independent implementation of its format: files of many shapes written by
// the Go engine read back exactly here, files written here open, check and read back exactly there, and
// the agent's sequence of operations gives the same bytes on both sides.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "kv/db.h"
#include "store/store.h"
#include "support/kv_check.h"
#include "support/kv_peer.h"
#include "support/log_capture.h"
#include "support/support.h"

using orvidel::base::Error;
using orvidel::kv::Bucket;
using orvidel::kv::DB;
using orvidel::kv::Tx;
using orvidel::testing::ReadFile;
using orvidel::testing::TempDir;

namespace {

// Each byte becomes two lowercase hex digits, high nibble first, so "A" (0x41) gives "41" and a
// zero byte gives "00". Keys and values that hold any bytes can then sit on one text line and be
// compared with the peer's output as plain strings.
std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The peer's dump format: "<path> <key> = <value>", "<path> <key> B", all in hex.
void DumpBucket(Bucket* b, const std::string& path, std::string& out) {
  // ForEach passes a null value for a nested bucket. Such a key gets a "B" line and is walked at
  // once under the path extended by "/" and its hex name. Its lines therefore follow its own line,
  // in ForEach order.
  Error err = b->ForEach([&](std::string_view k, const std::string_view* v) -> Error {
    if (v) {
      out += path + " " + Hex(k) + " = " + Hex(*v) + "\n";
      return {};
    }
    out += path + " " + Hex(k) + " B\n";
    auto c = b->Child(k);
    if (!c.ok()) return c.error();
    DumpBucket(*c, path + "/" + Hex(k), out);
    return {};
  });
  // ASSERT in a void function only returns from this call. The failure is recorded, but the outer
  // walk and Dump go on and return what was gathered.
  ASSERT_FALSE(err) << err.message();
}

// Opens the file with default options and writes the same line format as the peer. A top-level
// bucket's line has an empty path, so it starts with a space, and its contents sit under "/<hex
// name>". On a failed open it returns an empty string, so the caller's comparison fails as well.
std::string Dump(const std::string& path) {
  auto db = DB::Open(path, orvidel::kv::Options{});
  EXPECT_TRUE(db.ok()) << db.error().message();
  if (!db.ok()) return {};
  std::string out;
  Error err = (*db)->View([&](Tx& tx) -> Error {
    return tx.ForEach([&](std::string_view name) -> Error {
      out += " " + Hex(name) + " B\n";
      auto b = tx.Child(name);
      if (!b.ok()) return b.error();
      DumpBucket(*b, "/" + Hex(name), out);
      return {};
    });
  });
  EXPECT_FALSE(err) << err.message();
  return out;
}

// Splits the peer's sequence lines ("S ...") from the rest.
std::pair<std::string, std::string> SplitSequences(const std::string& dump) {
  std::istringstream in(dump);
  std::string line, rest, seqs;
  while (std::getline(in, line)) (line.rfind("S ", 0) == 0 ? seqs : rest) += line + "\n";
  return {rest, seqs};
}

void ExpectSound(const std::string& path) {
  auto check = orvidel::testing::CheckKvFile(ReadFile(path));
  EXPECT_TRUE(check.problems.empty()) << path << "\n" << check.Report();
}

class StorePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!orvidel::testing::HaveCommand("go"))
      GTEST_SKIP() << "go is not installed; the peer tests need golang-go";
    peer_ = std::make_unique<orvidel::testing::KvPeer>(dir_.path());
    ASSERT_TRUE(peer_->ok());
  }

  orvidel::testing::RunResult Peer(const std::vector<std::string>& args) { return peer_->Run(args); }

  // The peer's dump of a file, after its own consistency check passed.
  std::string PeerDump(const std::string& path) {
    auto r = Peer({"dump", path});
    // EXPECT rather than ASSERT, so the output is still returned and the caller's comparison shows
    // what differs.
    EXPECT_EQ(r.status, 0) << path << ": " << r.err;
    return r.out;
  }

  TempDir dir_;
  std::unique_ptr<orvidel::testing::KvPeer> peer_;
};

// The files that the peer's "write" command leaves in the directory it is given, as the loops
// below read them.
const char* const kShapes[] = {"deep.db", "overflow.db", "nested.db", "store.db", "deleted.db"};

}  // namespace

TEST_F(StorePeer, ReadsFilesThePeerWrote) {
  ASSERT_EQ(Peer({"write", dir_.path()}).status, 0);
  for (const char* name : kShapes) {
    const std::string path = dir_ / name;
    // Sequences are kept apart because Dump cannot produce them. Only the key and bucket lines
    // must match.
    auto [want, seqs] = SplitSequences(PeerDump(path));
    EXPECT_GT(want.size(), 0u) << name;
    EXPECT_EQ(Dump(path), want) << name;
    ExpectSound(path);
  }
  // The agent's own operations on a file whose token has its own page.
  orvidel::base::FdWriter out(2);
  orvidel::base::Logger logger(out);
  orvidel::store::Store::OpenError f;
  auto s = orvidel::store::Store::OpenFile(dir_ / "store.db", logger, std::chrono::seconds(1), &f);
  // On failure OpenFile fills f, and Line turns it into a message that names the file.
  ASSERT_TRUE(s) << f.Line("store.db");
  EXPECT_EQ(s->GetAgentToken(), "hdr.payload." + std::string(2000, 's'));
  EXPECT_EQ(*s->GetOpenVPNProcessPid(), 31337);
  EXPECT_EQ(*s->GetOpenVPNProcessName(), "openvpn");
  EXPECT_EQ(s->GetSecureToken(), "0123456789abcdefghijABCDEFGHIJ01");
}

TEST_F(StorePeer, ChangesToThePeersFilesCheckThere) {
  ASSERT_EQ(Peer({"write", dir_.path()}).status, 0);
  std::mt19937 rng(9);
  for (const char* name : kShapes) {
    const std::string path = dir_ / name;
    // Taken before the change, so the sequences can be compared after the peer reads the rewritten
    // file.
    const auto before = SplitSequences(PeerDump(path));
    {
      // The inner scope ends the DB handle before the peer reads the file. While a DB holds the
      // file, the peer times out, as TheLockExcludesThePeer shows.
      auto db = DB::Open(path, orvidel::kv::Options{});
      ASSERT_TRUE(db.ok()) << db.error().message();
      // Every key of every top-level bucket: some are changed, some deleted, and new ones added.
      Error err = (*db)->Update([&](Tx& tx) -> Error {
        // The names, and below the keys, are collected first. That way nothing is written while
        // ForEach is still walking.
        std::vector<std::string> names;
        (void)tx.ForEach([&](std::string_view n) -> Error {
          names.emplace_back(n);
          return {};
        });
        for (const auto& n : names) {
          auto b = tx.Child(n);
          if (!b.ok()) return b.error();
          std::vector<std::string> keys;
          (void)(*b)->ForEach([&](std::string_view k, const std::string_view* v) -> Error {
            if (v) keys.emplace_back(k);
            return {};
          });
          for (size_t i = 0; i < keys.size(); i++) {
            // By position in ForEach order: 0, 3, 6… are deleted, 1, 4, 7… get new values of up to
            // 199 bytes, and 2, 5, 8… stay as they were.
            if (i % 3 == 0) {
              if (auto e = (*b)->Delete(keys[i])) return e;
            } else if (i % 3 == 1) {
              if (auto e = (*b)->Put(keys[i], std::string(rng() % 200, 'c'))) return e;
            }
          }
          for (int i = 0; i < 300; i++) {
            if (auto e = (*b)->Put("new" + std::to_string(rng()), std::string(rng() % 300, 'n'))) return e;
          }
          // A value of 70000 bytes spans many 4096-byte pages in every existing bucket.
          if (auto e = (*b)->Put("huge", std::string(70000, 'h'))) return e;
        }
        // A new top-level bucket with a nested one, so the peer also has to read bucket creation.
        auto fresh = tx.CreateBucketIfNotExists("fresh");
        if (!fresh.ok()) return fresh.error();
        auto inner = (*fresh)->CreateBucketIfNotExists("inner");
        if (!inner.ok()) return inner.error();
        return (*inner)->Put("k", "v");
      });
      ASSERT_FALSE(err) << name << ": " << err.message();
    }
    const auto after = SplitSequences(PeerDump(path));
    EXPECT_EQ(after.first, Dump(path)) << name;
    EXPECT_EQ(after.second, before.second) << name;  // sequences survive the rewrite
    ExpectSound(path);
  }
}

TEST_F(StorePeer, PeerReadsFilesWeWrote) {
  std::mt19937 rng(5);
  // The bytes cover the whole char range, zero included, so keys and values are not limited to
  // text.
  auto rnd = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  struct Shape {
    const char* name;
    std::function<Error(DB&)> write;
  } shapes[] = {
      {"deep.db",
       [&](DB& db) {
         for (int round = 0; round < 4; round++) {
           if (auto e = db.Update([&](Tx& tx) -> Error {
                 auto b = tx.CreateBucketIfNotExists("deep");
                 // The keys are random, so repeats overwrite earlier ones. Four rounds of 5000
                 // puts leave somewhat fewer than 20000 keys.
                 for (int i = 0; i < 5000; i++) {
                   if (auto e2 = (*b)->Put("k" + std::to_string(rng() % 1000000), rnd(20 + rng() % 100)))
                     return e2;
                 }
                 return {};
               })) {
             return e;
           }
         }
         return Error();
       }},
      {"overflow.db",
       [&](DB& db) {
         return db.Update([&](Tx& tx) -> Error {
           auto b = tx.CreateBucketIfNotExists("big");
           // Values of 5000, 20480, 102400 and 1048576 bytes, followed by a key of 32768 bytes and
           // an empty value.
           for (size_t n : {5000u, 20u << 10, 100u << 10, 1u << 20}) {
             if (auto e = (*b)->Put("v" + std::to_string(n), rnd(n))) return e;
           }
           if (auto e = (*b)->Put(std::string(32768, 'K'), "largest key")) return e;
           return (*b)->Put("empty", "");
         });
       }},
      {"nested.db",
       [&](DB& db) {
         return db.Update([&](Tx& tx) -> Error {
           auto a = tx.CreateBucketIfNotExists("a");
           // The results are dereferenced without an ok() check. A failed creation there is not
           // turned into an Error.
           auto c = (*(*a)->CreateBucketIfNotExists("b"))->CreateBucketIfNotExists("c");
           if (auto e = (*c)->Put("deep", "value")) return e;
           auto d = (*a)->CreateBucketIfNotExists("d");
           for (int i = 0; i < 500; i++) {
             if (auto e = (*d)->Put("d" + std::to_string(i), rnd(40))) return e;
           }
           (void)(*a)->CreateBucketIfNotExists("e");
           auto x = tx.CreateBucketIfNotExists("x");
           for (int i = 0; i < 100; i++) {
             auto xi = (*x)->CreateBucketIfNotExists("x" + std::to_string(i));
             if (auto e = (*xi)->Put("k", rnd(10))) return e;
           }
           return (*a)->Put("plain", "p");
         });
       }},
      {"deleted.db",
       [&](DB& db) {
         if (auto e = db.Update([&](Tx& tx) -> Error {
               auto b = tx.CreateBucketIfNotExists("d");
               for (int i = 0; i < 5000; i++) {
                 if (auto e2 = (*b)->Put("key" + std::to_string(i), rnd(50))) return e2;
               }
               return {};
             })) {
           return e;
         }
         for (int round = 0; round < 5; round++) {
           if (auto e = db.Update([&](Tx& tx) -> Error {
                 auto b = tx.Child("d");
                 // Round r deletes the keys whose number is r modulo 6. Over rounds 0 to 4 this
                 // leaves only the numbers that are 5 modulo 6: 5, 11, … 4997, which is 833 keys.
                 for (int i = round; i < 5000; i += 6) {
                   if (auto e2 = (*b)->Delete("key" + std::to_string(i))) return e2;
                 }
                 return {};
               })) {
             return e;
           }
         }
         return Error();
       }},
  };
  for (const auto& shape : shapes) {
    const std::string path = dir_ / shape.name;
    {
      // As above, the handle is gone before the peer reads the file.
      auto db = DB::Open(path, orvidel::kv::Options{});
      ASSERT_TRUE(db.ok());
      Error err = shape.write(**db);
      ASSERT_FALSE(err) << shape.name << ": " << err.message();
    }
    ExpectSound(path);
    // The peer's full output must equal Dump's, which writes no sequence lines.
    EXPECT_EQ(PeerDump(path), Dump(path)) << shape.name;
  }
}

// The same store operations give the same file, byte for byte.
TEST_F(StorePeer, AgentSequenceGivesTheSameBytes) {
  const std::string theirs = dir_ / "theirs.db", ours = dir_ / "ours.db";
  // The peer's "agent" command writes the file that the store calls below must reproduce byte for
  // byte.
  ASSERT_EQ(Peer({"agent", theirs}).status, 0);
  orvidel::base::FdWriter out(2);
  orvidel::base::Logger logger(out);
  using orvidel::store::Store;
  auto s = Store::OpenFile(ours, logger, std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->SetAgentToken("aaa.bbb." + std::string(40, 'c')));
  ASSERT_FALSE(s->SetSecureToken("0123456789abcdefABCDEF0123456789"));
  ASSERT_FALSE(s->SetOpenVPNProcessPid(12345));
  ASSERT_FALSE(s->SetOpenVPNProcessName("openvpn"));
  EXPECT_EQ(s->GetAgentToken(), "aaa.bbb." + std::string(40, 'c'));
  ASSERT_FALSE(s->DeleteOpenVPNProcessPid());
  ASSERT_FALSE(s->DeleteOpenVPNProcessName());
  ASSERT_FALSE(s->DeleteOpenVPNProcessPid());
  // A 900-byte token and then a short one, so the larger value is overwritten in place by a
  // smaller one.
  ASSERT_FALSE(s->SetAgentToken(std::string(900, 't')));
  ASSERT_FALSE(s->SetAgentToken("short"));
  s->Close();
  // Reopened before the last write, so both sides must also agree on what a close and a reopen do
  // to the file.
  s = Store::OpenFile(ours, logger, std::chrono::seconds(1), nullptr);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->SetOpenVPNProcessPid(-1));
  s->Close();
  const std::string a = ReadFile(theirs), b = ReadFile(ours);
  ASSERT_EQ(a.size(), b.size());
  // Only whole 4096-byte pages are compared. The sizes were already checked as equal, and a
  // failure names the first page that differs rather than dumping bytes.
  for (size_t p = 0; p < a.size() / 4096; p++) {
    EXPECT_TRUE(a.compare(p * 4096, 4096, b, p * 4096, 4096) == 0) << "page " << p << " differs";
  }
}

TEST_F(StorePeer, TheLockExcludesThePeer) {
  const std::string path = dir_ / "locked.db";
  auto db = DB::Open(path, orvidel::kv::Options{});
  ASSERT_TRUE(db.ok());
  auto r = Peer({"dump", path, "300"});
  // While this process holds the DB open, the peer gives up with status 2 and prints "timeout".
  // After the close, the same command succeeds.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "timeout\n");
  ASSERT_FALSE((*db)->Close());
  EXPECT_EQ(Peer({"dump", path, "300"}).status, 0);
}

// The Go engine sets up a missing file when it opens it: that file, which holds no commit, opens here as it
// is. The same file as a power cut before its sync may leave it, with its free list's sector never written,
// holds no commit either and is set up again; both then carry the agent's data that the peer reads back.
TEST_F(StorePeer, ThePeersFirstSetUpOpensAsItIsAndIsSetUpAgainWhenTorn) {
  const std::string whole = dir_ / "whole.db", torn = dir_ / "torn.db";
  // The file does not exist yet. The peer's dump sets it up and lists nothing.
  EXPECT_EQ(PeerDump(whole), "");
  const std::string setUp = ReadFile(whole);
  // Four pages of 4096 bytes.
  ASSERT_EQ(setUp.size(), 16384u);
  // Zeroes bytes 8192 to 8703, the first 512 bytes of the third page, and writes the result as a
  // second file.
  orvidel::testing::WriteFile(torn, std::string(setUp).replace(2 * 4096, 512, std::string(512, '\0')), 0600);
  const std::string opened = "[store] Opened store DB<\"";
  const std::string again =
      "[store] Store file held no commit, only part of an interrupted first set-up: set it up again";
  struct Case {
    std::string path;
    std::vector<std::string> lines;
  } cases[] = {
      {whole, {opened + whole + "\">"}},
      {torn, {again, opened + torn + "\">"}},
  };
  for (const auto& c : cases) {
    orvidel::testing::LogCapture log;
    orvidel::base::Logger logger(log);
    auto s = orvidel::store::Store::OpenFile(c.path, logger, std::chrono::seconds(1), nullptr);
    ASSERT_TRUE(s) << c.path;
    // The whole file logs only that it was opened. The torn one first logs that it is set up
    // again.
    EXPECT_EQ(log.Lines(), c.lines);
    ASSERT_FALSE(s->SetAgentToken("token"));
    s->Close();
    // The only contents after the write: the "store" bucket holding AgentToken = "token".
    EXPECT_EQ(PeerDump(c.path), " " + Hex("store") + " B\n/" + Hex("store") + " " + Hex("AgentToken") +
                                    " = " + Hex("token") + "\n")
        << c.path;
    ExpectSound(c.path);
  }
}
