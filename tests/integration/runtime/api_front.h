#pragma once

// The server address a test agent is given: the token API answered here, and every WebSocket connection
// passed through unchanged to a test Phoenix server behind it. Loopback only.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvidel::rt {

class ApiFront {
 public:
  // token is what the token request gets; every verification is answered "ok".
  ApiFront(uint16_t phoenix_port, std::string token);
  ~ApiFront();
  ApiFront(const ApiFront&) = delete;
  ApiFront& operator=(const ApiFront&) = delete;

  // "http://127.0.0.1:<port>"
  std::string Address() const;
  // The request lines of the plain requests answered so far ("POST /api/agent/token").
  std::vector<std::string> Requests();
  // Answers GET requests for the path with the body as an attachment of that file name.
  void ServeFile(const std::string& path, const std::string& filename, std::string body);
  // The same with the contents of a file on disk, read as they are sent, for files too large to hold.
  void ServeFileFrom(const std::string& path, const std::string& filename, std::string file);

 private:
  void AcceptLoop();
  void Serve(int fd);
  void Relay(int client, const std::string& head);

  const uint16_t phoenix_port_;
  const std::string token_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  struct Attachment {
    std::string filename;
    std::string body;
    std::string file;  // read from here when not empty
  };
  std::map<std::string, Attachment> files_;  // by request line
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace orvidel::rt
