#pragma once

#include "helper/NamePolicy.h"
#include "helper/State.h"

#include <sys/types.h>

#include <set>
#include <string>

namespace kestrune::helper {

// Any thread, not shared. What an apply of one user comes to: the whole new state, or the German refusal.
struct Plan {
    State state;
    std::string refusal;  // empty when `state` may be applied
};

// The state after `uid` asks for `map`: the caller's entries become `map`, every other user's stay as they
// are, and entries without an owner go. Refused (nothing changes) when a name of `map` breaks the name
// policy (see nameRefusal) or when another user holds its name (compared without case) or its address:
// names and addresses are exclusive to one user, so nobody can redirect another's host or listen on its
// address.
Plan planApply(const State& current, uid_t uid, const Mapping& map, const NamePolicy& policy,
               const std::set<std::string>& mappedElsewhere);

// The entries of a saved state that the helper brings back at start-up: those with an owner whose names the
// policy still allows. Entries without an owner (a state file of an older helper, which recorded none) are
// not restored, as nobody can vouch for them.
State restorableAtStart(const State& saved, const NamePolicy& policy,
                        const std::set<std::string>& mappedElsewhere);

}  // namespace kestrune::helper
