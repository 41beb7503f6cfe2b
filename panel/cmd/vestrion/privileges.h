// The one privilege the panel may be started with: CAP_NET_BIND_SERVICE, for its default
// address below 1024 (a service unit's AmbientCapabilities, scripts/dev-run's setpriv). It is
// needed only to bind; the panel lets it go once it listens, so that nothing it runs later,
// nor a fault in a handler, holds it.
#pragma once

#include "pkg/base/result.h"

namespace vestrion::panel {

// DropBindCapability removes CAP_NET_BIND_SERVICE from the process's ambient, inheritable,
// permitted and effective sets; a process without it is left as it is.
base::Result<void> DropBindCapability();

}  // namespace vestrion::panel
