// The hooks of config/testing.h. They live apart from the settings themselves so that the program, which
// never calls them, never links them either: only the tests refer to this member of the library.

#include "config/testing.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "config/internal.h"

namespace orvidel::config::testing {

void Restart(const Inputs& in) {
  {
    std::unique_lock lk(internal::Mu());
    internal::Vars() = internal::MakeVars();
  }
  internal::ResetCommandLine();
  internal::ResetPaths();
  internal::Hooks h;
  h.args = in.args;
  auto env = in.env;
  h.getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  uid_t euid = in.euid;
  h.euid = [euid] { return euid; };
  auto host = in.hostname;
  h.hostname = [host] { return host; };
  h.exit = in.exit;
  internal::StartProcess(std::move(h), {in.debug, in.static_files, in.version});
}

std::function<void(int)> ThrowingExit() {
  return [](int code) { throw ExitCalled{code}; };
}

}  // namespace orvidel::config::testing
