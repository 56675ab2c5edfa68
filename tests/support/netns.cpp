/*
 * Runs the test again under unshare -n, whose shell brings loopback up and then execs the command
 * that follows.
 */
#include "support/netns.h"

#include "support/rerun.h"

namespace orvidel::testing {

bool InOwnNetworkNamespace(std::chrono::seconds timeout) {
  return InChildRun("ORVIDEL_TEST_IN_NETNS", {},
                    {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""}, timeout);
}

}  // namespace orvidel::testing
