#pragma once

#include <string>
#include <string_view>

#include "base/log.h"
#include "base/text.h"
#include "phx/socket.h"

namespace orvidel::agent {

// The text of a channel client log level: DEBUG, INFO, WARNING, ERROR, else UNKNOWN.
std::string LevelName(int level);

// The text with every "token=<value>" (the value running to the next "&" or the end) masked: a value of at
// most 12 characters becomes "****", a longer one its ObfuscatePhoenixToken form. The channel client reports
// the socket's address, whose query carries the agent token.
std::string filterSensitive(std::string_view text);

// The channel client's logger for the agent: lines of level INFO and above go into the program log under the
// agent's tag with their level and kind, tokens masked; DEBUG lines are dropped before any text is built.
// The client's messages carry what the server sent (close reasons, refused replies, stale messages), so a
// message is written as base::LogValue writes an outside text: control characters and invalid bytes escaped
// (a line feed that ends it still ends the line), and cut at base::kLogLineLimit bytes.
class SocketLogger : public phx::ClientLog {
 public:
  explicit SocketLogger(const base::Logger& logger) : logger_(logger) {}

  bool Enabled(int level) const override { return level >= phx::kInfo; }
  void Log(int level, std::string_view kind, const std::string& message) override;

  // The values in their plain forms, a blank only between two neighbours that are both no text.
  template <class... A>
  void Print(int level, std::string_view kind, const A&... values) {
    if (!Enabled(level)) return;
    Log(level, kind, base::Sprint(values...));
  }
  // The format with each "%v", "%s" or "%d" replaced by the next value's plain form ("%%" is a percent sign).
  template <class... A>
  void Printf(int level, std::string_view kind, std::string_view format, const A&... values) {
    if (!Enabled(level)) return;
    Log(level, kind, Fill(format, {base::ToText(values)...}));
  }
  // The values in their plain forms separated by blanks, then a line feed.
  template <class... A>
  void Println(int level, std::string_view kind, const A&... values) {
    if (!Enabled(level)) return;
    std::string msg;
    ((msg += (msg.empty() ? "" : " ") + base::ToText(values)), ...);
    Log(level, kind, msg + "\n");
  }

 private:
  static std::string Fill(std::string_view format, std::initializer_list<std::string> values);

  base::Logger logger_;
};

}  // namespace orvidel::agent
