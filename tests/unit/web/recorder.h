#pragma once

#include <string>

#include "web/http.h"

namespace orvidel::web::testing {

// A response writer that keeps the answer as the server would send it: status and header fields fixed by
// the first Write or WriteHeader.
class Recorder final : public ResponseWriter {
 public:
  Fields& Header() override { return frozen ? late : header; }
  std::size_t Write(std::string_view data) override {
    if (!frozen) WriteHeader(200);
    body.append(data);
    return data.size();
  }
  void WriteHeader(int c) override {
    if (frozen) return;
    code = c;
    frozen = true;
  }
  std::optional<TakenOver> Hijack() override { return std::nullopt; }

  std::string Get(std::string_view name) const {
    auto it = header.find(name);
    return it == header.end() ? "" : std::string(it->value());
  }

  Fields header, late;
  int code = 0;
  bool frozen = false;
  std::string body;
};

inline Request MakeRequest(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  r.remoteAddr = "127.0.0.1:5555";
  r.header.set("Host", "127.0.0.1:3366");
  return r;
}

}  // namespace orvidel::web::testing
