#pragma once

#include <string>
#include <string_view>

namespace orvidel::net {

// The address with the password of its user information replaced by "xxxxx" (user:xxxxx@host), so that
// an address can be logged or shown without its secret. Text that is no URL is handled the same way as
// far as it looks like one; anything without user information comes back unchanged.
std::string RedactURL(std::string_view url);

// The value of a Basic authorization header for the given (already decoded) user and password.
std::string BasicAuthorization(std::string_view user, std::string_view password);

// Standard base64 with padding.
std::string Base64(std::string_view data);

}  // namespace orvidel::net
