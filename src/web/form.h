#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "web/http.h"

namespace orvidel::web {

// Decodes "a=1&b=x+y" (a blank as "+", bytes as %XX). A bad escape fails with
// `invalid URL escape "%zz"`; a ";" between pairs fails with "invalid semicolon separator in query".
base::Result<FormValues> ParseQuery(std::string_view text);

// The form values of a request body by its Content-Type: URL-encoded pairs, or the text fields of a
// multipart body (file parts are left out). Any other type gives no values. Bodies over 10 MiB never get
// here: the server refuses them.
base::Result<FormValues> ParseFormBody(std::string_view contentType, std::string_view body);

}  // namespace orvidel::web
