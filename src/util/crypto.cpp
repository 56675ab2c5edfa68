/*
 * Gives random bytes from OpenSSL's RAND_bytes and alphanumeric strings derived from them.
 * RandString maps each byte from RandBytes onto a 62-character alphabet.
 */
#include "util/crypto.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "base/panic.h"

namespace orvidel::util {

namespace {
constexpr const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// sizeof counts the terminating NUL. Subtracting it gives 62, so the NUL is never picked.
constexpr std::size_t kAlphabetSize = sizeof(kAlphabet) - 1;
}  // namespace

std::string RandBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int; feed large requests in pieces.
    std::size_t piece =
        n - done > static_cast<std::size_t>(INT_MAX) ? static_cast<std::size_t>(INT_MAX) : n - done;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(piece)) != 1) {
      // The error queue can be empty, and a code of 0 then selects the fixed text.
      unsigned long code = ERR_get_error();
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      base::Abort(std::string("crypto/rand: ") + (code ? buf : "random source failed"));
    }
    done += piece;
  }
  return out;
}

std::string RandString(std::size_t n) {
  std::string bytes = RandBytes(n);
  // For example, byte 200 gives 200 % 62 = 14, which is 'o'.
  for (char& c : bytes) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabetSize];
  return bytes;
}

}  // namespace orvidel::util
