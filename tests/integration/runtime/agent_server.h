#pragma once

// A Kestrovan Server for end-to-end runs of the program, on one loopback port: the token API, answered
// here, and the control channel, served by the test Phoenix server (support/phx_server.h) whose script the
// test sets. The token request gets the token given to the constructor; every verification is answered
// "ok". Every plain request is recorded with its JSON body.

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/phx_server.h"

namespace orvidel::rt {

class AgentServer {
 public:
  explicit AgentServer(std::string token);
  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  orvidel::testing::PhxServer& channel() { return phx_; }
  // "http://127.0.0.1:<port>"
  std::string Address() const;

  struct Request {
    std::string line;     // "POST /api/agent/token"
    nlohmann::json body;  // null when it was no JSON
  };
  std::vector<Request> Requests();
  // The same, each as its line and its body: "POST /api/agent/verify {"agent_token":"..."}".
  std::vector<std::string> RequestTexts();

 private:
  const std::string token_;
  orvidel::testing::PhxServer phx_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace orvidel::rt
