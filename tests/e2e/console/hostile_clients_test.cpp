// The built program's console against clients that send what no browser should, over raw sockets: fields
// and paths too long for a header, thousands of odd requests and random bytes, more connections than its
// descriptor limit allows, and settings that would take the agent down. Each time the agent must answer
// and run on. Also: no answer of the console may be framed by another page.

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "console_rig.h"
#include "support/net_peers.h"

namespace orvidel::testing {
namespace {

using namespace std::chrono_literals;

const char kSecCode[] = "abcdef12";

// An answer as it arrived; status 0 when none came.
struct Answer {
  int status = 0;
  std::string raw;

  // The value of the first header of that name (any case), or nothing.
  std::optional<std::string> Header(const std::string& name) const {
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        std::size_t v = line.find_first_not_of(" \t", colon + 1);
        return v == std::string::npos ? "" : line.substr(v);
      }
      at = next;
    }
    return std::nullopt;
  }
  std::string Body() const {
    std::size_t end = raw.find("\r\n\r\n");
    return end == std::string::npos ? "" : raw.substr(end + 4);
  }
};

Answer Parse(std::string raw) {
  Answer a;
  if (raw.rfind("HTTP/1.", 0) == 0 && raw.size() > 12) a.status = std::atoi(raw.c_str() + 9);
  a.raw = std::move(raw);
  return a;
}

// One exchange on a connection of its own: sends the bytes, ends the sending half (so that a request cut
// short ends at once instead of at the header time limit), and reads until the console closes or the limit
// passes. The send may fail half-way when the console refuses early; what it answered is read all the same.
Answer Exchange(int port, const std::string& bytes, std::chrono::milliseconds limit = 20s) {
  int fd = DialLoopback(port);
  if (fd < 0) return {};
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Parse(std::move(out));
}

std::string UrlEncode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The number of descriptors the process holds, or -1 when it is gone.
int OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// The soft "Max open files" of a process, as /proc shows it.
std::string SoftDescriptorLimit(pid_t pid) {
  std::smatch m;
  std::string limits = ReadFile("/proc/" + std::to_string(pid) + "/limits");
  if (!std::regex_search(limits, m, std::regex("Max open files +([0-9]+|unlimited)"))) return "";
  return m[1].str();
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Exists(ProgramPath())) GTEST_SKIP() << "the program is not built";
    port_ = FreePort();
  }

  // A configuration that passes the setup redirect: a server address (one that refuses, so the agent keeps
  // trying to reach it, each time with descriptors of its own) and a security code.
  std::string Config() const {
    return "listen-port = " + std::to_string(port_) + "\nserver-url = \"" + ServerUrl() +
           "\"\nsec-code = \"" + kSecCode + "\"\n";
  }
  std::string ServerUrl() const { return "http://127.0.0.1:" + std::to_string(refusing_.port()); }

  // The agent with its console taking connections.
  std::unique_ptr<AgentProcess> Start() {
    auto agent = std::make_unique<AgentProcess>(tmp, Config());
    if (!agent->WaitFor("[web] Starting web server on 127.0.0.1:" + std::to_string(port_)) ||
        !WaitForPort(static_cast<uint16_t>(port_), 30s)) {
      ADD_FAILURE() << "the console never listened\n" << agent->Output();
    }
    return agent;
  }

  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  std::string Get(const std::string& target, const std::string& extra = "") const {
    return "GET " + target + " HTTP/1.1\r\n" + Host() + "Connection: close\r\n" + extra + "\r\n";
  }

  // The process runs, answers the status endpoint and has written no panic.
  ::testing::AssertionResult RunsOn(AgentProcess& agent) {
    Answer a = Exchange(port_, Get("/api/status"));
    if (a.status != 200)
      return ::testing::AssertionFailure() << "the status endpoint answered " << a.raw << "\n"
                                           << agent.Output();
    if (agent.Output().find("panic:") != std::string::npos)
      return ::testing::AssertionFailure() << "a panic was written\n" << agent.Output();
    if (::kill(agent.pid(), 0) != 0) return ::testing::AssertionFailure() << "the process is gone";
    return ::testing::AssertionSuccess();
  }

  TempDir tmp;
  RefusingPort refusing_;
  int port_ = 0;
};

TEST_F(HostileClients, AFieldTooLongForAHeaderGets431AndTheAgentRunsOn) {
  auto agent = Start();
  std::string cookies;
  for (int i = 0; i < 20; ++i)
    cookies += (i ? "; c" : "c") + std::to_string(i) + "=" + std::string(3500, 'v');
  const std::string chunked =
      "POST /api/status HTTP/1.1\r\n" + Host() +
      "Transfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n1\r\na\r\n0\r\nX-T: " + std::string(70000, 't') +
      "\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a value of 65,534 bytes", Get("/api/status", "X-A: " + std::string(65534, 'a') + "\r\n")},
      {"a value of 70,000 bytes", Get("/", "X-A: " + std::string(70000, 'a') + "\r\n")},
      {"a name of 65,534 bytes", Get("/api/status", std::string(65534, 'N') + ": a\r\n")},
      {"a trailer field of 70,000 bytes after a chunked body", chunked},
      {"twenty cookies of 3,500 bytes, as a browser sends them",
       Get("/static/css/app.css", "Cookie: " + cookies + "\r\n")},
  };
  for (const auto& [what, request] : cases) {
    EXPECT_EQ(Exchange(port_, request).status, 431) << what;
    ASSERT_TRUE(RunsOn(*agent)) << what;
  }
  EXPECT_EQ(Exchange(port_, Get("/api/status", "X-A: " + std::string(65533, 'a') + "\r\n")).status, 200)
      << "the longest value a field holds";
  EXPECT_EQ(agent->Stop(), 0) << agent->Output();
}

TEST_F(HostileClients, ARedirectTooLongForAHeaderGets414AndTheAgentRunsOn) {
  auto agent = Start();
  std::string escaped;  // each byte grows to three in the Location
  for (int i = 0; i < 22000; ++i) escaped += "%FF";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a dot segment and a query of 70,000 bytes", "/./?" + std::string(70000, 'a')},
      {"a doubled slash and 70,000 letters", "//" + std::string(70000, 'a')},
      {"a path whose clean form is escaped to 66,000 bytes", "/./" + escaped},
      {"a static directory without its slash and a query of 70,000 bytes",
       "/static/css?" + std::string(70000, 'a')},
  };
  for (const auto& [what, target] : cases) {
    Answer a = Exchange(port_, Get(target));
    EXPECT_EQ(a.status, 414) << what;
    EXPECT_EQ(a.Header("Location"), std::nullopt) << what;
    ASSERT_TRUE(RunsOn(*agent)) << what;
  }
  Answer fits = Exchange(port_, Get("/./?" + std::string(60000, 'a')));
  EXPECT_EQ(fits.status, 301);
  EXPECT_EQ(fits.Header("Location"), "/?" + std::string(60000, 'a'));
  EXPECT_EQ(agent->Stop(), 0) << agent->Output();
}

TEST_F(HostileClients, NoAnswerMayBeFramed) {
  auto agent = Start();
  for (const char* target : {"/", "/config", "/config/edit", "/log", "/restart", "/update", "/setup",
                             "/api/status", "/static/css/app.css", "/favicon.ico", "/nothing", "//config"}) {
    Answer a = Exchange(port_, Get(target));
    EXPECT_NE(a.status, 0) << target;
    EXPECT_EQ(a.Header("X-Frame-Options").value_or("(none)"), "DENY") << target;
    EXPECT_EQ(a.Header("Content-Security-Policy").value_or("(none)"), "frame-ancestors 'none'") << target;
  }
  EXPECT_EQ(agent->Stop(), 0) << agent->Output();
}

// Odd requests: a request line, header lines and a body, each drawn from forms that servers get wrong.
class OddRequests {
 public:
  OddRequests(std::uint32_t seed, int port) : rng_(seed), host_("127.0.0.1:" + std::to_string(port)) {}

  std::string Next() {
    std::string eol = pick({"\r\n", "\r\n", "\r\n", "\n"});
    std::string req = pick(methods_) + " " + target() + " " + pick(versions_) + eol;
    if (chance(90)) req += "Host: " + host_ + eol;
    for (int i = draw(0, 8); i > 0; --i) req += header() + eol;
    req += eol + body();
    if (chance(10)) req += req;  // pipelined
    return req;
  }
  // Bytes with no form at all; now and then behind a sound request line.
  std::string Noise() {
    std::string out = chance(30) ? "GET /api/status HTTP/1.1\r\n" : "";
    for (int i = draw(1, 8192); i > 0; --i) out += static_cast<char>(draw(0, 255));
    return out;
  }

 private:
  int draw(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return draw(1, 100) <= percent; }
  std::string pick(const std::vector<std::string>& from) {
    return from[static_cast<std::size_t>(draw(0, static_cast<int>(from.size()) - 1))];
  }
  std::string letters(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>('a' + draw(0, 25));
    return s;
  }
  // Mostly short; now and then about as long as a field can be, or longer.
  int length() {
    int roll = draw(1, 100);
    if (roll <= 80) return draw(0, 200);
    if (roll <= 90) return draw(65530, 65536);
    return draw(70000, 80000);
  }
  std::string raw(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(draw(0, 255));
    return s;
  }
  std::string target() {
    switch (draw(0, 5)) {
      case 0:
        return "/" + letters(length());
      case 1:
        return pick(targets_) + "?" + letters(length());
      case 2:
        return pick(targets_) + raw(draw(1, 16));
      default:
        return pick(targets_);
    }
  }
  std::string header() {
    switch (draw(0, 9)) {
      case 0:
        return "X-" + letters(draw(1, 8)) + ": " + letters(length());
      case 1:
        return letters(1 + length()) + ": v";
      case 2:
        return "Cookie: " + letters(4) + "=" + letters(draw(0, 5000)) + "; " + letters(4) + "=" +
               raw(draw(0, 64));
      case 3:
        return "X-CSRF-Token: " + raw(draw(0, 100));
      case 4:
        return "X-" + letters(4) + ": " + raw(draw(0, 40));
      default:
        return pick(headers_);
    }
  }
  std::string body() {
    switch (draw(0, 5)) {
      case 0:
        return "";
      case 1:
        return raw(draw(1, 4096));
      case 2:
        return std::to_string(draw(0, 99999)) + "\r\n" + letters(draw(0, 100)) +
               "\r\n0\r\nX-T: " + letters(length()) + "\r\n\r\n";
      default:
        return pick(bodies_);
    }
  }

  std::mt19937 rng_;
  std::string host_;
  const std::vector<std::string> methods_ = {
      "GET",   "POST",    "HEAD", "PUT", "DELETE", "OPTIONS",  "TRACE",
      "PATCH", "CONNECT", "get",  "",    "G T",    "\x01\x02", std::string(300, 'M')};
  const std::vector<std::string> versions_ = {"HTTP/1.1",  "HTTP/1.1", "HTTP/1.0", "HTTP/0.9", "HTTP/2.0",
                                              "HTTP/1.10", "HTTP/",    "http/1.1", ""};
  const std::vector<std::string> targets_ = {"/",
                                             "/api/status",
                                             "/api/status/",
                                             "/api",
                                             "/config",
                                             "/config/",
                                             "/config/edit",
                                             "/setup",
                                             "/log",
                                             "/log/tail",
                                             "/restart",
                                             "/update",
                                             "/static/",
                                             "/static",
                                             "/static/css",
                                             "/static/css/app.css",
                                             "/static/../../etc/passwd",
                                             "/favicon.ico",
                                             "/robots.txt",
                                             "*",
                                             "http://127.0.0.1/api/status",
                                             "//config",
                                             "/./",
                                             "/a/../..",
                                             "/%zz",
                                             "/%00",
                                             "/%2e%2e/%2e%2e/",
                                             "/%0d%0aX-Injected:%20yes",
                                             "/\xc3\xa9",
                                             "",
                                             "?",
                                             "/?a=%zz",
                                             "/%FF%FE",
                                             "/" + std::string(4, '\x7f')};
  const std::vector<std::string> headers_ = {
      "Host: evil.example",
      "Host:",
      "Host: 127.0.0.1\r\nHost: localhost",
      "Content-Length: 5",
      "Content-Length: -1",
      "Content-Length: 99999999999999999999999",
      "Content-Length: 3, 4",
      "Content-Length: 2\r\nContent-Length: 3",
      "Transfer-Encoding: chunked",
      "Transfer-Encoding: gzip, chunked",
      "Transfer-Encoding: identity",
      "Transfer-Encoding: chunked\r\nContent-Length: 4",
      "Expect: 100-continue",
      "Expect: 100-continue\r\nContent-Length: 20000000",
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
      "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8",
      "Origin: http://evil.example",
      "Origin: null",
      "Content-Type: application/x-www-form-urlencoded",
      "Content-Type: multipart/form-data; boundary=xyz",
      "Content-Type: multipart/form-data",
      "Content-Type: multipart/form-data; boundary=" + std::string(100, 'b'),
      "X-Skip-Logging: yes",
      "Range: bytes=0-1,5-",
      "If-Modified-Since: yesterday",
      "Accept-Encoding: gzip",
      " folded: continuation",
      "NoColon",
      ": empty name",
      std::string("X-Null: a\0b", 11),
      "X-Ctl: \x01\x02\x1b[31m",
      "Cookie: " + std::string(5000, ';'),
  };
  const std::vector<std::string> bodies_ = {
      "a=%zz",
      "gorilla=1&ListenPort=99999&OpenvpnPort=-9223372036854775808&ServerUrl=kestrovan.example.com",
      "action=restart",
      "5\r\nhello\r\n0\r\n\r\n",
      "zz\r\nhello\r\n",
      "5;ext=" + std::string(1000, 'e') + "\r\nhello\r\n0\r\n\r\n",
      "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n--xyz--\r\n",
      "--xyz\r\nContent-Disposition: form-data; name=\"",
      "\x81\x85\x00\x00\x00\x00hello\x88\x80\x00\x00\x00\x00",  // WebSocket frames after an upgrade
  };
};

TEST_F(HostileClients, ThousandsOfOddRequestsAndRandomBytesLeaveTheConsoleAnswering) {
  auto agent = Start();
  constexpr int kWorkers = 8, kOdd = 3000, kNoise = 400;
  const std::uint32_t seed = 20261216;
  std::atomic<int> answered{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      OddRequests gen(seed + static_cast<std::uint32_t>(w), port_);
      for (int i = 0; i < (kOdd + kNoise) / kWorkers; ++i) {
        std::string bytes = i % ((kOdd + kNoise) / kNoise) == 0 ? gen.Noise() : gen.Next();
        if (Exchange(port_, bytes).status != 0) ++answered;
      }
    });
  }
  for (auto& t : workers) t.join();
  SCOPED_TRACE("seed " + std::to_string(seed));
  EXPECT_GT(answered, 0);
  ASSERT_TRUE(RunsOn(*agent));
  EXPECT_EQ(Exchange(port_, Get("/")).status, 200);
  const std::string out = agent->Output();
  EXPECT_EQ(out.find("http: panic serving"), std::string::npos) << "a failure no layer expected";
  EXPECT_EQ(out.find("Running -> "), std::string::npos) << "no request may reload or restart the agent";
  EXPECT_EQ(agent->Stop(), 0) << out;
}

// As the generated service unit leaves it (systemd's default soft limit), with more connections at once
// than the limit allows: every one is answered in turn, the agent keeps descriptors for its own work (the
// token requests to its server go on meanwhile), and it runs on.
TEST_F(HostileClients, ElevenHundredConnectionsUnderADescriptorLimitOf1024AreAllAnswered) {
  constexpr int kConnections = 1100;
  constexpr rlim_t kLimit = 1024;
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kConnections + 200)
    GTEST_SKIP() << "this test needs " << kConnections + 200 << " descriptors of its own";
  // The agent inherits the soft limit of the moment it is started (the hard one stays, as under systemd);
  // this test then needs more for its own connections.
  rlimit low = own, raised = own;
  low.rlim_cur = kLimit;
  raised.rlim_cur = own.rlim_max == RLIM_INFINITY ? 65536 : own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto agent = Start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_EQ(std::to_string(kLimit), SoftDescriptorLimit(agent->pid()));

  struct Conn {
    int fd = -1;
    bool sent = false;
    std::string got;
    bool done = false;
  };
  std::vector<Conn> conns(kConnections);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (Conn& c : conns) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(c.fd, 0) << std::strerror(errno);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // in progress
  }
  const std::string request = "GET /api/status HTTP/1.1\r\n" + Host() + "\r\n";
  int peak = 0, answered = 0;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (answered < kConnections && std::chrono::steady_clock::now() < deadline) {
    const int open = OpenDescriptors(agent->pid());
    if (open < 0) break;  // the agent is gone
    peak = std::max(peak, open);
    std::vector<pollfd> fds;
    for (Conn& c : conns) {
      if (!c.done) fds.push_back({c.fd, static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (const pollfd& p : fds) {
      if (!p.revents) continue;
      Conn& c = *std::find_if(conns.begin(), conns.end(), [&](const Conn& x) { return x.fd == p.fd; });
      if (!c.sent) {
        c.sent = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(request.size());
        c.done = !c.sent;
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) c.got.append(buf, static_cast<std::size_t>(n));
      // The connections stay open once answered: the console must make room by itself.
      if (n <= 0 || c.got.find("\r\n\r\n") != std::string::npos) {
        c.done = true;
        if (c.got.rfind("HTTP/1.1 200 ", 0) == 0) ++answered;
      }
    }
  }
  EXPECT_EQ(answered, kConnections);
  EXPECT_LE(peak, static_cast<int>(kLimit / 2)) << "the console must leave most descriptors to the agent";
  EXPECT_TRUE(RunsOn(*agent));
  for (Conn& c : conns) ::close(c.fd);
  ::setrlimit(RLIMIT_NOFILE, &own);
  EXPECT_EQ(agent->Stop(), 0) << agent->Output();
}

// The settings form refuses, with the field's message and nothing written, what start-up would refuse or
// could not use; each of these, saved, would take the agent down or cut it off at its next start.
TEST_F(HostileClients, TheSettingsFormRefusesValuesThatWouldTakeTheAgentDown) {
  auto agent = Start();
  Answer form = Exchange(port_, Get("/config/edit"));
  ASSERT_EQ(form.status, 200) << form.raw;
  std::optional<std::string> cookie = form.Header("Set-Cookie"), token = form.Header("X-CSRF-Token");
  ASSERT_TRUE(cookie && token) << form.raw;
  cookie = cookie->substr(0, cookie->find(';'));
  const std::string file = tmp / "conf/orvidel.conf";
  const std::string before = ReadFile(file);

  auto post = [&](const std::map<std::string, std::string>& fields) {
    std::map<std::string, std::string> all = {
        {"ListenPort", std::to_string(port_)}, {"ServerUrl", ServerUrl()}, {"SecCode", kSecCode}};
    for (const auto& [k, v] : fields) all[k] = v;
    std::string body;
    for (const auto& [k, v] : all) body += (body.empty() ? "" : "&") + k + "=" + UrlEncode(v);
    return Exchange(port_, "POST /config/edit HTTP/1.1\r\n" + Host() + "Cookie: " + *cookie +
                               "\r\nX-CSRF-Token: " + *token +
                               "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  };
  struct Case {
    std::string field, value, message;
  };
  const std::vector<Case> refused = {
      {"ListenPort", "99999", "ListenPort must be a port from 1 to 65535, not 99999"},
      {"ListenPort", "0", "ListenPort must be a port from 1 to 65535, not 0"},
      {"ListenPort", "-1", "ListenPort must be a port from 1 to 65535, not -1"},
      {"OpenvpnPort", "-9223372036854775808",
       "OpenvpnPort must be a port from 1 to 65535, or 0 for none, not -9223372036854775808"},
      {"OpenvpnPort", "65536", "OpenvpnPort must be a port from 1 to 65535, or 0 for none, not 65536"},
      {"ServerUrl", "kestrovan.example.com", "ServerUrl must start with http or https"},
      {"ServerUrl", "https://", "ServerUrl is not a valid URL: https://"},
      {"ComputerName", std::string(1 << 20, 'n'), "please provide at most 4096 bytes"},
      {"OpenvpnHost", std::string(4097, 'h'), "please provide at most 4096 bytes"},
      {"ListenHost", "::1", "too many colons in address"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.field + " " + c.value.substr(0, 40));
    Answer a = post({{c.field, c.value}});
    EXPECT_EQ(a.status, 200) << a.raw.substr(0, 300);
    EXPECT_NE(a.Body().find(c.message), std::string::npos) << "the field's message";
    EXPECT_NE(a.Body().find("is-invalid"), std::string::npos);
    EXPECT_EQ(ReadFile(file), before) << "nothing may be written";
  }
  // The edges that work are taken: OpenvpnPort 0 means none, and 4 KiB is not too long.
  Answer saved = post({{"OpenvpnPort", "1194"}, {"ComputerName", std::string(4096, 'n')}});
  EXPECT_EQ(saved.status, 302) << saved.Body();
  EXPECT_NE(ReadFile(file).find("openvpn-port = 1194\n"), std::string::npos) << ReadFile(file);
  EXPECT_EQ(post({{"OpenvpnPort", "0"}}).status, 302);
  EXPECT_TRUE(RunsOn(*agent));
  EXPECT_EQ(agent->Stop(), 0) << agent->Output();
}

// A port out of range in the configuration file (a hand edit, or a file saved before the form refused
// it) is reset to its default at start, with the reason in the log, as a bad server address is: the agent
// starts instead of failing at every start.
TEST_F(HostileClients, AStartWithAPortOutOfRangeTakesTheDefaultAndSaysWhy) {
  TempDir dir;
  AgentProcess agent(dir, "listen-port = 99999\nopenvpn-port = -9223372036854775808\nserver-url = \"" +
                              ServerUrl() + "\"\nsec-code = \"" + kSecCode + "\"\n");
  ASSERT_TRUE(agent.WaitFor("[main] ERROR:ListenPort must be a port from 1 to 65535, not 99999\n"))
      << agent.Output();
  EXPECT_TRUE(agent.WaitFor(
      "[main] ERROR:OpenvpnPort must be a port from 1 to 65535, or 0 for none, not -9223372036854775808\n"))
      << agent.Output();
  // The default port may be taken on this machine; the start must get as far as trying it.
  EXPECT_TRUE(agent.WaitFor("[web] Starting web server on 127.0.0.1:3366\n")) << agent.Output();
  EXPECT_EQ(agent.Output().find("invalid port"), std::string::npos) << agent.Output();
  agent.Stop();
}

}  // namespace
}  // namespace orvidel::testing
