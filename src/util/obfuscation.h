#pragma once

#include <string>
#include <string_view>

namespace orvidel::util {

// The display form of an agent or site token. A value of three non-empty dot-free parts joined by dots,
// whose third part has at least 32 characters, shows its first two parts and the first six bytes of the
// third, then "..."; any other non-empty value shows as "*****"; empty stays empty.
std::string ObfuscatePhoenixToken(std::string_view token);

// The display form of a security code: empty stays empty, fewer than six bytes give "******", anything
// longer its first byte and "*****".
std::string ObfuscateSecCode(std::string_view code);

}  // namespace orvidel::util
