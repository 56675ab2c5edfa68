/*
 * Serves the first-time setup page. Each request starts from a form pre-filled from the configured
 * ServerUrl. A POST is parsed and checked, and a valid form goes through testAndApplySetupForm,
 * whose name resolution and token request are both bounded by the request's write deadline through
 * answerBy. Only a fully applied form wakes the agent's token check. The page is then rendered
 * with the code cleared.
 */
#include "web/setup.h"

#include <algorithm>

#include "base/panic.h"
#include "base/text.h"
#include "base/utf8.h"
#include "config/config.h"
#include "net/dialer.h"
#include "net/url.h"

namespace orvidel::web {

namespace {

// Uses find rather than operator[] because the form is const, so looking up a field never adds a
// key; a field with no messages gets the shared empty list.
const std::vector<std::string>& fieldErrors(const SetupForm& form, const std::string& field) {
  static const std::vector<std::string> none;
  auto it = form.FieldErrors.find(field);
  return it == form.FieldErrors.end() ? none : it->second;
}

// The point the apply step's waits must end by, so that the answer still goes out before the deadline.
std::chrono::steady_clock::time_point answerBy(std::chrono::steady_clock::time_point writeDeadline) {
  // No write deadline: max is passed on unchanged rather than reduced, and setupTokenTimeout
  // compares against max to recognise it. Otherwise a deadline at now+10 s gives now+8 s.
  if (writeDeadline == std::chrono::steady_clock::time_point::max()) return writeDeadline;
  return writeDeadline - kSetupAnswerMargin;
}

}  // namespace

SetupForm NewSetupForm() {
  SetupForm form;
  std::string url = config::ServerUrl();
  if (url.rfind("http://", 0) == 0) {
    form.ServerUrlProtocol = "http";
    form.ServerUrlHost = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    form.ServerUrlHost = url.substr(8);
  } else {
    form.ServerUrlHost = url;
  }
  return form;
}

void SetupForm::Parse(Request& r) {
  const auto& values = r.PostForm();
  if (!values.ok()) base::Abort("Error parsing form: " + values.error().message());
  auto field = [&](const char* name) {
    auto it = values->find(name);
    // Only the first value of a repeated field is used; an absent field or one with no values
    // reads as "".
    return it == values->end() || it->second.empty() ? std::string() : it->second.front();
  };
  ServerUrlProtocol = field("ServerUrlProtocol");
  ServerUrlHost = field("ServerUrlHost");
  SecCode = field("SecCode");

  // The comparison is case-sensitive, so "HTTPS" is rejected.
  if (ServerUrlProtocol != "http" && ServerUrlProtocol != "https") {
    AddFieldError("ServerUrlProtocol", "Invalid protocol");
  }
  if (ServerUrlHost.empty()) {
    AddFieldError("ServerUrlHost", "Host cannot be empty");
  } else if (!base::ValidUTF8(ServerUrlHost)) {
    // The address goes into the configuration file, which must stay readable.
    AddFieldError("ServerUrlHost", "Host must be valid UTF-8 text");
  }
  // The else-if chain keeps at most one message for this field. A 6-byte code passes even if it is
  // only three 2-byte characters; 32 bytes pass and 33 fail.
  if (SecCode.empty()) {
    AddFieldError("SecCode", "Security code cannot be empty");
  } else if (SecCode.size() < 6) {
    AddFieldError("SecCode", "Security code must at least 6 characters");
  } else if (SecCode.size() > 32) {
    AddFieldError("SecCode", "Security code must be less than 32 characters");
  }
}

void SetupForm::AddFormError(const std::string& text) {
  FormErrors.push_back(text);
}

void SetupForm::AddFieldError(const std::string& field, const std::string& text) {
  FieldErrors[field].push_back(text);
}

// Valid only when there are no form messages and every field's list is empty.
bool SetupForm::IsValid() const {
  if (!FormErrors.empty()) return false;
  return std::all_of(FieldErrors.begin(), FieldErrors.end(), [](const auto& f) { return f.second.empty(); });
}

std::string SetupForm::ServerUrl() const {
  return ServerUrlProtocol + "://" + ServerUrlHost;
}

// The run-time value is set before saving, so the save writes it. The start value is reset only
// after a successful save, so a failed save leaves ServerUrl marked as changed.
base::Error SetupForm::SaveConfig() const {
  config::SetServerUrl(ServerUrl());
  if (base::Result<std::string> saved = config::SaveConfig(); !saved.ok()) return saved.error();
  config::ResetInitialValue("ServerUrl");
  return {};
}

// With a deadline at now+10 s, by is now+8 s and the limit is 8000 ms. With now+1 s, by is now−1 s
// and the limit is clamped up to 1 ms. With now+60 s, the limit is clamped down to 30000 ms.
std::chrono::milliseconds setupTokenTimeout(std::chrono::steady_clock::time_point writeDeadline,
                                            std::chrono::steady_clock::time_point now) {
  auto by = answerBy(writeDeadline);
  if (by == std::chrono::steady_clock::time_point::max()) return kSetupTokenTimeout;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - now);
  return std::clamp(left, std::chrono::milliseconds(1), kSetupTokenTimeout);
}

base::Error testAndApplySetupForm(const Server::Context& ctx, const SetupForm& form,
                                  std::chrono::steady_clock::time_point writeDeadline) {
  const std::string address = form.ServerUrl();
  auto url = ctx.agent->ParseServerUrl(address);
  if (!url.ok()) {
    ctx.logger.Print("[web] URL parsing error: " + url.error().message());
    return base::Error("could not parse URL: " + url.error().message());
  }
  ctx.logger.Print("[web] Attempting to fetch AgentToken from " + net::RedactURL(address));

  // The name alone: no port, no brackets around an IPv6 address; an address resolves to itself.
  auto found = net::Resolve(std::string(url->host_address()), 0, answerBy(writeDeadline));
  if (!found.ok()) {
    ctx.logger.Print("[web] DNS resolution error: " + found.error().message());
    return base::Error("could not resolve " + form.ServerUrlHost + ": " + found.error().message());
  }
  // Duplicates are dropped in first-seen order, so each resolved address is logged once.
  std::vector<std::string> addresses;
  for (const auto& ep : *found) {
    std::string a = ep.address().to_string();
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  }
  ctx.logger.Print("[web] DNS resolution successful: " + base::FormatList(addresses));

  // Setup uses only the security code, so the site token and computer name are empty. The limit is
  // computed just before the call, so time already spent resolving counts against it.
  auto token = ctx.agent->GetAgentToken(address, form.SecCode, "", "",
                                        setupTokenTimeout(writeDeadline, std::chrono::steady_clock::now()));
  if (!token.ok()) {
    ctx.logger.Print("[web] GetAgentToken error: " + token.error().message());
    return base::Error("could not connect to " + std::string(url->buffer()) + ": " + token.error().message());
  }
  // The store write comes first, so if it fails, State and the settings stay untouched.
  if (base::Error err = ctx.store->SetAgentToken(*token)) {
    ctx.logger.Print("[web] Could not store new AgentToken " + err.message());
    return base::Error("could not store new AgentToken: " + err.message());
  }
  // Kept in memory only, until the next reload or restart; it takes precedence over the setting SecCode.
  ctx.state->SetSecCode(form.SecCode);
  return form.SaveConfig();
}

// Fields with no messages show no invalid mark, so a GET renders a clean form.
View setupView(const SetupForm& form, bool connecting) {
  const auto& protocolErrors = fieldErrors(form, "ServerUrlProtocol");
  const auto& hostErrors = fieldErrors(form, "ServerUrlHost");
  const auto& codeErrors = fieldErrors(form, "SecCode");
  View f;
  f.Flag("Http", form.ServerUrlProtocol == "http");
  f.Flag("Https", form.ServerUrlProtocol == "https");
  // Parse can keep invalid UTF-8 in the host for re-display, so it is converted before it reaches
  // the page.
  f.Set("Host", base::ToValidUTF8(form.ServerUrlHost));
  f.Set("FormErrors", TextItems(form.FormErrors));
  f.Set("ProtocolClass", protocolErrors.empty() ? "" : " is-invalid");
  f.Set("HostClass", hostErrors.empty() ? "" : " is-invalid");
  f.Set("CodeClass", codeErrors.empty() ? "" : " is-invalid");
  f.Set("ProtocolErrors", TextItems(protocolErrors));
  f.Set("HostErrors", TextItems(hostErrors));
  f.Set("CodeErrors", TextItems(codeErrors));
  // A field's help text is hidden while that field shows errors.
  f.Flag("UrlHelp", protocolErrors.empty() && hostErrors.empty());
  f.Flag("CodeHelp", codeErrors.empty());
  View v;
  v.Flag("Connecting", connecting);
  v.Set("Form", f);
  return v;
}

Handler Server::setup() const {
  StandalonePage page(ctx_->pages, "setup");
  return [ctx = ctx_, page](ResponseWriter& w, Request& r) {
    SetupForm form = NewSetupForm();
    bool connecting = false;
    // Any method other than POST just shows the pre-filled form.
    if (r.method == "POST") {
      form.Parse(r);
      if (form.IsValid()) {
        if (base::Error err = testAndApplySetupForm(*ctx, form, r.writeDeadline)) {
          form.AddFormError(err.message());
        } else {
          // Reached only when every apply step worked; it sets the page's Connecting flag.
          ctx->agent->CheckConnection();
          connecting = true;
        }
      }
    }
    ctx->logger.Print("[web] Rendering setup form");
    form.SecCode.clear();  // never carried back to the browser
    page.Render(w, r, setupView(form, connecting));
  };
}

}  // namespace orvidel::web
