/*
 * Works out which host entries are to be in force, without touching the hosts file or any saved
 * state. planApply builds the complete next state for one user's request, and restorableAtStart
 * filters a saved one. Both put each name through nameRefusal.
 */
#include "helper/Ownership.h"

namespace kestrune::helper {

namespace {

std::string lowered(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return out;
}

}  // namespace

Plan planApply(const State& current, uid_t uid, const Mapping& map, const NamePolicy& policy,
               const std::set<std::string>& mappedElsewhere) {
    Plan plan;
    std::set<std::string> othersNames;
    std::set<std::string> othersAddresses;
    // Entries of the caller and those without an owner are not copied, so an empty map removes
    // them all.
    for (const auto& [host, entry] : current) {
        if (entry.owner && *entry.owner != uid) {
            othersNames.insert(lowered(host));
            othersAddresses.insert(entry.address);
            plan.state.emplace(host, entry);
        }
    }
    for (const auto& [host, address] : map) {
        if (auto refusal = nameRefusal(host, policy, mappedElsewhere)) {
            // The first refused entry ends the plan with an empty state, so callers must look at
            // `refusal` before using `state`.
            return Plan{{}, std::move(*refusal)};
        }
        if (othersNames.count(lowered(host)) != 0 || othersAddresses.count(address) != 0) {
            return Plan{{}, "Name oder Adresse gehört einem anderen Benutzer: " + host};
        }
        plan.state.emplace(host, Entry{address, uid});
    }
    return plan;
}

State restorableAtStart(const State& saved, const NamePolicy& policy,
                        const std::set<std::string>& mappedElsewhere) {
    State restored;
    for (const auto& [host, entry] : saved) {
        if (entry.owner && !nameRefusal(host, policy, mappedElsewhere)) {
            restored.emplace(host, entry);
        }
    }
    return restored;
}

}  // namespace kestrune::helper
