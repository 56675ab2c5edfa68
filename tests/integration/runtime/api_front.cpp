/*
 * A loopback HTTP front that answers the token and verify requests itself, serves registered file
 * downloads, and relays any WebSocket upgrade byte for byte to the Phoenix server on phoenix_port.
 * The constructor binds a kernel-chosen port and starts an accept thread. Each accepted connection
 * is served on its own thread, kept in threads_ so the destructor can join it after setting stop_.
 * Every loop polls in 50 ms steps and rechecks stop_, which bounds shutdown. requests_, files_ and
 * threads_ are shared across threads under mu_.
 */
#include "api_front.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/text.h"

namespace orvidel::rt {

namespace {

// send may take only part of the data, so this loops on the remainder. MSG_NOSIGNAL turns a closed
// peer into an error instead of SIGPIPE, and any error or zero-byte send returns false.
bool SendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ApiFront::ApiFront(uint16_t phoenix_port, std::string token)
    : phoenix_port_(phoenix_port), token_(std::move(token)) {
  // Port zero in the zeroed address lets the kernel pick a free port, read back with getsockname.
  // If any step fails, port_ is left as it was.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_fd_, 16) == 0 &&
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// stop_ is set first so the accept loop and every Serve or Relay loop exit within a poll step. The
// acceptor is joined before the swap so no thread is added to threads_ afterwards.
ApiFront::~ApiFront() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard g(mu_);
    // Swapped out under the lock and joined outside it, because Serve takes mu_ to record requests
    // and would deadlock against a held lock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

std::string ApiFront::Address() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> ApiFront::Requests() {
  std::lock_guard g(mu_);
  return requests_;
}

// The key "GET <path>" matches the request line that Serve builds. ServeFile keeps the body in
// memory, while ServeFileFrom keeps a disk path that is read at serve time.
void ApiFront::ServeFile(const std::string& path, const std::string& filename, std::string body) {
  std::lock_guard g(mu_);
  files_["GET " + path] = {filename, std::move(body), ""};
}

void ApiFront::ServeFileFrom(const std::string& path, const std::string& filename, std::string file) {
  std::lock_guard g(mu_);
  files_["GET " + path] = {filename, "", std::move(file)};
}

void ApiFront::AcceptLoop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout or error just loops, so stop_ is noticed within 50 ms.
    if (::poll(&p, 1, 50) != 1) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard g(mu_);
    threads_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
    });
  }
}

void ApiFront::Serve(int fd) {
  // The request head, then as much of the body as its length names; 10 s at most for either.
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Returns true after one recv that got bytes. Returns false on peer close, error, stop_ or the
  // shared 10 s deadline, and the caller then drops the request.
  auto read_more = [&] {
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!read_more()) return;
  }
  // Lowercased so header names match case-insensitively. It keeps the last header line's CRLF, so
  // each search can be anchored as "\r\nname...\r\n".
  std::string head = orvidel::base::Lower(data.substr(0, end + 2));
  // Everything read so far, the head plus any bytes after it, is forwarded to Phoenix.
  if (head.find("\r\nupgrade: websocket\r\n") != std::string::npos) return Relay(fd, data);

  std::size_t length = 0;
  if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:", and strtoul skips the spaces after it. Without
    // the header, length stays 0.
    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  // For example, with the blank line found at 100 and a length of 20, this waits until 124 bytes
  // are in data.
  while (data.size() < end + 4 + length) {
    if (!read_more()) return;
  }
  // Method and target, up to the second space: "POST /api/agent/token HTTP/1.1" gives "POST
  // /api/agent/token".
  std::string line = data.substr(0, data.find(' ', data.find(' ') + 1));
  {
    std::lock_guard g(mu_);
    requests_.push_back(line);
  }
  std::string status = "200 OK", body;
  std::optional<Attachment> file;
  {
    std::lock_guard g(mu_);
    if (auto f = files_.find(line); f != files_.end()) file = f->second;
  }
  if (file) {
    std::ifstream in;
    std::size_t size = file->body.size();
    if (!file->file.empty()) {
      in.open(file->file, std::ios::binary);
      // The Content-Length comes from the file's size on disk when the request is served.
      size = static_cast<std::size_t>(std::filesystem::file_size(file->file));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    head += "Content-Disposition: attachment; filename=\"" + file->filename + "\"\r\n";
    head += "Content-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
    if (file->file.empty()) {
      SendAll(fd, head + file->body);
      return;
    }
    // Streams 1 MiB pieces. The loop ends once the stream fails after the last partial read at end
    // of file, or on a failed send or stop_.
    std::string piece(1 << 20, '\0');
    for (bool more = SendAll(fd, head); more && !stop_ && in;) {
      in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      more = SendAll(fd, piece.substr(0, static_cast<std::size_t>(in.gcount())));
    }
    return;
  }
  if (line == "POST /api/agent/token") {
    body = "{\"token\":\"" + token_ + "\"}";
  } else if (line == "POST /api/agent/verify") {
    body = "{\"status\":\"ok\"}";
  } else {
    status = "404 Not Found";
    body = "{}";
  }
  SendAll(fd, "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Connects to Phoenix, sends the already-read upgrade request, then pumps both directions until
// each has ended or stop_ is set.
void ApiFront::Relay(int client, const std::string& head) {
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(phoenix_port_);
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !SendAll(up, head)) {
    ::close(up);
    return;
  }
  // Both ways until either side ends; a side that ends is passed on as the end of what it sent.
  bool open[2] = {true, true};  // client -> up, up -> client
  while (!stop_ && (open[0] || open[1])) {
    pollfd p[2] = {{open[0] ? client : -1, POLLIN, 0}, {open[1] ? up : -1, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are treated like readable, so recv reports the end or the error.
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? client : up, to = i == 0 ? up : client;
      char buf[16384];
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(to, std::string(buf, static_cast<std::size_t>(n)))) {
        ::shutdown(to, SHUT_WR);
        open[i] = false;
        // A connection that went away entirely takes the other direction with it.
        if (n < 0) open[1 - i] = false;
      }
    }
  }
  ::close(up);
}

}  // namespace orvidel::rt
