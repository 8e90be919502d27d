#pragma once

#include "helper/HelperPaths.h"

#include <sys/types.h>

namespace kestrune::helper {

// True when `uid` has a session that is logged in (logind's user state "active" or "online"), or when the
// system runs no logind (no seats folder under /run/systemd), where there is nothing to ask. A process left
// behind after its user logged out, or started without any login (a timer, a service), gets false.
bool hasLoginSession(const HelperPaths& paths, uid_t uid);

}  // namespace kestrune::helper
