/*
 * Parses version text into three numbers plus pre-release and build strings, and prints it back in
 * full three-number form. Two versions are ordered by their numbers first, and by the pre-release
 * parts only when those tie. Build metadata is parsed and printed but never compared.
 */
#include "base/semver.h"

#include <vector>

#include "base/text.h"

namespace orvidel::base {

namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-].
bool ValidIdents(std::string_view s) {
  if (s.empty()) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      if (i == start) return false;
      start = i + 1;
    } else if (!IsIdentChar(s[i])) {
      return false;
    }
  }
  return true;
}

bool ParseNumber(std::string_view s, uint64_t& out) {
  if (!IsDigits(s)) return false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects a digit string whose value would pass the largest uint64_t before the multiply and
    // add, so an overflowing segment is invalid rather than wrapped.
    if (n > (~uint64_t(0) - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

int CompareNumbers(uint64_t a, uint64_t b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release outranks any pre-release
  if (b.empty()) return -1;
  auto as = Split(a, '.'), bs = Split(b, '.');
  for (std::size_t i = 0; i < as.size() && i < bs.size(); ++i) {
    bool an = IsDigits(as[i]), bn = IsDigits(bs[i]);
    int c;
    if (an && bn) {
      // Numeric identifiers compare as numbers; longer digit strings without leading zeros are larger.
      std::string_view x = as[i], y = bs[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // With zeros stripped, "10" outranks "9" by length, while "12" and "19" fall to a text
      // comparison.
      c = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
    } else if (an) {
      // A numeric identifier ranks below an alphanumeric one, so "1" comes before "alpha".
      c = -1;
    } else if (bn) {
      c = 1;
    } else {
      c = as[i].compare(bs[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (as.size() == bs.size()) return 0;
  // When all shared identifiers tie, the longer list wins: "alpha.1" outranks "alpha".
  return as.size() < bs.size() ? -1 : 1;
}

}  // namespace

Result<SemVer> SemVer::Parse(std::string_view text) {
  const Error invalid("Invalid Semantic Version");
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v') s.remove_prefix(1);
  std::string_view meta, pre;
  // Build metadata is cut off before the pre-release is looked for, so a dash inside it, as in
  // "1.0+b-2", stays part of the metadata.
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    meta = s.substr(plus + 1);
    s = s.substr(0, plus);
    if (!ValidIdents(meta)) return invalid;
  }
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (!ValidIdents(pre)) return invalid;
    for (std::string_view id : Split(pre, '.')) {
      if (IsDigits(id) && id.size() > 1 && id[0] == '0') return Error("Version segment starts with 0");
    }
  }
  auto parts = Split(s, '.');
  // Up to three numeric parts are accepted and missing ones stay 0, so "v2" parses as 2.0.0.
  // Leading zeros in these parts pass ParseNumber.
  if (parts.empty() || parts.size() > 3) return invalid;
  uint64_t nums[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!ParseNumber(parts[i], nums[i])) return invalid;
  }
  SemVer v;
  v.major_ = nums[0];
  v.minor_ = nums[1];
  v.patch_ = nums[2];
  v.pre_ = std::string(pre);
  v.meta_ = std::string(meta);
  return v;
}

std::string SemVer::String() const {
  std::string s = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  if (!pre_.empty()) s += "-" + pre_;
  if (!meta_.empty()) s += "+" + meta_;
  return s;
}

int SemVer::Compare(const SemVer& o) const {
  if (int c = CompareNumbers(major_, o.major_)) return c;
  if (int c = CompareNumbers(minor_, o.minor_)) return c;
  if (int c = CompareNumbers(patch_, o.patch_)) return c;
  return ComparePrerelease(pre_, o.pre_);
}

}  // namespace orvidel::base
