#include "logoff_notice/logoff_notice.h"

#include "common/departure.h"
#include "host/host_binding.h"

namespace logoff_notice {

int main(int /*argc*/, char** /*argv*/) {
  const HostData& data = host_data();
  const UserRecord& caller = data.current_user;
  // The sysop may stay out of sight: their own logoff goes unannounced.
  if (data.config.hide_sysop != 0 && host().names_equal(caller.name, data.config.sysop_name) == 0) return 0;

  announce_departure(departure_announcement(caller, data.node_number));
  return 0;
}

}  // namespace logoff_notice
