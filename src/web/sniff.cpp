/*
 * Guesses media types for answers that name none. DetectContentType looks at no more than the
 * first 512 bytes. It checks HTML tags (case-insensitive, after leading white space), then fixed
 * image signatures on the untrimmed bytes, then plain UTF-8 text. TypeByExtension maps a file's
 * final extension through a fixed table.
 */
#include "web/sniff.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "base/utf8.h"

namespace orvidel::web {

std::string DetectContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  std::string_view trimmed = head;
  while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t' || trimmed.front() == '\n' ||
                              trimmed.front() == '\r' || trimmed.front() == '\f')) {
    trimmed.remove_prefix(1);
  }
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<div", "<p", "<a", "<pre"}) {
    // A tag must be followed by a space or '>'. "<pre>" fails "<p" because 'r' follows, then
    // matches "<pre"; "<abbr>" matches nothing.
    if (base::EqualIgnoreCase(trimmed.substr(0, tag.size()), tag) && trimmed.size() > tag.size() &&
        (trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  // The signatures are tested on head, not trimmed, so leading white space rules out an image
  // type.
  if (head.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (head.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a") return "image/gif";
  if (head.substr(0, 4) == std::string_view("\x00\x00\x01\x00", 4)) return "image/x-icon";
  // Apart from tab, newline, carriage return, form feed and ESC, any byte below 0x20 and 0x7F
  // makes the body non-text.
  bool text = std::none_of(head.begin(), head.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != 0x1b) || u == 0x7f;
  });
  // A multi-byte character cut at byte 512 is still text.
  std::string_view check = head;
  while (!check.empty() && (static_cast<unsigned char>(check.back()) & 0xC0) == 0x80) check.remove_suffix(1);
  // After the continuation bytes are dropped, one lead byte goes too. For a 3-byte character cut
  // after two bytes, the loop drops one byte and this line drops the lead.
  if (!check.empty() && static_cast<unsigned char>(check.back()) >= 0xC0) check.remove_suffix(1);
  if (text && base::ValidUTF8(check)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string TypeByExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // A dot before the last slash is not an extension: "a.d/file" gives "".
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return "";
  // The extension keeps its dot and is lowercased, so "x.PNG" gives image/png.
  std::string ext = base::Lower(name.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".map", "application/json"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

}  // namespace orvidel::web
