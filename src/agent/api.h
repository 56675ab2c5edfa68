#pragma once

#include <boost/url/url.hpp>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/dialer_fwd.h"
#include "net/url.h"

// The agent's request-and-answer side towards the server: the server address, the endpoints derived from
// it, and the token request. Nothing here keeps state or touches the store or the settings.
namespace orvidel::agent {

// The server address as a URL. An address without a scheme gains "https" when its port is exactly "443",
// else "http"; nothing else is checked (no host is required).
base::Result<boost::urls::url> ParseServerUrl(std::string_view serverUrl);

// The server address with only its path replaced; scheme, user information, host, port and query stay.
base::Result<boost::urls::url> apiTokenUrl(std::string_view serverUrl);
base::Result<boost::urls::url> apiVerifyUrl(std::string_view serverUrl);
base::Result<boost::urls::url> apiSocketUrl(std::string_view serverUrl);

// How one request of the token API is made.
struct RequestOptions {
  // The whole exchange: connection, redirects and the answer.
  std::chrono::milliseconds timeout{30000};
  // Empty: proxies from the environment.
  net::ProxyFunc proxy;
};

// One token request with the given body; a time-out reads "timeout".
base::Result<std::string> fetchAgentToken(const std::string& serverUrl,
                                          const std::map<std::string, std::string>& body,
                                          const RequestOptions& opts = {});

// Asks the server for an agent token: with the security code first, then with the site token and the
// computer name while there is still no token. A success with the security code returns at once, even with
// an empty token. Only the network is touched.
base::Result<std::string> GetAgentToken(const std::string& serverUrl, const std::string& secCode,
                                        const std::string& siteToken, const std::string& computerName,
                                        const RequestOptions& opts = {});

using net::QueryEscape;

}  // namespace orvidel::agent
