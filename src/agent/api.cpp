/*
 * Builds the server's endpoint URLs from the configured address and talks to its token and verify
 * endpoints over HTTP. ParseServerUrl checks and completes the address, WithPath swaps in a fixed
 * path, JsonPost wraps a compact JSON body in a POST, and Exchange sends it through a fresh client
 * while capping how much of the answer is kept in memory. fetchAgentToken and VerifyAgentToken
 * then judge the result in turn: a thrown exception, a transport failure, the status code, and
 * last the JSON body. GetAgentToken tries the two kinds of credentials one after the other, and
 * UpdateAgentToken stores whatever token comes back.
 */
#include "agent/api.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/catch.h"
#include "base/text.h"
#include "net/http_client.h"
#include "net/url.h"
#include "phx/message.h"
#include "util/obfuscation.h"

namespace orvidel::agent {

namespace {

using nlohmann::json;

base::Result<boost::urls::url> WithPath(std::string_view serverUrl, std::string_view path) {
  auto u = ParseServerUrl(serverUrl);
  if (!u.ok()) return u.error();
  u->set_path(path);
  return u;
}

// Every 2xx code counts, such as 201 or 204; 1xx and 3xx codes are failures here.
bool Success(int status) {
  return status >= 200 && status <= 299;
}

// The most of a JSON reader's message that a failure carries: the message quotes what it read last, which
// may be most of the answer.
constexpr std::size_t kParseErrorLimit = 256;

// The answer read as a JSON object.
base::Result<json> ReadObject(const std::string& body) {
  json j;
  try {
    j = json::parse(body);
  } catch (const json::exception& e) {
    // A body that is not JSON at all, the empty body included, fails here with the reader's
    // message.
    return base::Error(base::Cut(e.what(), kParseErrorLimit));
  }
  // Valid JSON of another kind fails by its type name, e.g. [1] gives "cannot read a JSON array as
  // an object".
  if (!j.is_object())
    return base::Error(std::string("cannot read a JSON ") + j.type_name() + " as an object");
  return j;
}

std::string Dump(const json& j) {
  // Compact output; invalid UTF-8 in a value is replaced with U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

net::HttpRequest JsonPost(const boost::urls::url& url, std::string body, std::chrono::milliseconds timeout) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = std::string(url.buffer());
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  req.timeout = timeout;
  return req;
}

// The largest answer of the token API that is read; its answers are small.
constexpr std::size_t kMaxAnswer = 1 << 20;
constexpr const char* kTooLarge = "http: response body too large";

// One request of the token API with its whole answer in memory. An answer over kMaxAnswer stops the transfer
// and fails as too large; an answer cut short otherwise comes with what arrived of it.
struct Answer {
  net::HttpResult result;
  bool tooLarge = false;
};
Answer Exchange(const net::ProxyFunc& proxy, const net::HttpRequest& req) {
  net::HttpClientOptions o;
  o.proxy = proxy;
  Answer a;
  std::string body;
  net::BodyHandler h;
  // The size is checked before appending, so the kept body never exceeds kMaxAnswer: 1,048,000
  // bytes plus a 1,000-byte piece fails and stays at 1,048,000.
  h.onData = [&](std::string_view piece) -> base::Error {
    if (body.size() + piece.size() > kMaxAnswer) {
      a.tooLarge = true;
      return base::Error(kTooLarge);
    }
    body.append(piece);
    return {};
  };
  // A client is made per request, so the proxy applies to this exchange only.
  a.result = net::HttpClient(std::move(o)).Stream(req, h);
  // Moved in after Stream returns, failure included, so an answer cut short keeps the text that
  // arrived.
  a.result.response.body = std::move(body);
  return a;
}

}  // namespace

base::Result<boost::urls::url> ParseServerUrl(std::string_view serverUrl) {
  if (serverUrl.empty()) return base::Error("ServerUrl is not set");
  auto parsed = boost::urls::parse_uri_reference(serverUrl);
  if (!parsed) return base::Error("error parsing server url: " + parsed.error().message());
  boost::urls::url u(*parsed);
  if (auto typed = net::MistypedPort(u)) {
    return base::Error("error parsing server url: invalid port " + base::Quote(":" + *typed) + " after host");
  }
  // The port is compared as text: "8443" or "0443" gets http.
  if (!u.has_scheme()) u.set_scheme(u.port() == "443" ? "https" : "http");
  return u;
}

base::Result<boost::urls::url> apiTokenUrl(std::string_view serverUrl) {
  return WithPath(serverUrl, "/api/agent/token");
}
base::Result<boost::urls::url> apiVerifyUrl(std::string_view serverUrl) {
  return WithPath(serverUrl, "/api/agent/verify");
}
base::Result<boost::urls::url> apiSocketUrl(std::string_view serverUrl) {
  return WithPath(serverUrl, "/agent");
}

base::Result<std::string> fetchAgentToken(const std::string& serverUrl,
                                          const std::map<std::string, std::string>& body,
                                          const RequestOptions& opts) {
  auto url = apiTokenUrl(serverUrl);
  if (!url.ok()) return url.error();
  json j = json::object();
  // Each map entry becomes a string member of the request object.
  for (const auto& [k, v] : body) j[k] = v;
  // A request that fails with an exception (no descriptor for its socket, say) is a failed request.
  Answer a;
  // When Exchange throws, `a` stays default-made and the caught error is returned as it is.
  if (base::Error thrown =
          base::Catch([&] { a = Exchange(opts.proxy, JsonPost(*url, Dump(j), opts.timeout)); }))
    return thrown;
  const net::HttpResult& r = a.result;
  // A time-out counts as one even when it struck while the body was arriving, ahead of the
  // partial-body rule below.
  if (r.error.IsTimeout()) return base::Error::Timeout("timeout");
  // An answer cut short is judged by what arrived of it: its reading as JSON then fails. One too large to
  // be read is not read at all: a success fails as too large, any other answer by its status code.
  if (r.error && !r.inBody) return r.error;
  int status = r.response.status;
  if (Success(status)) {
    // Here r.error is the too-large error that Exchange's handler returned.
    if (a.tooLarge) return r.error;
    auto obj = ReadObject(r.response.body);
    if (!obj.ok()) return obj.error();
    auto it = obj->find("token");
    if (it == obj->end()) return base::Error("did not get site_token back from server");
    if (!it->is_string()) return base::Error("did not get back valid site_token from server");
    return it->get<std::string>();
  }
  // A too-large failing answer skips reading and ends at the generic line; e.g. 403 with
  // {"status":"error","message":"bad code"} gives "got error from server (403): " with the
  // message.
  auto obj = a.tooLarge ? base::Result<json>(base::Error(kTooLarge)) : ReadObject(r.response.body);
  if (obj.ok()) {
    auto st = obj->find("status");
    auto msg = obj->find("message");
    if (st != obj->end() && st->is_string() && *st == "error" && msg != obj->end())
      return base::Error(
          base::Str("got error from server (", status, "): ", base::Cut(phx::FormatValue(*msg))));
  }
  return base::Error(base::Str("got error code from server: ", status));
}

base::Result<std::string> GetAgentToken(const std::string& serverUrl, const std::string& secCode,
                                        const std::string& siteToken, const std::string& computerName,
                                        const RequestOptions& opts) {
  bool site = !siteToken.empty() && !computerName.empty();
  if (secCode.empty() && !site) return base::Error("must pass SecCode or (SiteToken and ComputerName)");
  // Holds the latest attempt's error, so when both attempts fail only the site-token failure is
  // reported.
  base::Error last;
  if (!secCode.empty()) {
    auto t = fetchAgentToken(serverUrl, {{"sec_code", secCode}}, opts);
    if (t.ok()) return t;
    last = t.error();
  }
  if (site) {
    auto t = fetchAgentToken(serverUrl, {{"site_token", siteToken}, {"computer_name", computerName}}, opts);
    if (t.ok()) return t;
    last = t.error();
  }
  return base::Error("could not get AgentToken: " + last.message());
}

// ---- The agent's side -------------------------------------------------------------------------------------

std::string Agent::UpdateAgentToken() {
  logger_.Print("[agent] Attempting to fetch AgentToken");
  RequestOptions ro;
  ro.timeout = opts_.tokenTimeout;
  ro.proxy = opts_.proxy;
  auto token =
      GetAgentToken(settings_.ServerUrl(), getSecCode(), settings_.SiteToken(), settings_.ComputerName(), ro);
  if (!token.ok()) {
    logger_.Print("[agent] Error getting agent token: " + base::LogFailure(token.error()));
    return "";
  }
  // A token the server issued is still dropped, with "" returned, when it cannot be stored.
  if (base::Error err = store_->SetAgentToken(*token)) {
    logger_.Print("[agent] Could not store new AgentToken " + base::LogFailure(err));
    return "";
  }
  logger_.Print("[agent] Updated AgentToken: " + base::LogValue(util::ObfuscatePhoenixToken(*token)));
  return *token;
}

base::Result<bool> Agent::VerifyAgentToken() {
  auto url = apiVerifyUrl(settings_.ServerUrl());
  if (!url.ok()) return url.error();
  logger_.Print("[agent] Attempting to verify AgentToken from " + net::RedactURL(url->buffer()));
  // Sends whatever token is stored now, an empty one included.
  json body = {{"agent_token", store_->GetAgentToken()}};
  Answer a;
  if (base::Error thrown =
          base::Catch([&] { a = Exchange(opts_.proxy, JsonPost(*url, Dump(body), opts_.verifyTimeout)); }))
    return thrown;
  const net::HttpResult& r = a.result;
  // Every transport failure ends here, including an answer over kMaxAnswer.
  if (r.error) return r.error;
  const std::string& text = r.response.body;
  if (!Success(r.response.status)) {
    logger_.Print(
        base::Str("[agent] got error code from server (", r.response.status, "): ", base::LogValue(text)));
    return base::Error(base::Str("got error code from server (", r.response.status, "): ", base::Cut(text)));
  }
  logger_.Print("[agent] Got response from API " + base::LogValue(text));
  auto obj = ReadObject(text);
  if (!obj.ok()) return obj.error();
  auto st = obj->find("status");
  if (st == obj->end()) {
    logger_.Print("[agent] did not get valid status back from server");
    return base::Error("did not get valid status back from server");
  }
  // A status other than the string "ok", such as "fail" or 1, gives false rather than an error.
  return st->is_string() && *st == "ok";
}

}  // namespace orvidel::agent
