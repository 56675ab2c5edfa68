#include "agent/socket_logger.h"

#include "base/text.h"
#include "base/utf8.h"
#include "util/obfuscation.h"

namespace orvidel::agent {

namespace {

constexpr std::string_view kTokenKey = "token=";
// A value this short cannot be a real token; it is hidden whole rather than shown in a masked form.
constexpr std::size_t kShortValue = 12;

}  // namespace

std::string LevelName(int level) {
  switch (level) {
    case phx::kDebug:
      return "DEBUG";
    case phx::kInfo:
      return "INFO";
    case phx::kWarning:
      return "WARNING";
    case phx::kError:
      return "ERROR";
    default:
      return "UNKNOWN";
  }
}

std::string filterSensitive(std::string_view text) {
  // Scanned by hand: this runs on every line the channel client writes.
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(kTokenKey, pos);
    // A match needs at least one value character.
    while (at != std::string_view::npos &&
           (at + kTokenKey.size() >= text.size() || text[at + kTokenKey.size()] == '&'))
      at = text.find(kTokenKey, at + 1);
    if (at == std::string_view::npos) break;
    std::size_t start = at + kTokenKey.size();
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view value = text.substr(start, end - start);
    out.append(text.substr(pos, start - pos));
    out += base::RuneCount(value) <= kShortValue ? "****" : util::ObfuscatePhoenixToken(value);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

void SocketLogger::Log(int level, std::string_view kind, const std::string& message) {
  if (!Enabled(level)) return;
  std::string_view text = message;
  // The program logger ends the line itself.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  logger_.Print("[agent] Socket [" + LevelName(level) + "] <" + std::string(kind) + "> " +
                base::LogValue(filterSensitive(text), base::kLogLineLimit));
}

std::string SocketLogger::Fill(std::string_view format, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next != values.end()) {
      out += *next++;
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

}  // namespace orvidel::agent
