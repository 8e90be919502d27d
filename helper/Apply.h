#pragma once

#include "helper/HelperPaths.h"
#include "helper/State.h"

namespace kestrune::helper {

// Makes the system match `wanted`, given that `old` was applied before: every wanted address goes onto the
// loopback interface, every address only `old` names comes off it, the hosts block is rewritten, resolver
// caches are flushed where a cache runs, and the state file records `wanted`. Tool failures are ignored;
// a hosts-file failure throws Failure before the caches and the state file are touched.
void applyMapping(const HelperPaths& paths, const Mapping& wanted, const Mapping& old);

}  // namespace kestrune::helper
