#pragma once

#include "helper/HelperPaths.h"

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace kestrune::helper {

// Host → loopback address, as a request carries it and as the hosts block lists it.
using Mapping = std::map<std::string, std::string>;

// Any thread, not shared. One applied host: its address and the user id that applied it. Entries of a state
// file from before owners were recorded have none: they belong to nobody, so no caller can listen on them,
// and the helper's next pass (start-up or any apply) takes them back.
struct Entry {
    std::string address;
    std::optional<uid_t> owner;

    bool operator==(const Entry&) const = default;
};

// Host → entry: every user's hosts at once. Host names are unique across users (compared without case), so
// the host alone is the key.
using State = std::map<std::string, Entry>;

// The hosts of every user together, as the hosts block lists them.
Mapping mappingOf(const State& state);

// The state of the last successful apply; an absent, unreadable or malformed file gives the empty state, and
// entries that fail isValidEntry are dropped. The file is one JSON object with a member per host:
// {"host":{"address":"127.77.x.y","uid":N}}; a member whose value is a bare address (the older format) is
// read as an entry without an owner.
State loadState(const HelperPaths& paths);

// Records `state` through a synced temporary file. Failures are ignored: the next apply then works from the
// older state.
void saveState(const HelperPaths& paths, const State& state);

// The state file's text for `state` (members in host order).
std::string encodeState(const State& state);

}  // namespace kestrune::helper
