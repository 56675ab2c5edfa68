#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "web/http.h"
#include "web/render.h"
#include "web/server.h"

// First-time setup at "/setup": the operator gives the server's address and the security code handed out
// for this computer; the page tries the server for real (address, name resolution, a token request) and
// only when all of that works stores the token, keeps the code in State, saves the address and wakes the
// agent's token check.
//
// Each request runs the whole apply step on its own task, synchronously; two submissions at once are not
// serialised, and the later writes win in the store, State and the settings.
namespace orvidel::web {

// One request's setup form.
struct SetupForm {
  std::string ServerUrlProtocol = "https";  // "http" or "https"; anything else stays for re-display
  std::string ServerUrlHost;                // host, optional port and path, as typed
  std::string SecCode;                      // as posted; cleared before the page is shown
  std::vector<std::string> FormErrors;      // about the whole form, in order
  // Per field: the keys are the field names "ServerUrlProtocol", "ServerUrlHost" and "SecCode".
  std::map<std::string, std::vector<std::string>> FieldErrors;

  // Reads the three fields from the body (a missing one is empty) and checks them, at most one message a
  // field; code lengths count bytes. A body that does not parse aborts with "Error parsing form: %s".
  void Parse(Request& r);
  void AddFormError(const std::string& text);
  void AddFieldError(const std::string& field, const std::string& text);
  bool IsValid() const;
  // The server address as typed (protocol "://" host).
  std::string ServerUrl() const;
  // Makes the address the run-time value of ServerUrl and saves the configuration file; after a save the
  // address counts as ServerUrl's start value, so the configuration page does not list it as changed. A
  // failed save is returned as it is, and the run-time value stays.
  base::Error SaveConfig() const;
};

// A form pre-filled from ServerUrl: "http://" (case-sensitive) gives protocol http and the rest as host,
// "https://" protocol https and the rest; any other value stays whole in the host with https. The code is
// never pre-filled.
SetupForm NewSetupForm();

// How much of the console's write limit the token request leaves for the answer itself.
inline constexpr std::chrono::milliseconds kSetupAnswerMargin{2000};
// The token request's own limit.
inline constexpr std::chrono::milliseconds kSetupTokenTimeout{30000};

// The token request's time limit for a request that must be answered by writeDeadline: the token API's
// 30 s, shortened so that the answer still arrives in time (at least 1 ms, which fails at once).
std::chrono::milliseconds setupTokenTimeout(std::chrono::steady_clock::time_point writeDeadline,
                                            std::chrono::steady_clock::time_point now);

// The apply step, each part only after the one before worked: parse the address, resolve its host, ask the
// server for a token with the code, store the token, keep the code in State, save the address. The first
// failure is returned with the page's text for it; the parts done before it stay done.
base::Error testAndApplySetupForm(const Server::Context& ctx, const SetupForm& form,
                                  std::chrono::steady_clock::time_point writeDeadline);

// The page's view model: "Connecting", the messages and what the fields show (the code never).
View setupView(const SetupForm& form, bool connecting);

}  // namespace orvidel::web
