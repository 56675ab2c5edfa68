// links: vpn
//
// The management interface's line reader and the parsers of what OpenVPN sends, on an arbitrary stream:
// nothing may end the process; the reader gives back exactly the stream, line by line, each line at most
// the longest allowed and failing only where a line is longer; every notification changes the tunnel
// record just as its fields say, or not at all when it is malformed; numbers read as a plain decimal
// reader reads them; the version is the one the banner's line announces.
//
// The first four bytes choose the reader's buffer size, the longest line, how much the password check
// peeks at, and how much of that it drops; the rest is what the management interface sends.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "state/state.h"
#include "vpn/buffered_reader.h"
#include "vpn/management.h"
#include "vpn/notifications.h"

using namespace orvidel;

namespace {

class Discard final : public base::Writer {
 public:
  base::Error Write(std::string_view) override { return {}; }
};

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',') {
      out.push_back(s.substr(from, i - from));
      from = i + 1;
    }
  }
  return out;
}

// What a plain decimal reader makes of the text: an optional sign, then digits only, within range.
std::optional<int64_t> Decimal(std::string_view s, int bits) {
  if (s.size() >= 2 && s[0] == '+' && s[1] >= '0' && s[1] <= '9') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (bits == 32 && (v < INT32_MIN || v > INT32_MAX)) return std::nullopt;
  return v;
}

void CheckDecimal(std::string_view s) {
  for (int bits : {32, 64}) {
    const base::Result<int64_t> got = vpn::ParseDecimal(s, bits);
    const std::optional<int64_t> want = Decimal(s, bits);
    if (want.has_value() != got.ok()) std::abort();
    if (want && *got != *want) std::abort();
    if (!got.ok() && got.error().message().find("parsing ") != 0) std::abort();
  }
}

// The first line on which a "Version" has a digit somewhere after it gives that line's last digit.
std::optional<std::string> Version(std::string_view banner) {
  while (true) {
    const std::size_t nl = banner.find('\n');
    const std::string_view line = banner.substr(0, nl);
    const std::size_t v = line.find("Version");
    const std::size_t d = line.find_last_of("0123456789");
    if (v != std::string_view::npos && d != std::string_view::npos && d > v) return std::string(1, line[d]);
    if (nl == std::string_view::npos) return std::nullopt;
    banner.remove_prefix(nl + 1);
  }
}

void CheckState(const base::Logger& log, state::State& st, std::string_view text) {
  const state::VPNState before = st.GetVpnState();
  vpn::processStateMessage(log, st, text);
  const state::VPNState after = st.GetVpnState();
  if (text.size() >= 1 && text.back() == '\n') {
    text.remove_suffix(1);
    if (text.size() >= 1 && text.back() == '\r') text.remove_suffix(1);
  }
  const auto f = Fields(text);
  const auto stamp = f.size() >= 2 ? Decimal(f[0], 64) : std::nullopt;
  if (!stamp) {
    if (after != before) std::abort();
    return;
  }
  state::VPNState want = before;
  want.State = std::string(f[1]);
  want.Connected = f[1] == "CONNECTED";
  want.StateUpdated = after.StateUpdated;
  const std::pair<std::size_t, std::string state::VPNState::*> texts[] = {{2, &state::VPNState::Description},
                                                                          {3, &state::VPNState::AdapterIp},
                                                                          {4, &state::VPNState::RemoteIp},
                                                                          {6, &state::VPNState::LocalIp},
                                                                          {8, &state::VPNState::AdapterIp6}};
  for (const auto& [i, field] : texts) {
    // The remote and the local address come only with their ports.
    const std::size_t needed = i == 4 ? 6 : i == 6 ? 8 : i + 1;
    if (f.size() >= needed) want.*field = std::string(f[i]);
  }
  for (const auto& [i, field] : {std::pair{std::size_t{5}, &state::VPNState::RemotePort},
                                 std::pair{std::size_t{7}, &state::VPNState::LocalPort}}) {
    if (f.size() > i)
      if (auto port = Decimal(f[i], 32)) want.*field = *port;
  }
  if (after != want) std::abort();
  // Times the clock can hold are kept to the second.
  if (*stamp > -(int64_t{1} << 33) && *stamp < (int64_t{1} << 33) &&
      after.StateUpdated != std::chrono::system_clock::time_point(std::chrono::seconds(*stamp)))
    std::abort();
}

void CheckByteCount(const base::Logger& log, state::State& st, std::string_view text) {
  const state::VPNState before = st.GetVpnState();
  vpn::processByteCountMessage(log, st, text);
  const state::VPNState after = st.GetVpnState();
  const auto f = Fields(text);
  const auto in = f.size() >= 2 ? Decimal(f[0], 64) : std::nullopt;
  const auto out = f.size() >= 2 ? Decimal(f[1], 64) : std::nullopt;
  state::VPNState want = before;
  if (in && out) {
    want.BytesIn = *in;
    want.BytesOut = *out;
  }
  if (after != want) std::abort();
}

// One line as the management task takes it.
void Handle(const base::Logger& log, state::State& st, std::string_view line) {
  CheckDecimal(line.substr(0, line.find(',')));
  if (line.empty() || line[0] != '>') {
    // A reply to "state" is the gathered lines of the reply with their line ends.
    CheckState(log, st, std::string(line) + "\n");
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view tag = line.substr(0, colon), body = line.substr(colon + 1);
  if (tag == ">INFO") {
    if (vpn::managementVersion(body) != Version(body)) std::abort();
  } else if (tag == ">STATE") {
    CheckState(log, st, body);
  } else if (tag == ">BYTECOUNT") {
    CheckByteCount(log, st, body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static const std::size_t kBufferSizes[] = {1, 2, 3, 7, 15, 16, 64, 4096};
  const std::size_t bufferSize = kBufferSizes[data[0] & 7];
  const std::size_t maxLine = data[1] & 0x80 ? vpn::kMaxManagementLine : (data[1] & 0x7f) + 1u;
  const std::size_t peek = data[2] % 32, drop = data[3] % 32;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 4, size - 4);

  // The stream through a pipe, as the reader takes it from a socket; the fuzzer's inputs fit into one.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  if (::write(fds[1], stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) std::abort();
  ::close(fds[1]);

  static Discard discard;
  const base::Logger log(discard);
  state::State st("fuzz");
  vpn::BufferedReader reader(fds[0], bufferSize);

  std::string_view head;
  const std::size_t shown = std::min(peek, bufferSize);
  if (base::Error e = reader.Peek(peek, &head)) {
    if (!vpn::IsEOF(e) || stream.size() >= shown) std::abort();
  } else if (head != stream.substr(0, shown)) {
    std::abort();
  }
  std::size_t pos = std::min(drop, reader.Buffered());
  reader.Discard(drop);

  std::string line;
  while (true) {
    const std::size_t nl = stream.find('\n', pos);
    const std::string_view want = stream.substr(pos, nl == std::string_view::npos ? nl : nl + 1 - pos);
    base::Error e = reader.ReadLine(&line, maxLine);
    if (want.size() > maxLine) {
      if (!e || e.message() != "line longer than " + std::to_string(maxLine) + " bytes") std::abort();
      break;
    }
    if (line != want) std::abort();
    if (nl == std::string_view::npos) {
      if (!vpn::IsEOF(e)) std::abort();
      break;
    }
    if (e) std::abort();
    pos += want.size();
    Handle(log, st, base::TrimSpace(line));
  }
  ::close(fds[0]);
  return 0;
}
