/*
 * Checks how the VPN code turns OpenVPN management-interface notifications into the shared VPN
 * record: state lines, byte-count lines and the version banner. Each table case starts from a
 * fresh State seeded with Prior(), runs the parser and then compares the whole VPNState with
 * Prior() plus the fields the case expects to change. The Logger writes into a LogCapture, so
 * every case can also check which lines were logged. The order in each case matters: the record is
 * seeded, then parsed, then compared.
 */
#include "vpn/notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include "support/log_capture.h"

using orvidel::base::Logger;
using orvidel::state::State;
using orvidel::state::VPNState;
using orvidel::testing::LogCapture;
using namespace orvidel::vpn;

namespace {

// Whole seconds since the epoch as a system_clock time point. Negative values are allowed, so
// Unix(-5) lies five seconds before the epoch.
std::chrono::system_clock::time_point Unix(int64_t s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

// A record that every field of a state text can visibly change or keep.
VPNState Prior() {
  // Every field gets a value that differs from its default, so a field the parser empties (to "")
  // can be told apart from one it leaves alone.
  VPNState v;
  v.Running = true;
  v.Connected = true;
  v.StateUpdated = Unix(100);
  v.State = "OLD";
  v.Description = "old-desc";
  v.AdapterIp = "9.9.9.9";
  v.RemoteIp = "8.8.8.8";
  v.RemotePort = 1111;
  v.LocalIp = "7.7.7.7";
  v.LocalPort = 2222;
  v.AdapterIp6 = "fd00::9";
  v.BytesIn = 5;
  v.BytesOut = 6;
  return v;
}

}  // namespace

// Fields are filled in comma order, starting with the timestamp and state. Text shorter than two
// fields only logs a warning, and a timestamp that is not a whole number logs an error and leaves
// the record unchanged. Whether a message is accepted or refused, exactly one line is logged.
TEST(StateMessage, FieldsWrittenAsFarAsTheTextReaches) {
  struct Case {
    const char* text;
    std::function<void(VPNState&)> change;  // applied to Prior(); empty: nothing changes
    const char* log;                        // a line that must be logged
  } cases[] = {
      {"1668712109", nullptr,
       "[vpn] Warning: could not parse state message from OpenVPN management interface: 1668712109"},
      {"x,CONNECTED", nullptr, "[vpn] Error parsing state message: parsing \"x\": invalid syntax"},
      {"1.5,CONNECTED", nullptr, "[vpn] Error parsing state message:"},
      {"99999999999999999999,CONNECTED", nullptr, "value out of range"},
      {"1668712109,CONNECTED",
       [](VPNState& v) {
         // Connected stays true here only because the state is exactly "CONNECTED".
         v.StateUpdated = Unix(1668712109);
         v.State = "CONNECTED";
       },
       "[vpn] VPN state changed: {Running:true Connected:true"},
      {"-5,connected",
       [](VPNState& v) {
         v.StateUpdated = Unix(-5);
         v.State = "connected";
         // The state is compared case-sensitively, so lowercase "connected" clears Connected.
         v.Connected = false;
       },
       "Connected:false"},
      {"+7,WAIT,waiting",
       [](VPNState& v) {
         // A leading '+' on the timestamp is accepted, so "+7" becomes Unix(7).
         v.StateUpdated = Unix(7);
         v.State = "WAIT";
         v.Connected = false;
         v.Description = "waiting";
       },
       "Description:waiting"},
      // Five fields: the remote address has no port yet, so it is not taken.
      {"1,ASSIGN_IP,,10.8.0.2,1.2.3.4",
       [](VPNState& v) {
         v.StateUpdated = Unix(1);
         v.State = "ASSIGN_IP";
         v.Connected = false;
         // An empty third field still overwrites Description, which becomes "" rather than keeping
         // "old-desc".
         v.Description = "";
         v.AdapterIp = "10.8.0.2";
       },
       nullptr},
      // Seven: the local address waits for its port the same way.
      {"1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,5.6.7.8",
       [](VPNState& v) {
         v.StateUpdated = Unix(1);
         v.State = "CONNECTED";
         v.Description = "SUCCESS";
         v.AdapterIp = "10.8.0.2";
         v.RemoteIp = "1.2.3.4";
         v.RemotePort = 1194;
       },
       nullptr},
      // The reply to "state" keeps its line end; the last field must still parse.
      {"1,CONNECTED,SUCCESS,10.8.0.2,127.0.0.1,11940,127.0.0.1,45678\r\n",
       [](VPNState& v) {
         v.StateUpdated = Unix(1);
         v.State = "CONNECTED";
         v.Description = "SUCCESS";
         v.AdapterIp = "10.8.0.2";
         v.RemoteIp = "127.0.0.1";
         v.RemotePort = 11940;
         v.LocalIp = "127.0.0.1";
         // The expected log shows that AdapterIp6 and the byte counts still hold Prior()'s values,
         // because this text has only eight fields.
         v.LocalPort = 45678;
       },
       "LocalPort:45678 AdapterIp6:fd00::9 BytesIn:5"},
      // Nine with the last three empty: texts become empty, the port that does not parse stays.
      {"1,CONNECTED,SUCCESS,10.8.0.2,1.2.3.4,1194,,,",
       [](VPNState& v) {
         v.StateUpdated = Unix(1);
         v.State = "CONNECTED";
         v.Description = "SUCCESS";
         v.AdapterIp = "10.8.0.2";
         v.RemoteIp = "1.2.3.4";
         v.RemotePort = 1194;
         v.LocalIp = "";
         v.AdapterIp6 = "";
       },
       nullptr},
      // What OpenVPN sends as it exits.
      {"1,EXITING,SIGTERM,,,,,",
       [](VPNState& v) {
         v.StateUpdated = Unix(1);
         v.State = "EXITING";
         v.Connected = false;
         v.Description = "SIGTERM";
         // This text has eight fields. Both IPs are emptied, both ports keep 1111 and 2222 because
         // "" does not parse, and AdapterIp6 keeps "fd00::9" because there is no ninth field.
         v.AdapterIp = "";
         v.RemoteIp = "";
         v.LocalIp = "";
       },
       nullptr},
      // Ports: a sign is allowed, a value beyond 32 bits is not; fields after the ninth are ignored; texts
      // are taken untrimmed.
      {"1, CONNECTED,d,a,r,+7473,l,99999999999,v6,extra",
       [](VPNState& v) {
         v.StateUpdated = Unix(1);
         v.State = " CONNECTED";
         v.Connected = false;
         v.Description = "d";
         v.AdapterIp = "a";
         v.RemoteIp = "r";
         // LocalIp becomes "l" while LocalPort keeps 2222, because 99999999999 does not fit in 32
         // bits.
         v.RemotePort = 7473;
         v.LocalIp = "l";
         v.AdapterIp6 = "v6";
       },
       nullptr},
  };
  // Each case gets its own LogCapture, Logger and State, so log counts and record changes do not
  // carry over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    Logger logger(log);
    State st("pc");
    st.Update([](State& s) { s.vpnState = Prior(); });
    processStateMessage(logger, st, c.text);
    VPNState want = Prior();
    if (c.change) c.change(want);
    EXPECT_EQ(st.GetVpnState(), want);
    // Exactly one log line per case, on success and on failure alike.
    EXPECT_EQ(log.Size(), 1u) << log.Text();
    if (c.log) {
      EXPECT_GE(log.Find(c.log), 0) << log.Text();
    }
  }
}

TEST(StateMessage, LogLineShowsTheWholeRecord) {
  // The timestamp in the logged record is formatted in the local time zone, so TZ is forced to UTC
  // to make the expected text fixed.
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  LogCapture log;
  Logger logger(log);
  State st("pc");
  processStateMessage(logger, st, "1668712109,CONNECTED,SUCCESS,5.5.0.2,123.123.123.123,7473,,");
  // TZ is restored, or removed if it was unset, before any assertion, so a failure here cannot
  // leak UTC into later tests.
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // Running is false because this State was never seeded. LocalIp is empty and LocalPort is 0
  // because the eighth field is "" and fails to parse as a port.
  EXPECT_EQ(
      log.Lines().at(0),
      "[vpn] VPN state changed: {Running:false Connected:true StateUpdated:2022-11-17 19:08:29 +0000 UTC "
      "State:CONNECTED Description:SUCCESS AdapterIp:5.5.0.2 RemoteIp:123.123.123.123 RemotePort:7473 "
      "LocalIp: LocalPort:0 AdapterIp6: BytesIn:0 BytesOut:0}");
}

// Both counts are parsed as signed 64-bit values and fields past the second are ignored. If either
// count fails to parse, both keep their prior values 5 and 6, and one line is logged. A message
// that parses logs nothing.
TEST(ByteCountMessage, BothCountsOrNeither) {
  struct Case {
    const char* text;
    int64_t in, out;  // expected; the prior counts are 5 and 6
    const char* log;  // nullptr: nothing logged
  } cases[] = {
      {"1,2", 1, 2, nullptr},
      {"1,2,3", 1, 2, nullptr},
      {"-3,+4", -3, 4, nullptr},
      {"9223372036854775807,0", INT64_MAX, 0, nullptr},
      {"1", 5, 6, "[vpn] Warning: could not parse bytecount message from OpenVPN management interface: 1"},
      {"1,x", 5, 6, "[vpn] Error parsing bytecount message: parsing \"x\": invalid syntax"},
      {"x,1", 5, 6, "[vpn] Error parsing bytecount message: parsing \"x\": invalid syntax"},
      {"1,", 5, 6, "[vpn] Error parsing bytecount message: parsing \"\": invalid syntax"},
      {"9223372036854775808,1", 5, 6, "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log;
    Logger logger(log);
    State st("pc");
    st.Update([](State& s) { s.vpnState = Prior(); });
    processByteCountMessage(logger, st, c.text);
    VPNState want = Prior();
    want.BytesIn = c.in;
    want.BytesOut = c.out;
    EXPECT_EQ(st.GetVpnState(), want);
    if (c.log) {
      EXPECT_EQ(log.Size(), 1u);
      EXPECT_GE(log.Find(c.log), 0) << log.Text();
    } else {
      EXPECT_EQ(log.Size(), 0u) << log.Text();
    }
  }
}

// The version is the last digit found anywhere after the case-sensitive word "Version". So
// "Version 12" yields "2" and "Version 3 of 2024" yields "4"; lowercase "version" or a digit that
// only comes before the word gives no match.
TEST(InfoMessage, VersionIsTheLastDigitAfterVersion) {
  struct Case {
    const char* banner;
    const char* version;  // nullptr: no match
  } cases[] = {
      {"OpenVPN Management Interface Version 5 -- type 'help' for more info", "5"},
      {"Management Interface Version 12", "2"},
      {"Version 3 of 2024", "4"},
      {"OpenVPN Management Interface", nullptr},
      {"Version without a number", nullptr},
      {"5 Version", nullptr},
      {"version 5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.banner);
    auto v = managementVersion(c.banner);
    if (c.version) {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, c.version);
    } else {
      EXPECT_FALSE(v.has_value()) << *v;
    }
  }
}
