#pragma once

#include <boost/url/url_view.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace orvidel::net {

// The address with its password masked (base/text.h); the settings print it too.
using base::RedactURL;

// The value of a Basic authorization header for the given (already decoded) user and password.
std::string BasicAuthorization(std::string_view user, std::string_view password);

// Form encoding of one query key or value: unreserved characters stay, a blank becomes "+", every other
// byte is percent-escaped.
std::string QueryEscape(std::string_view s);

// The URL parser ends a port at its first non-digit and reads the rest as a path, so "h:80x" parses as port
// 80 with the path "x". Such an address holds a mistyped port, not one to guess at: this gives the port as
// it was typed ("80x"), or nothing when the port is sound.
std::optional<std::string> MistypedPort(boost::urls::url_view u);

// Standard base64 with padding.
std::string Base64(std::string_view data);

}  // namespace orvidel::net
