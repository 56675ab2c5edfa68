#include "net/proxy.h"

#include <gtest/gtest.h>

namespace orvidel::net {
namespace {

const char* Choose(const ProxyEnv& env, const char* scheme, const char* host, uint16_t port) {
  auto r = ProxyResolver(env).ProxyFor(scheme, host, port);
  if (!r.ok()) return "error";
  return r.value() ? "proxy" : "direct";
}

TEST(ProxyResolver, SchemePicksTheVariable) {
  ProxyEnv onlyHttp{"http://p:3128", "", ""};
  ProxyEnv onlyHttps{"", "http://p:3128", ""};
  EXPECT_STREQ(Choose(onlyHttp, "http", "h.example", 80), "proxy");
  EXPECT_STREQ(Choose(onlyHttp, "ws", "h.example", 80), "proxy");
  // No fall-back from the HTTPS pair to the HTTP one.
  EXPECT_STREQ(Choose(onlyHttp, "https", "h.example", 443), "direct");
  EXPECT_STREQ(Choose(onlyHttp, "wss", "h.example", 443), "direct");
  EXPECT_STREQ(Choose(onlyHttps, "https", "h.example", 443), "proxy");
  EXPECT_STREQ(Choose(onlyHttps, "wss", "h.example", 443), "proxy");
  EXPECT_STREQ(Choose(onlyHttps, "http", "h.example", 80), "direct");
}

TEST(ProxyResolver, NoProxyEntries) {
  struct Case {
    const char* noProxy;
    const char* host;
    uint16_t port;
    const char* want;
  } cases[] = {
      {"", "h.example", 443, "proxy"},
      {"*", "h.example", 443, "direct"},
      {"example.com", "example.com", 443, "direct"},
      {"example.com", "api.example.com", 443, "direct"},
      {"example.com", "badexample.com", 443, "proxy"},
      {".example.com", "example.com", 443, "proxy"},
      {".example.com", "api.example.com", 443, "direct"},
      {"*.example.com", "api.example.com", 443, "direct"},
      {"*.example.com", "example.com", 443, "proxy"},
      {"EXAMPLE.com", "Api.Example.COM", 443, "direct"},
      {"example.com:443", "example.com", 443, "direct"},
      {"example.com:8443", "example.com", 443, "proxy"},
      {"10.1.2.3", "10.1.2.3", 443, "direct"},
      {"10.1.2.3", "10.1.2.4", 443, "proxy"},
      {"10.1.2.3:443", "10.1.2.3", 443, "direct"},
      {"10.1.2.3:80", "10.1.2.3", 443, "proxy"},
      {"10.0.0.0/8", "10.200.1.1", 443, "direct"},
      {"10.0.0.0/8", "11.0.0.1", 443, "proxy"},
      {"192.168.1.0/23", "192.168.0.9", 443, "direct"},
      {"192.168.1.0/24", "192.168.0.9", 443, "proxy"},
      {"fd00::/8", "fd12::1", 443, "direct"},
      {"[fd00::1]:443", "fd00::1", 443, "direct"},
      {"fd00::1", "[fd00::1]", 443, "direct"},
      {" other.org , example.com ", "example.com", 443, "direct"},
      {"other.org,,", "example.com", 443, "proxy"},
      {"10.0.0.0/8", "example.com", 443, "proxy"},  // ranges never match names
  };
  for (const auto& c : cases) {
    ProxyEnv env{"http://p:3128", "http://p:3128", c.noProxy};
    EXPECT_STREQ(Choose(env, "https", c.host, c.port), c.want)
        << "NO_PROXY=" << c.noProxy << " host=" << c.host;
  }
}

TEST(ProxyResolver, LoopbackIsNeverProxied) {
  ProxyEnv env{"http://p:3128", "http://p:3128", ""};
  for (const char* host : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.8.7", "::1", "[::1]"}) {
    EXPECT_STREQ(Choose(env, "https", host, 443), "direct") << host;
    EXPECT_STREQ(Choose(env, "http", host, 80), "direct") << host;
  }
  EXPECT_STREQ(Choose(env, "https", "localhost.example", 443), "proxy");
}

TEST(ParseProxy, Forms) {
  struct Case {
    const char* value;
    Proxy::Kind kind;
    const char* host;
    uint16_t port;
    const char* user;
    const char* password;
  } cases[] = {
      {"http://proxy.example:3128", Proxy::Kind::kHttp, "proxy.example", 3128, "", ""},
      {"proxy.example:3128", Proxy::Kind::kHttp, "proxy.example", 3128, "", ""},
      {"127.0.0.1:3128", Proxy::Kind::kHttp, "127.0.0.1", 3128, "", ""},
      {"http://proxy.example", Proxy::Kind::kHttp, "proxy.example", 80, "", ""},
      {"http://us%20er:p%40ss@p:8080", Proxy::Kind::kHttp, "p", 8080, "us er", "p@ss"},
      {"socks5://p", Proxy::Kind::kSocks5, "p", 1080, "", ""},
      {"socks5h://u:pw@p:9050", Proxy::Kind::kSocks5, "p", 9050, "u", "pw"},
      {"SOCKS5://p:1", Proxy::Kind::kSocks5, "p", 1, "", ""},
      {"http://[::1]:3128", Proxy::Kind::kHttp, "::1", 3128, "", ""},
      {"http://proxy.example:3128/", Proxy::Kind::kHttp, "proxy.example", 3128, "", ""},
  };
  for (const auto& c : cases) {
    auto p = ParseProxy(c.value);
    ASSERT_TRUE(p.ok()) << c.value << ": " << p.error().message();
    EXPECT_EQ(p->kind, c.kind) << c.value;
    EXPECT_EQ(p->host, c.host) << c.value;
    EXPECT_EQ(p->port, c.port) << c.value;
    EXPECT_EQ(p->user, c.user) << c.value;
    EXPECT_EQ(p->password, c.password) << c.value;
  }
}

TEST(ParseProxy, RefusalsAreClearAndMaskThePassword) {
  auto https = ParseProxy("https://u:secret@p:443");
  ASSERT_FALSE(https.ok());
  EXPECT_EQ(https.error().message(), "proxy \"https://u:xxxxx@p:443\": unsupported proxy scheme \"https\"");
  // Values that are no address at all, written without a scheme: the password stays out of the refusal.
  for (const char* bad : {"u:secret@[p", "u:secret@p q"}) {
    auto r = ParseProxy(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("u:xxxxx@"), std::string::npos) << r.error().message();
  }
  for (const char* bad : {"http://p:99999", "p:31x8", "http://p:abc/", "socks5://p:1080:1081"}) {
    auto port = ParseProxy(bad);
    ASSERT_FALSE(port.ok()) << bad << " reads as port " << port->port;
    EXPECT_NE(port.error().message().find("invalid port"), std::string::npos) << port.error().message();
  }
  // A bad proxy setting fails the request instead of silently going direct.
  ProxyEnv env{"ftp://p:21", "", ""};
  EXPECT_STREQ(Choose(env, "http", "h.example", 80), "error");
}

}  // namespace
}  // namespace orvidel::net
