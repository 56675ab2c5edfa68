#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvidel::net {

// A media type or disposition with its parameters: the type and the parameter names in lower case, the
// values decoded (quoted strings unescaped, RFC 2231 continuations joined and percent-encoded values in
// UTF-8 or US-ASCII decoded; "name*" wins over "name").
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

// Parses a Content-Type or Content-Disposition value: RFC 2045 syntax with RFC 2231 parameters. A
// parameter repeated with a different value, a malformed parameter and a malformed type are failures.
base::Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace orvidel::net
