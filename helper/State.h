#pragma once

#include "helper/HelperPaths.h"

#include <map>
#include <string>

namespace kestrune::helper {

using Mapping = std::map<std::string, std::string>;

// The map of the last successful apply; an absent, unreadable or malformed file gives the empty map, and
// entries that fail isValidEntry are dropped.
Mapping loadState(const HelperPaths& paths);

// Records `map` (JSON object of strings) through a synced temporary file. Failures are ignored: the next
// apply then works from the older state.
void saveState(const HelperPaths& paths, const Mapping& map);

}  // namespace kestrune::helper
