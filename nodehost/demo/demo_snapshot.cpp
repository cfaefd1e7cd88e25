#include "nodehost/demo/demo_snapshot.h"

#include <list>

#include "nodehost/demo/demo_cast.h"
#include "nodehost/nodes/node_claim.h"

int place_demo_snapshot(const DemoSystem& demo) {
  // Kept on until the demo caller has a node too: a caller already gone
  // would be swept away by that claim.
  std::list<SimulatedCaller> callers;
  for (const SimulatedCallerSetup& setup : demo.crowd) callers.emplace_back(setup).log_on();
  if (demo.crowd.empty()) return 0;
  const HostData& system = demo.crowd.front().host;
  NodeClaim claim;
  const ClaimResult claimed =
      claim_node(system.system_path, system.config.node_count, 0, demo.caller_name, kDemoSysop.location, claim);
  return claimed.outcome == ClaimOutcome::Taken ? claimed.node : 0;
}
