#include "nodehost/demo/demo_snapshot.h"

#include "nodehost/demo/demo_cast.h"
#include "nodehost/session/node_claim.h"

int place_demo_snapshot(const DemoSystem& demo) {
  for (const SimulatedCallerSetup& setup : demo.crowd) {
    SimulatedCaller caller(setup);
    caller.log_on();
  }
  if (demo.crowd.empty()) return 0;
  const HostData& system = demo.crowd.front().host;
  NodeClaim claim;
  const int node = claim_node(system.system_path, system.config.node_count, 0, demo.caller_name, kDemoSysop.location, claim);
  return node > 0 ? node : 0;
}
