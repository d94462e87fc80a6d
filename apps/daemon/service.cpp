#include "apps/daemon/service.hpp"

namespace velquin::daemon {

Result<void> run_service(StartupContext context) {
  (void)context;
  return fail("service mode is not available in this build");
}

}  // namespace velquin::daemon
