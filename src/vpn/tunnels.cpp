/*
 * Each of the three tunnel actions fails at once with the same message, which NothingToDo builds.
 */
#include "vpn/tunnels.h"

namespace orvidel::vpn {

namespace {
constexpr const char* kOsName = "linux";

base::Error NothingToDo() {
  return base::Error(std::string("nothing to do for ") + kOsName);
}
}  // namespace

base::Error MakeTunnels() {
  return NothingToDo();
}
base::Error MakeTunnel(const std::string& /*type*/) {
  return NothingToDo();
}
base::Error RemoveTunnels() {
  return NothingToDo();
}

}  // namespace orvidel::vpn
