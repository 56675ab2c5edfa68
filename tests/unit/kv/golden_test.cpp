// The exact bytes of a new file and of its first opens, written down from the layout and commit rules.
#include <gtest/gtest.h>

#include "kv_util.h"
#include "support/support.h"

using namespace kvtest;
using orvidel::testing::MemDisk;

namespace {

// What the store does at every start: one commit that creates the bucket if needed.
void OpenOnce(const std::shared_ptr<MemDisk>& disk) {
  auto db = OpenMem(disk);
  ASSERT_TRUE(db);
  Error err = db->Update([](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("store");
    return b.ok() ? Error() : b.error();
  });
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(db->Close());
}

void ExpectPages(const std::string& got, const std::string& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t p = 0; p < want.size() / P; p++) {
    EXPECT_EQ(got.substr(p * P, P), want.substr(p * P, P)) << "page " << p;
  }
}

// The root leaf with the one element "store" whose value is the empty inline bucket.
std::string RootLeafWithStore(uint64_t id) {
  std::string p = Page(id, 0x02, 1);
  const std::string elem = LE(1, 4) + LE(16, 4) + LE(5, 4) + LE(32, 4);
  const std::string value = LE(0, 8) + LE(0, 8) + LE(0, 8) + LE(0x02, 2) + LE(0, 2) + LE(0, 4);
  p.replace(16, elem.size(), elem);
  p.replace(32, 5, "store");
  p.replace(37, value.size(), value);
  return p;
}

}  // namespace

TEST(KvGolden, InitialisedEmptyFile) {
  auto disk = std::make_shared<MemDisk>();
  auto db = OpenMem(disk);
  ASSERT_TRUE(db);
  const std::string want = MetaPage(0, 3, 2, 4, 0) + MetaPage(1, 3, 2, 4, 1) + Page(2, 0x10) + Page(3, 0x02);
  ExpectPages(disk->current, want);
  // The checksums as a second opinion on the hash.
  EXPECT_EQ(want.substr(16 + 56, 8), LE(0x07516E114689FDEE, 8));
  EXPECT_EQ(want.substr(P + 16 + 56, 8), LE(0x264C351A5179480F, 8));
  // The initialisation is durable before open returns.
  EXPECT_EQ(disk->durable, disk->current);
}

TEST(KvGolden, FirstSecondAndThirdOpen) {
  auto disk = std::make_shared<MemDisk>();
  OpenOnce(disk);
  // txid 2: the root leaf moves to page 4, the free list [2 3] goes into page 5, the file grows to the
  // 32 KiB mapping, and the meta goes into page 0.
  std::string want = MetaPage(0, 4, 5, 6, 2) + MetaPage(1, 3, 2, 4, 1) + Page(2, 0x10) + Page(3, 0x02) +
                     RootLeafWithStore(4) + Freelist(5, {2, 3}) + std::string(2 * P, '\0');
  ExpectPages(disk->current, want);
  EXPECT_EQ(want.substr(16 + 56, 8), LE(0xEEF96D7A2C1B336E, 8));

  // Each later start commits once: a new free list and the other meta.
  OpenOnce(disk);
  want.replace(2 * P, P, Freelist(2, {3, 5}));
  want.replace(1 * P, P, MetaPage(1, 4, 2, 6, 3));
  ExpectPages(disk->current, want);
  EXPECT_EQ(want.substr(P + 16 + 56, 8), LE(0x8C122EDFE1581EE8, 8));

  OpenOnce(disk);
  want.replace(3 * P, P, Freelist(3, {2, 5}));
  want.replace(0, P, MetaPage(0, 4, 3, 6, 4));
  ExpectPages(disk->current, want);
  EXPECT_EQ(want.substr(16 + 56, 8), LE(0x3E45F6E370793B6E, 8));
}

TEST(KvGolden, RealFileHasTheSameBytesAndMode) {
  orvidel::testing::TempDir dir;
  const std::string path = dir / "orvidel.db";
  const mode_t old = ::umask(0);
  auto db = DB::Open(path, Options{});
  ::umask(old);
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_FALSE((*db)->Close());
  EXPECT_EQ(orvidel::testing::FileMode(path), 0600);
  EXPECT_EQ(orvidel::testing::ReadFile(path),
            MetaPage(0, 3, 2, 4, 0) + MetaPage(1, 3, 2, 4, 1) + Page(2, 0x10) + Page(3, 0x02));
}
