// The cap on the console's connections: its size for a descriptor limit, and places taken and given back.

#include "web/connection_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvidel::web {
namespace {

TEST(ConnectionBudget, TheCapIsAQuarterOfTheDescriptorLimitWithinBounds) {
  const std::vector<std::pair<rlim_t, std::size_t>> cases = {
      {0, 8},      {20, 8},     {64, 16},      {1024, 256},  // systemd's default soft limit
      {2048, 512}, {4096, 512}, {524288, 512}, {RLIM_INFINITY, 512},
  };
  for (const auto& [limit, cap] : cases) EXPECT_EQ(ConnectionBudget::CapFor(limit), cap) << limit;
}

TEST(ConnectionBudget, APlaceIsGivenBackOnceWhenItsSlotGoes) {
  auto budget = ConnectionBudget::Make(2);
  std::optional<ConnectionBudget::Slot> a = budget->TryAcquire(), b = budget->TryAcquire();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(budget->Exhausted());
  EXPECT_FALSE(budget->TryAcquire());
  EXPECT_FALSE(budget->Acquire([] { return true; })) << "a stop wins over the wait";

  ConnectionBudget::Slot moved = std::move(*a);
  a.reset();  // the moved-from slot holds nothing
  EXPECT_EQ(budget->used(), 2u);
  moved.reset();
  moved.reset();
  EXPECT_EQ(budget->used(), 1u);
  ConnectionBudget::Slot other = std::move(*b);
  other = ConnectionBudget::Slot();  // assigning gives the old place back
  EXPECT_EQ(budget->used(), 0u);
  EXPECT_TRUE(budget->Acquire([] { return false; }));
  EXPECT_EQ(budget->used(), 0u) << "the slot it returned is gone";
}

TEST(ConnectionBudget, TheProcessBudgetIsOneForAllConsoles) {
  EXPECT_EQ(ConnectionBudget::Process(), ConnectionBudget::Process());
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(ConnectionBudget::Process()->cap(), ConnectionBudget::CapFor(lim.rlim_cur));
}

}  // namespace
}  // namespace orvidel::web
