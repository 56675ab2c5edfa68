// Power cuts at every moment of the store's starts, its very first set-up of an empty file included: the
// next start always opens, a file that held only part of the first set-up is set up again and says so, and
// a file that holds a commit keeps it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"
#include "support/kv_check.h"
#include "support/kv_mem_file.h"
#include "unit/store/fixture.h"

using orvidel::store::Store;
using orvidel::testing::CheckKvFile;
using orvidel::testing::MemDisk;
using orvidel::testing::MemFile;
using orvidel::testing::PowerCutPlan;
using storetest::LogLines;

namespace {

const char* const kSetUpAgain =
    "[store] Store file held no commit, only part of an interrupted first set-up: set it up again";
const char* const kOpened = "[store] Opened store DB<\"/mem/orvidel.db\">";

// One start of the agent on the disk; the power goes at its n-th file operation (counting from 1), so that
// neither that operation nor any after it reaches the disk. n of 0 lets every operation through.
struct Start {
  std::shared_ptr<Store> store;
  std::vector<std::string> lines;
};
Start StartWithCut(const std::shared_ptr<MemDisk>& disk, int n) {
  auto calls = std::make_shared<int>(0);
  disk->hook = [=](std::string_view, int64_t) {
    MemDisk::Fault f;
    f.fail = n > 0 && ++*calls >= n;
    f.text = "power cut";
    return f;
  };
  LogLines log;
  orvidel::base::Logger logger(log);
  Start s;
  s.store = Store::OpenFile(std::make_unique<MemFile>(disk), logger, std::chrono::seconds(1), nullptr);
  disk->hook = nullptr;
  s.lines = log.lines();
  return s;
}

}  // namespace

// The first set-up of an empty file is the initial pages in one write and a sync, then a second commit that
// creates the bucket: nine file operations. Each round (ORVIDEL_POWER_CUTS of them) cuts one of them, then
// perhaps the next start too, and then a start without a cut must open the file, set it up afresh when the
// cut had torn the initial pages, and from then on keep whatever it commits.
TEST(StorePowerCut, TheFirstSetUpCutAnywhereIsSetUpAgainAndNothingCommittedIsLost) {
  const auto plan = PowerCutPlan::FromEnvironment(300, 19);
  std::mt19937 rng(plan.seed);
  int broken = 0, setUpAgain = 0, cuts = 0;
  // A start after a cut: a file that the independent checker finds broken is set up again, which the first
  // line says as soon as it is done; a sound one opens as it is.
  auto start = [&](const std::shared_ptr<MemDisk>& disk, int cutAt) {
    const bool wasBroken = !disk->current.empty() && !CheckKvFile(disk->current).problems.empty();
    broken += wasBroken;
    Start s = StartWithCut(disk, cutAt);
    const bool again = !s.lines.empty() && s.lines[0] == kSetUpAgain;
    setUpAgain += again;
    if (wasBroken && !s.lines.empty()) {
      EXPECT_TRUE(again) << "a broken file was opened as it was";
    }
    EXPECT_LE(s.lines.size(), again ? 2u : 1u);
    if (s.store) {
      EXPECT_EQ(s.lines.back(), kOpened);
    }
    return s;
  };
  auto cut = [&](MemDisk& disk) {
    disk.Crash(rng, true);
    cuts++;
  };
  for (int round = 0; round < plan.cuts; round++) {
    SCOPED_TRACE(plan.Describe() + ", round " + std::to_string(round));
    auto disk = std::make_shared<MemDisk>();
    // Most rounds cut at the sync of the initial pages, the only cut that can tear them.
    const int firstCut = round % 4 ? 2 : 1 + static_cast<int>(rng() % 9);
    ASSERT_FALSE(start(disk, firstCut).store) << "cut at " << firstCut;
    cut(*disk);
    // A start that sets the torn file up again can be cut as well.
    if (rng() % 2) {
      (void)start(disk, 1 + static_cast<int>(rng() % 10));
      cut(*disk);
    }
    Start next = start(disk, 0);
    ASSERT_TRUE(next.store) << "the start after the cut fails";
    ASSERT_FALSE(next.store->SetAgentToken("kept"));
    next.store->Close();
    auto check = CheckKvFile(disk->current);
    ASSERT_TRUE(check.problems.empty()) << check.Report();

    // The file now holds commits: a cut in any later start loses none of them, and is never set up again.
    (void)StartWithCut(disk, 1 + static_cast<int>(rng() % 6));
    cut(*disk);
    Start later = StartWithCut(disk, 0);
    ASSERT_TRUE(later.store);
    EXPECT_THAT(later.lines, ::testing::ElementsAre(kOpened));
    EXPECT_EQ(later.store->GetAgentToken(), "kept");
  }
  // Torn files were met and set up again.
  EXPECT_GT(broken, 0);
  EXPECT_GT(setUpAgain, 0);
  std::cout << plan.Describe() << ": " << plan.cuts << " first set-ups cut, " << cuts << " cuts in all; "
            << broken << " starts met a file that the checker finds broken, " << setUpAgain
            << " set one up again\n";
}
