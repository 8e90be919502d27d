#pragma once

#include "helper/HelperPaths.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::helper {

// Any thread, not shared. Which host names a tunnel may claim: only names below a suffix the administrator
// allows. A user decides which server the app signs in to and so which names it asks for; without this, any
// user could point a public name (a vendor's update host, a bank) at a listener of her own for everybody.
struct NamePolicy {
    std::vector<std::string> suffixes;  // lower-case, without the leading dot ("local", "home.arpa")

    // Private-use suffixes: names below them are never public.
    static NamePolicy defaults();
};

// The policy of `paths.configFile()`: {"allowedSuffixes":[".local",…]} (the dot is optional). A missing file
// means the defaults. A file that is not a regular file owned by root and writable by root alone, or that
// is malformed, is ignored in favour of the defaults, with a line on standard error (the journal's, under
// systemd). Never throws.
NamePolicy loadNamePolicy(const HelperPaths& paths);

// Why `host` may not be mapped, as the German text of the refusal, or nothing when it may. Refused: a name of
// one label (wpad, localhost), a name below no allowed suffix, and a name that `mappedElsewhere` (the
// lower-cased names the hosts file maps outside the helper's block) already holds.
std::optional<std::string> nameRefusal(std::string_view host, const NamePolicy& policy,
                                       const std::set<std::string>& mappedElsewhere);

}  // namespace kestrune::helper
