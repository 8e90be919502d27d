#pragma once

#include "helper/HelperPaths.h"

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace kestrune::helper {

inline constexpr std::string_view kBeginMarker = "# >>> Kestrune-Tunnel (automatisch, nicht bearbeiten)";
inline constexpr std::string_view kEndMarker = "# <<< Kestrune-Tunnel";

// The hosts text with the managed block replaced by one for `map` (no block for an empty map). Lines outside
// the block stay as they are, apart from trailing blank lines. `text` must be valid UTF-8.
std::string rewriteHostsText(std::string_view text, const std::map<std::string, std::string>& map);

// Every name the hosts text maps outside the managed block, lower-cased (comments ignored).
std::set<std::string> namesOutsideBlock(std::string_view text);

// Rewrites the managed block of the hosts file below paths.root. Throws Failure, leaving the file as it was,
// when it cannot be read, is not UTF-8, or cannot be written or replaced. The file is replaced through a
// synced temporary file, so it is always either the old or the new complete text; where the hosts file is
// a mount point of its own (containers bind it) and cannot be renamed over, it is rewritten in place.
void writeHostsBlock(const HelperPaths& paths, const std::map<std::string, std::string>& map);

}  // namespace kestrune::helper
