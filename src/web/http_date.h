#pragma once

#include <string>

namespace orvidel::web {

// The current time in the form of HTTP's Date header ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string HttpDate();
// The same for a time in seconds since the epoch.
std::string HttpDate(long long unixSeconds);

}  // namespace orvidel::web
