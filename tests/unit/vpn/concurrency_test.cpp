// The VPN side under tasks set against each other: management commands from many tasks, notifications
// beside the manager's status changes.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/support.h"
#include "unit/vpn/management_peer.h"
#include "vpn/management.h"
#include "vpn/notifications.h"

using namespace std::chrono_literals;
using orvidel::base::Logger;
using orvidel::state::State;
using orvidel::state::VPNState;
using orvidel::testing::LogCapture;
using namespace orvidel::vpn;
using vpntest::Dialogue;
using vpntest::Peer;

// Commands queued from many tasks at once: each reply reaches the command it answers, none is lost.
TEST(VpnConcurrency, CommandsFromManyTasksGetTheirOwnReplies) {
  constexpr int kTasks = 4, kEach = 40;
  Peer peer;
  Dialogue d(peer.port());
  d.Run("pw");
  ASSERT_TRUE(peer.Accept());
  peer.Write(">HOLD:Waiting for hold release:0\r\n");
  ASSERT_GE(d.log.WaitFor("MGMT: >HOLD"), 0);
  std::atomic<int> right{0}, wrong{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kTasks; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string cmd = "cmd-" + std::to_string(t) + "-" + std::to_string(i);
        auto err = d.m->SendManagementCommand(
            cmd, [&, cmd](const std::string& reply) { (reply == "SUCCESS: " + cmd ? right : wrong)++; });
        if (err) wrong++;
      }
    });
  }
  for (int n = 0; n < kTasks * kEach; ++n) {
    auto line = peer.ReadLine();
    ASSERT_TRUE(line.has_value()) << "after " << n << " commands";
    peer.Write("SUCCESS: " + *line + "\r\n");
  }
  for (auto& s : senders) s.join();
  orvidel::testing::Eventually([&] { return right + wrong >= kTasks * kEach; }, 10s);
  EXPECT_EQ(right.load(), kTasks * kEach);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(peer.Quiet());
  peer.Close();
  ASSERT_TRUE(d.Ended());
}

// The manager flips Running while notifications rewrite the tunnel fields: the last Running written must
// survive every later notification.
TEST(VpnConcurrency, NotificationsNeverUndoRunning) {
  LogCapture log;
  Logger logger(log);
  State st("pc");
  std::atomic<bool> flipping{true};
  std::thread parser([&] {
    int i = 0;
    while (flipping.load() || i < 2000) {
      processStateMessage(logger, st, std::to_string(i) + ",CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,");
      processByteCountMessage(logger, st, std::to_string(i) + "," + std::to_string(2 * i));
      ++i;
    }
  });
  for (int i = 0; i < 2000; ++i) st.SetVpnRunning(i % 2 == 0);
  st.SetVpnRunning(false);
  flipping = false;
  parser.join();
  VPNState v = st.GetVpnState();
  EXPECT_FALSE(v.Running);
  EXPECT_EQ(v.BytesOut, 2 * v.BytesIn);
  EXPECT_EQ(v.State, "CONNECTED");
}
