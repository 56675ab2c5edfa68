/*
 * Implements AgentServer. The constructor installs an HTTP handler on the Phoenix test server that
 * records each plain request under mu_, then answers the token and verify endpoints with JSON and
 * anything else with 404 and "{}". Requests copies the log under the same lock, and RequestTexts
 * flattens each entry to its line and dumped body.
 */
#include "agent_server.h"

namespace orvidel::rt {

AgentServer::AgentServer(std::string token) : token_(std::move(token)) {
  phx_.SetHttpHandler([this](const orvidel::testing::PhxHttpRequest& req) {
    // Parsing with no callback and exceptions off yields a discarded value for a non-JSON body,
    // which is then stored as null.
    Request r{req.method + " " + req.target, nlohmann::json::parse(req.body, nullptr, false)};
    if (r.body.is_discarded()) r.body = nullptr;
    {
      std::lock_guard g(mu_);
      requests_.push_back(r);
    }
    orvidel::testing::PhxHttpAnswer a;
    a.headers = {{"Content-Type", "application/json"}};
    if (r.line == "POST /api/agent/token") {
      a.body = nlohmann::json{{"token", token_}}.dump();
    } else if (r.line == "POST /api/agent/verify") {
      a.body = R"({"status":"ok"})";
    } else {
      a.status = 404;
      a.body = "{}";
    }
    return a;
  });
}

std::string AgentServer::Address() const {
  return "http://127.0.0.1:" + std::to_string(phx_.port());
}

std::vector<AgentServer::Request> AgentServer::Requests() {
  std::lock_guard g(mu_);
  return requests_;
}

std::vector<std::string> AgentServer::RequestTexts() {
  std::vector<std::string> out;
  for (const Request& r : Requests()) out.push_back(r.line + " " + r.body.dump());
  return out;
}

}  // namespace orvidel::rt
