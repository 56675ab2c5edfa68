// The shared status record under writers on several tasks.

#include <gtest/gtest.h>

#include <thread>

#include "state/state.h"

using orvidel::state::State;
using orvidel::state::VPNState;

// A notification parser changes tunnel fields inside one Update while the manager flips Running: neither
// write may be lost to a stale copy.
TEST(StateConcurrency, PartialTunnelUpdatesNeverLoseRunning) {
  State s("x");
  constexpr int kRounds = 20000;
  std::thread manager([&] {
    for (int i = 0; i < kRounds; ++i) s.SetVpnRunning(i % 2 == 0);
    s.SetVpnRunning(true);
  });
  std::thread parser([&] {
    for (int i = 0; i < kRounds; ++i) {
      s.Update([&](State& st) {
        VPNState v = st.vpnState;
        v.BytesIn = i;
        v.Running = st.vpnState.Running;  // copied under the lock, so never stale
        st.vpnState = v;
      });
    }
  });
  manager.join();
  parser.join();
  auto v = s.GetVpnState();
  EXPECT_TRUE(v.Running);
  EXPECT_EQ(v.BytesIn, kRounds - 1);
}
