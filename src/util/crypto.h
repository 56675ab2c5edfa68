#pragma once

#include <cstddef>
#include <string>

namespace orvidel::util {

// n bytes from the system's cryptographic random source. A source that cannot deliver aborts the program:
// a secret made from anything weaker would be worse than no secret.
std::string RandBytes(std::size_t n);

// n characters from a-z, A-Z and 0-9, each picked by one random byte modulo 62 (the small bias towards the
// first eight characters is accepted; a password made this way is compared, never decoded).
std::string RandString(std::size_t n);

}  // namespace orvidel::util
