#include "trace.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace orvidel::testing {

namespace {

// A quoted argument from its opening quote, with C escapes undone (strace writes \", \\, \n, \t, \xHH and
// octal ones); at leaves it after the closing quote and the "..." of a cut string.
std::string Quoted(const std::string& s, std::size_t& at) {
  std::string out;
  for (++at; at < s.size() && s[at] != '"'; ++at) {
    if (s[at] != '\\' || at + 1 >= s.size()) {
      out += s[at];
      continue;
    }
    char c = s[++at];
    if (c == 'x' && at + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(at + 1, 2).c_str(), nullptr, 16));
      at += 2;
    } else if (c >= '0' && c <= '7') {
      std::size_t n = 1;
      while (n < 3 && at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '7') ++n;
      out += static_cast<char>(std::strtol(s.substr(at, n).c_str(), nullptr, 8));
      at += n - 1;
    } else {
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
  }
  if (at < s.size()) ++at;
  if (s.compare(at, 3, "...") == 0) at += 3;
  return out;
}

// The arguments as written, from just after the opening parenthesis to the closing one or to the
// " <unfinished ...>" of an interrupted call.
std::vector<std::string> Arguments(const std::string& s, std::size_t at) {
  std::vector<std::string> args;
  while (at < s.size()) {
    while (at < s.size() && s[at] == ' ') ++at;
    if (at >= s.size() || s[at] == ')' || s[at] == '<') break;
    if (s[at] == '"') {
      args.push_back(Quoted(s, at));
    } else {
      std::size_t end = s.find_first_of(",) ", at);
      if (end == std::string::npos) end = s.size();
      args.push_back(s.substr(at, end - at));
      at = end;
    }
    while (at < s.size() && s[at] == ' ') ++at;
    if (at < s.size() && s[at] == ',') ++at;
  }
  return args;
}

std::set<std::string> Flags(const std::string& text) {
  std::set<std::string> flags;
  std::istringstream parts(text);
  for (std::string f; std::getline(parts, f, '|');) flags.insert(f);
  return flags;
}

int Mode(const std::string& text) {
  if (text.empty() || text.find_first_not_of("01234567") != std::string::npos) return -1;
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 8));
}

}  // namespace

std::vector<TracedCall> ReadTrace(const std::string& text) {
  std::vector<TracedCall> calls;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // "-f" puts the process id and spaces in front.
    std::size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
    if (at > 0 && at < line.size() && line[at] == ' ') {
      while (at < line.size() && line[at] == ' ') ++at;
    } else {
      at = 0;
    }
    std::size_t open = line.find('(', at);
    if (open == std::string::npos) continue;
    TracedCall call;
    call.name = line.substr(at, open - at);
    if (call.name != "open" && call.name != "openat" && call.name != "mkdir" && call.name != "mkdirat")
      continue;
    std::vector<std::string> args = Arguments(line, open + 1);
    // The directory argument of the *at calls comes first.
    std::size_t first = call.name == "openat" || call.name == "mkdirat" ? 1 : 0;
    if (args.size() <= first) continue;
    call.path = args[first];
    if (call.name == "open" || call.name == "openat") {
      if (args.size() > first + 1) call.flags = Flags(args[first + 1]);
      if (args.size() > first + 2) call.mode = Mode(args[first + 2]);
    } else if (args.size() > first + 1) {
      call.mode = Mode(args[first + 1]);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace orvidel::testing
