/*
 * Turns the texts of OpenVPN's management notifications into the shared tunnel record and its log
 * line. processStateMessage and processByteCountMessage split a comma-separated text, parse its
 * numbers with ParseDecimal, and write all their fields into state::State through a single Update
 * call each. A malformed text is only logged. managementVersion scans a banner by hand instead of
 * with a regular expression, and FormatVPNState renders the record, using FormatTime for its time
 * point.
 */
#include "vpn/notifications.h"

#include <ctime>
#include <vector>

#include "base/text.h"

namespace orvidel::vpn {

namespace {

// Seconds since 1970 as a time point; values beyond what the clock can hold stay at its ends.
std::chrono::system_clock::time_point FromUnix(int64_t secs) {
  using namespace std::chrono;
  // Each bound sits one second inside the range that the clock's duration can hold, so converting
  // the clamped seconds back to the finer duration stays in range. A huge time field in a state
  // text becomes kMax instead of overflowing.
  constexpr int64_t kMax = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  constexpr int64_t kMin = duration_cast<seconds>(system_clock::duration::min()).count() + 1;
  if (secs > kMax) secs = kMax;
  if (secs < kMin) secs = kMin;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs)));
}

// The time is shown in local time with its offset and zone name. If localtime_r fails, the bare
// count of seconds is shown instead.
std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return std::to_string(static_cast<int64_t>(secs));
  char buf[96];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

}  // namespace

// Only the base parser's syntax and range errors become failures, each with the message that the
// header gives.
base::Result<int64_t> ParseDecimal(std::string_view s, int bits) {
  const base::ParsedInt n = base::ParseDecimal(s, bits);
  if (n.err == base::IntError::kSyntax) return base::Error("parsing " + base::Quote(s) + ": invalid syntax");
  if (n.err == base::IntError::kRange)
    return base::Error("parsing " + base::Quote(s) + ": value out of range");
  return n.value;
}

void processStateMessage(const base::Logger& logger, state::State& st, std::string_view text) {
  // The reply to "state" arrives with its line end; without this strip the last field would carry it.
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  }
  // Fields that a short text lacks keep their earlier values, because v below refers to the stored
  // record. For example, a text with four fields sets the time, state, description and tunnel IPv4
  // address, and leaves the remote and local fields untouched.
  auto f = base::Split(text, ',');
  if (f.size() < 2) {
    logger.Print(
        base::Str("[vpn] Warning: could not parse state message from OpenVPN management interface: ", text));
    return;
  }
  // The time is parsed before Update, so a bad time leaves the record exactly as it was.
  base::Result<int64_t> t = ParseDecimal(f[0]);
  if (!t.ok()) {
    logger.Print("[vpn] Error parsing state message: " + t.error().message());
    return;
  }
  // The copy is taken inside the update, so the log line shows exactly what was written without
  // reading the shared record again.
  state::VPNState written;
  st.Update([&](state::State& s) {
    state::VPNState& v = s.vpnState;
    v.StateUpdated = FromUnix(*t);
    v.State = std::string(f[1]);
    v.Connected = f[1] == "CONNECTED";
    if (f.size() >= 3) v.Description = std::string(f[2]);
    if (f.size() >= 4) v.AdapterIp = std::string(f[3]);
    // The remote address and port are written only when both fields are present. A port that fails
    // to parse keeps its previous value, while the address is still replaced.
    if (f.size() >= 6) {
      v.RemoteIp = std::string(f[4]);
      if (auto p = ParseDecimal(f[5], 32); p.ok()) v.RemotePort = *p;
    }
    // The local pair follows the same rule as the remote one. An empty local port field does not
    // parse, so it leaves the old port in place.
    if (f.size() >= 8) {
      v.LocalIp = std::string(f[6]);
      if (auto p = ParseDecimal(f[7], 32); p.ok()) v.LocalPort = *p;
    }
    if (f.size() >= 9) v.AdapterIp6 = std::string(f[8]);
    written = v;
  });
  logger.Print("[vpn] VPN state changed: " + FormatVPNState(written));
}

void processByteCountMessage(const base::Logger& logger, state::State& st, std::string_view text) {
  auto f = base::Split(text, ',');
  if (f.size() < 2) {
    logger.Print(base::Str(
        "[vpn] Warning: could not parse bytecount message from OpenVPN management interface: ", text));
    return;
  }
  base::Result<int64_t> in = ParseDecimal(f[0]);
  if (!in.ok()) {
    logger.Print("[vpn] Error parsing bytecount message: " + in.error().message());
    return;
  }
  // Both counts are parsed before the update. "100,x", for example, logs an error and leaves both
  // counts as they were.
  base::Result<int64_t> out = ParseDecimal(f[1]);
  if (!out.ok()) {
    logger.Print("[vpn] Error parsing bytecount message: " + out.error().message());
    return;
  }
  st.Update([&](state::State& s) {
    s.vpnState.BytesIn = *in;
    s.vpnState.BytesOut = *out;
  });
}

std::optional<std::string> managementVersion(std::string_view banner) {
  // "Version.*(\d+)" searched leftmost-first: the first "Version" whose line still holds a digit after it
  // wins, and the greedy ".*" leaves only the last digit of that line to the group.
  std::size_t from = 0;
  while (true) {
    std::size_t at = banner.find("Version", from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = banner.find('\n', at);
    if (end == std::string_view::npos) end = banner.size();
    // The walk goes back from the end of the line and stops before the seven letters of "Version",
    // so a digit can only come after the word. "Management Version: 5" gives "5", and "Version 12
    // x" gives "2".
    for (std::size_t i = end; i > at + 7; --i) {
      char c = banner[i - 1];
      if (c >= '0' && c <= '9') return std::string(1, c);
    }
    // This line held no digit after the word. The next search starts one character past this
    // match, so a later "Version" on the same line or a following line can still win.
    from = at + 1;
  }
}

std::string FormatVPNState(const state::VPNState& v) {
  return base::Str("{Running:", v.Running, " Connected:", v.Connected,
                   " StateUpdated:", FormatTime(v.StateUpdated), " State:", v.State,
                   " Description:", v.Description, " AdapterIp:", v.AdapterIp, " RemoteIp:", v.RemoteIp,
                   " RemotePort:", v.RemotePort, " LocalIp:", v.LocalIp, " LocalPort:", v.LocalPort,
                   " AdapterIp6:", v.AdapterIp6, " BytesIn:", v.BytesIn, " BytesOut:", v.BytesOut, "}");
}

}  // namespace orvidel::vpn
