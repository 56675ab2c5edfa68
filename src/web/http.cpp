/*
 * Implements the request helpers and plain answers of http.h. Request caches its parsed form in
 * form_, so the body is parsed at most once. TakenOver closes a descriptor it still owns. Error,
 * NotFound and Redirect write small fixed-format answers through any ResponseWriter.
 */
#include "web/http.h"

#include <unistd.h>

#include <boost/beast/http/status.hpp>

#include "web/form.h"

namespace orvidel::web {

std::string Request::Header(std::string_view name) const {
  auto it = header.find(name);
  return it == header.end() ? std::string() : std::string(it->value());
}

// Only POST, PUT and PATCH bodies are parsed; the outcome, failure included, is kept in form_ for
// every later call.
const base::Result<FormValues>& Request::PostForm() {
  if (!form_) {
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      form_ = ParseFormBody(Header("Content-Type"), body);
    } else {
      form_ = FormValues{};
    }
  }
  return *form_;
}

std::string Request::PostFormValue(const std::string& name) {
  const auto& f = PostForm();
  if (!f.ok()) return "";
  auto it = f->find(name);
  if (it == f->end() || it->second.empty()) return "";
  return it->second.front();
}

TakenOver& TakenOver::operator=(TakenOver&& o) noexcept {
  if (this != &o) {
    // The descriptor it owned is closed before its slot is dropped, so the place is given back
    // only after the close. The source is left with -1, so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    slot_.reset();
    fd_ = o.fd_;
    buffered_ = std::move(o.buffered_);
    slot_ = std::move(o.slot_);
    o.fd_ = -1;
  }
  return *this;
}

TakenOver::~TakenOver() {
  if (fd_ >= 0) ::close(fd_);
}

std::string StatusText(int code) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  return std::string(s);
}

void Error(ResponseWriter& w, std::string_view text, int code) {
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(text);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) {
  Error(w, "404 page not found", 404);
}

bool TooLongForLocation(ResponseWriter& w, std::string_view location) {
  // A location of 65,533 bytes still fits; one of 65,534 gets the 414 answer.
  if (location.size() <= kMaxFieldValue) return false;
  Error(w, StatusText(414), 414);
  return true;
}

void Redirect(ResponseWriter& w, Request& r, const std::string& location, int code) {
  if (TooLongForLocation(w, location)) return;
  w.Header().set("Location", location);
  // Only GET and HEAD get the HTML link body; other methods get just the Location.
  bool body = r.method == "GET" || r.method == "HEAD";
  if (body) w.Header().set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(code);
  if (body) w.Write("<a href=\"" + HtmlEscape(location) + "\">" + StatusText(code) + "</a>.\n\n");
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace orvidel::web
