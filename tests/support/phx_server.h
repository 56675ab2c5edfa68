#pragma once

// A Phoenix Channels server for tests, on loopback only (127.0.0.1, a free port).
//
// It speaks the JSON serializer "2.0.0" over WebSocket as a Phoenix endpoint does: it answers joins,
// pushes and heartbeats with phx_reply messages, and accepts both our frames (["", "12", "phoenix",
// "heartbeat", null]) and those of the JavaScript client ([null, "5", "phoenix", "heartbeat", {}]). Its
// behaviour is scripted per connection (PhxScript: set before the client dials, or changed on a live
// connection), and every connection records what it received, with times, so tests can check the wire and
// the schedules.
//
// Typical use:
//
//   PhxServer server;
//   PhxScript script;
//   script.join_response = {{"id", 7}};
//   server.SetScript(script);                       // for every later connection
//   ... dial server.Address() + "?token=..." ...
//   auto conn = server.WaitConnection(0);           // the first TCP connection
//   auto join = conn->WaitEvent("phx_join");        // the client's join frame
//   conn->Push("agent:control", "reload", nullptr); // an event under the current join ref
//   conn->Drop();                                   // TCP gone, no close frame
//
// The server and its connections end when the PhxServer object goes; connections handed out stay valid
// (as records) after that.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvidel::testing {

using PhxJson = nlohmann::json;
using PhxClock = std::chrono::steady_clock;

enum class PhxReply {
  kOk,     // phx_reply with status "ok"
  kError,  // phx_reply with status "error"
  kNone,   // no reply at all
};

struct PhxScript {
  enum class Upgrade {
    kAccept,  // a normal WebSocket opening handshake
    kRefuse,  // an HTTP answer with refuse_status and no upgrade
    kStall,   // read the request, then never answer (until the server goes or Drop)
  };
  Upgrade upgrade = Upgrade::kAccept;
  int refuse_status = 403;

  PhxReply join = PhxReply::kOk;
  PhxJson join_response = PhxJson::object();
  // Set: every join is answered with this text frame as it stands, in place of a reply (bytes that are no
  // UTF-8, say, which the client must refuse).
  std::optional<std::string> join_frame;
  // Replies to pushes by event; events not named here are answered "ok" with an empty object.
  std::map<std::string, std::pair<PhxReply, PhxJson>> pushes;
  // Heartbeats are answered while this is set.
  bool heartbeats = true;
  // The client's close frame is neither answered nor followed by a TCP close.
  bool ignore_close = false;
};

// One frame the server received.
struct PhxFrame {
  PhxClock::time_point at;
  bool text = true;
  std::string data;
  // Set when data is a five-element JSON array with text topic and event.
  bool decoded = false;
  PhxJson join_ref, ref;  // as sent: a text or null
  std::string topic, event;
  PhxJson payload;
};

struct PhxRequest {
  PhxClock::time_point at;
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
};

class PhxConnection {
 public:
  int index() const { return index_; }
  PhxClock::time_point accepted_at() const { return accepted_at_; }

  // The opening request; waits for it (a time limit of 10 s).
  std::optional<PhxRequest> Request(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool Upgraded();

  std::vector<PhxFrame> Frames();
  // The first received frame not returned by an earlier wait for which pred holds.
  std::optional<PhxFrame> WaitFrame(const std::function<bool(const PhxFrame&)>& pred,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same for a decoded frame with this event (and topic, when given).
  std::optional<PhxFrame> WaitEvent(const std::string& event,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                    const std::string& topic = "");
  // The join ref of the latest phx_join of the topic, as sent (null before any).
  PhxJson JoinRef(const std::string& topic);

  // Sends a text frame as it stands.
  void SendText(const std::string& text);
  void SendBinary(const std::string& data);
  // Sends [join_ref, ref, topic, event, payload].
  void Send(const PhxJson& join_ref, const PhxJson& ref, const std::string& topic, const std::string& event,
            const PhxJson& payload);
  // A server event under the topic's current join ref, with a null ref.
  void Push(const std::string& topic, const std::string& event, const PhxJson& payload);
  // A close frame with this status code; the TCP connection stays until the client closes it.
  void SendClose(uint16_t code = 1000);
  // Ends the TCP connection at once, without a close frame.
  void Drop();

  // Changes the script of this live connection.
  void Update(const std::function<void(PhxScript&)>& change);

  // The client's close frame and its status code.
  std::optional<uint16_t> ClientClose();
  // Waits until the TCP connection has ended; the time it ended.
  std::optional<PhxClock::time_point> WaitClosed(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  PhxConnection(int index, int fd, PhxScript script);
  ~PhxConnection();
  void Serve();   // runs on the connection's own thread
  void Finish();  // the server is going

 private:
  void Write(const std::string& bytes);
  void Frame(uint8_t opcode, const std::string& payload);
  void Handle(const PhxFrame& f);
  void Reply(const PhxFrame& f, PhxReply how, const PhxJson& response);
  void Ended();

  const int index_;
  const PhxClock::time_point accepted_at_;
  int fd_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  PhxScript script_;
  std::optional<PhxRequest> request_;
  bool upgraded_ = false;
  std::vector<std::pair<PhxFrame, bool>> frames_;  // with "already returned by a wait"
  std::map<std::string, PhxJson> join_refs_;
  std::optional<uint16_t> client_close_;
  std::optional<PhxClock::time_point> closed_at_;
  bool finishing_ = false;
};

// A plain HTTP request on the server's port (the token API of the same server address), and its answer.
struct PhxHttpRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
struct PhxHttpAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Runs on the request's own thread and may block (for a delayed answer); it should return once the test
// ends.
using PhxHttpHandler = std::function<PhxHttpAnswer(const PhxHttpRequest&)>;

class PhxServer {
 public:
  PhxServer();
  ~PhxServer();
  PhxServer(const PhxServer&) = delete;
  PhxServer& operator=(const PhxServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path; the client maps it to ws:// and appends "/websocket".
  std::string Address(const std::string& path = "/agent") const;

  // The script of every later connection, or of the connection with this index (0 for the first).
  void SetScript(const PhxScript& script);
  void SetScriptFor(int index, const PhxScript& script);

  // Serves requests without a WebSocket upgrade with the handler, one request per connection. Set it before
  // the first client connects; from then on connection indices count only the WebSocket requests.
  void SetHttpHandler(PhxHttpHandler handler);

  // The index-th TCP connection (0-based), whether it was upgraded or not.
  std::shared_ptr<PhxConnection> WaitConnection(int index,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int ConnectionCount();
  // The accept times of all connections so far.
  std::vector<PhxClock::time_point> AcceptTimes();

 private:
  void AcceptLoop();
  // With an HTTP handler: looks at the request without taking it, then serves it as a channel connection
  // or as plain HTTP.
  void Sniff(int fd);
  void ServeHttp(int fd, const PhxHttpHandler& handler);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  PhxScript script_;
  std::map<int, PhxScript> scripts_for_;
  std::vector<std::shared_ptr<PhxConnection>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  PhxHttpHandler http_;
  bool stopping_ = false;
  std::vector<int> http_fds_;  // connections not (yet) handed to a PhxConnection
};

}  // namespace orvidel::testing
