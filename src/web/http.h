#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "web/connection_budget.h"

// The console's view of one HTTP exchange: the request as the handlers see it, the response writer they
// write to, and the handler and layer types of the router.
namespace orvidel::web {

using Fields = boost::beast::http::fields;

// The longest field value that Fields can hold: Beast's container throws std::length_error for a name or a
// value of more (65,534 bytes and up), in a request being read as in an answer being made.
inline constexpr std::size_t kMaxFieldValue = 65533;

// Form values by name, in the order sent.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Markup that is inserted into a page without escaping. Only the forgery protection makes it (its hidden
// field); page data built from anything else is always text, so nothing else can reach a page unescaped.
class TrustedHtml {
 public:
  TrustedHtml() = default;
  const std::string& html() const { return html_; }

 private:
  friend class Csrf;
  explicit TrustedHtml(std::string html) : html_(std::move(html)) {}
  std::string html_;
};

// One request, owned by the connection's task for the time of the exchange.
struct Request {
  std::string method;
  std::string target;    // as sent
  std::string path;      // decoded
  std::string rawQuery;  // as sent, without the "?"
  int version = 11;      // 10 or 11
  Fields header;
  std::string body;
  std::string remoteAddr;    // "host:port", an IPv6 host in brackets
  bool viaLoopback = false;  // the listener is bound to a loopback address
  // When the answer must have been written (the write limit from the end of the header): a handler that
  // waits for others (the setup page's token request) keeps within it.
  std::chrono::steady_clock::time_point writeDeadline = std::chrono::steady_clock::time_point::max();

  // Set by the forgery protection for the handlers behind it.
  std::string csrfToken;
  TrustedHtml csrfField;

  // The first value of a header; empty when absent.
  std::string Header(std::string_view name) const;
  // The form values of the body (URL-encoded or multipart text fields), parsed once and shared by every
  // reader. A body of another type gives no values; a malformed one a failure.
  const base::Result<FormValues>& PostForm();
  // The first value of a body field; empty when absent or when the body does not parse.
  std::string PostFormValue(const std::string& name);

 private:
  std::optional<base::Result<FormValues>> form_;
};

// A connection handed over by the server: the descriptor (its owner now closes it; it stays close-on-exec
// and carries no time limit of the server's), the bytes the server had already read past the request, and
// the connection's place under the console's cap, which its owner holds until the descriptor is closed.
class TakenOver {
 public:
  TakenOver() = default;
  TakenOver(int fd, std::string buffered, ConnectionBudget::Slot slot = {})
      : fd_(fd), buffered_(std::move(buffered)), slot_(std::move(slot)) {}
  TakenOver(TakenOver&& o) noexcept
      : fd_(o.fd_), buffered_(std::move(o.buffered_)), slot_(std::move(o.slot_)) {
    o.fd_ = -1;
  }
  TakenOver& operator=(TakenOver&& o) noexcept;
  TakenOver(const TakenOver&) = delete;
  TakenOver& operator=(const TakenOver&) = delete;
  ~TakenOver();

  int fd() const { return fd_; }
  // Gives up ownership of the descriptor.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  const std::string& buffered() const { return buffered_; }
  // Hands the place over to whoever now closes the descriptor.
  ConnectionBudget::Slot TakeSlot() { return std::move(slot_); }

 private:
  int fd_ = -1;
  std::string buffered_;
  ConnectionBudget::Slot slot_;  // given back after the descriptor is closed
};

// Where a handler writes its answer. The status and the header fields are fixed by the first Write or
// WriteHeader; later changes of either do not reach the wire. Used only by the request's own task.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Fields& Header() = 0;
  // Appends body bytes and returns how many were taken (none once the connection has been taken over).
  virtual std::size_t Write(std::string_view data) = 0;
  virtual void WriteHeader(int code) = 0;
  // Takes the connection over: the server then neither answers nor closes it, and no longer waits for it.
  // Nothing when the connection cannot be taken over (already taken, or a writer without a connection).
  virtual std::optional<TakenOver> Hijack() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
// A layer takes the next handler and returns one that wraps it.
using Layer = std::function<Handler(Handler)>;

// The reason phrase of a status code ("Not Found").
std::string StatusText(int code);

// A plain-text answer: "text/plain; charset=utf-8", "X-Content-Type-Options: nosniff", the code and the
// text followed by a line break.
void Error(ResponseWriter& w, std::string_view text, int code);
// "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to the location (already encoded), with the short HTML body of a standard server for GET and
// HEAD. A location longer than a field can hold (a long request path or query sent back) is answered
// 414 "URI Too Long" instead.
void Redirect(ResponseWriter& w, Request& r, const std::string& location, int code);
// The 414 answer of Redirect, when the location is too long for a field; whether it was given.
bool TooLongForLocation(ResponseWriter& w, std::string_view location);

// Escapes & < > " ' for HTML text and attributes.
std::string HtmlEscape(std::string_view s);

}  // namespace orvidel::web
