/*
 * Turns JSON bodies into faults, a seed and locks, and keeps these with the request counters for
 * the running server. The parse functions touch no shared state and throw on bad input, so a
 * caller that parses first changes nothing on failure. Setting faults or locks replaces the whole
 * previous list. Each ControlState method that uses the state locks mutex_ itself, and since that
 * mutex is not recursive, none may call another while holding it.
 */
#include "server/Control.h"

#include <boost/json.hpp>

#include <fnmatch.h>

#include <stdexcept>

namespace kestrune::server {
namespace json = boost::json;

// An absent filter lets everything through, so a fault with neither method nor path matches each
// request. The method comparison is case-sensitive.
bool Fault::matches(std::string_view m, std::string_view decodedPath) const {
    if (method && *method != m) {
        return false;
    }
    if (pathGlob) {
        const std::string path(decodedPath);
        return ::fnmatch(pathGlob->c_str(), path.c_str(), 0) == 0;
    }
    return true;
}

namespace {

json::value parseBody(std::string_view body) {
    boost::system::error_code ec;
    json::value v = json::parse(body, ec);
    if (ec || !v.is_object()) {
        throw std::invalid_argument("body must be a JSON object");
    }
    return v;
}

std::int64_t nonNegative(const json::value& v, const char* key) {
    if (!v.is_int64() || v.as_int64() < 0) {
        throw std::invalid_argument(std::string(key) + " must be a non-negative integer");
    }
    return v.as_int64();
}

}  // namespace

std::vector<Fault> parseFaults(std::string_view body) {
    json::value root = parseBody(body);
    const json::value* list = root.get_object().if_contains("faults");
    if (!list || !list->is_array()) {
        throw std::invalid_argument("\"faults\" must be an array");
    }
    std::vector<Fault> faults;
    for (const json::value& item : list->get_array()) {
        if (!item.is_object()) {
            throw std::invalid_argument("every fault must be an object");
        }
        // Keys left out keep Fault's defaults, and an unknown key throws, so a misspelt one cannot
        // pass unnoticed.
        Fault f;
        for (const auto& [key, v] : item.get_object()) {
            if (key == "method" || key == "path") {
                if (!v.is_string()) {
                    throw std::invalid_argument(std::string(key) + " must be a string");
                }
                (key == "method" ? f.method : f.pathGlob) = std::string(v.get_string());
            } else if (key == "status") {
                const auto s = nonNegative(v, "status");
                if (s < 100 || s > 599) {
                    throw std::invalid_argument("status must be an HTTP status");
                }
                f.status = static_cast<int>(s);
            } else if (key == "delayMs") {
                // Capped before the cast so that it fits an int: 900000 becomes 600000, ten
                // minutes.
                f.delayMs = static_cast<int>(std::min<std::int64_t>(nonNegative(v, "delayMs"), 600000));
            } else if (key == "dropAfterBytes") {
                f.dropAfterBytes = static_cast<std::uint64_t>(nonNegative(v, "dropAfterBytes"));
            } else if (key == "dropAnswer") {
                if (!v.is_bool()) {
                    throw std::invalid_argument("dropAnswer must be true or false");
                }
                f.dropAnswer = v.get_bool();
            } else if (key == "noLength") {
                if (!v.is_bool()) {
                    throw std::invalid_argument("noLength must be true or false");
                }
                f.noLength = v.get_bool();
            } else if (key == "oneIn") {
                const auto n = nonNegative(v, "oneIn");
                // Zero would leave no range to draw from; 1 means that no draw is made.
                if (n < 1) {
                    throw std::invalid_argument("oneIn must be at least 1");
                }
                f.oneIn = static_cast<int>(std::min<std::int64_t>(n, 1 << 30));
            } else if (key == "pauseAfterBytes") {
                f.pauseAfterBytes = static_cast<std::uint64_t>(nonNegative(v, "pauseAfterBytes"));
            } else if (key == "pauseMs") {
                f.pauseMs = static_cast<int>(std::min<std::int64_t>(nonNegative(v, "pauseMs"), 600000));
            } else if (key == "count") {
                // A count of 0 is accepted and gives a fault that never hits.
                f.count = static_cast<int>(std::min<std::int64_t>(nonNegative(v, "count"), 1 << 30));
            } else {
                throw std::invalid_argument("unknown fault key " + std::string(key));
            }
        }
        faults.push_back(std::move(f));
    }
    return faults;
}

// Reads the same body as parseFaults. Without a seed the generator simply carries on from where it
// is; a null seed throws.
std::optional<std::uint64_t> parseFaultSeed(std::string_view body) {
    json::value root = parseBody(body);
    const json::value* seed = root.get_object().if_contains("seed");
    if (!seed) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(nonNegative(*seed, "seed"));
}

std::vector<std::string> parseLocks(std::string_view body) {
    json::value root = parseBody(body);
    const json::value* list = root.get_object().if_contains("locks");
    if (!list || !list->is_array()) {
        throw std::invalid_argument("\"locks\" must be an array");
    }
    std::vector<std::string> locks;
    for (const json::value& item : list->get_array()) {
        if (!item.is_string()) {
            throw std::invalid_argument("every lock must be a \"share/path\" string");
        }
        std::string s(item.get_string());
        // isLocked builds its keys without a closing slash, so "Projekte/a/" must be stored as
        // "Projekte/a" to be found.
        while (!s.empty() && s.back() == '/') {
            s.pop_back();
        }
        locks.push_back(std::move(s));
    }
    return locks;
}

void ControlState::setFaults(std::vector<Fault> faults, std::optional<std::uint64_t> seed) {
    std::lock_guard lock(mutex_);
    faults_ = std::move(faults);
    if (seed) {
        random_.seed(*seed);
    }
}

std::optional<Fault> ControlState::takeFault(std::string_view method, std::string_view decodedPath) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->count && *it->count <= 0) {
            continue;
        }
        if (!it->matches(method, decodedPath)) {
            continue;
        }
        // Draws only after a match and only when oneIn is above 1, so the same seed and the same
        // order of requests give the same hits. A lost draw leaves the count alone and lets later
        // faults have their turn.
        if (it->oneIn > 1 && std::uniform_int_distribution<int>(1, it->oneIn)(random_) != 1) {
            continue;
        }
        // Copied before the erase destroys the element; the copy still holds the count from before
        // this hit. With count 2, the first hit leaves 1 and the second removes the fault.
        Fault hit = *it;
        if (it->count && --*it->count == 0) {
            faults_.erase(it);
        }
        return hit;
    }
    return std::nullopt;
}

void ControlState::setLocks(const std::vector<std::string>& sharePaths) {
    std::lock_guard lock(mutex_);
    locks_ = {sharePaths.begin(), sharePaths.end()};
}

bool ControlState::isLocked(std::string_view share, std::string_view path, bool orBelow) const {
    // The share itself is written without a trailing slash ("Projekte").
    std::string key(share);
    if (!path.empty()) {
        key += '/';
        key += path;
    }
    std::lock_guard lock(mutex_);
    // Only the exact entry counts here: a lock on "Projekte" does not lock "Projekte/a.txt".
    if (locks_.contains(key)) {
        return true;
    }
    if (!orBelow) {
        return false;
    }
    // The slash keeps "Projekte/ab" from passing as inside "Projekte/a". In the sorted set,
    // entries starting with the key stand together from lower_bound on, so testing the first is
    // enough.
    key += '/';
    auto it = locks_.lower_bound(key);
    return it != locks_.end() && std::string_view(*it).starts_with(key);
}

void ControlState::countRequest(std::string_view method, std::string_view decodedPath) {
    std::string key(method);
    key += ' ';
    key += decodedPath;
    std::lock_guard lock(mutex_);
    ++total_;
    ++byPath_[key];
}

void ControlState::countConnection(bool resumed) {
    std::lock_guard lock(mutex_);
    ++connections_;
    resumed_ += resumed ? 1 : 0;
}

std::string ControlState::requestsJson() const {
    json::object byPath;
    std::uint64_t total = 0;
    std::uint64_t connections = 0;
    std::uint64_t resumed = 0;
    {
        // All figures are copied under one lock so that they agree with each other; the text is
        // built after it is released.
        std::lock_guard lock(mutex_);
        total = total_;
        connections = connections_;
        resumed = resumed_;
        for (const auto& [k, n] : byPath_) {
            byPath[k] = n;
        }
    }
    json::object out;
    out["total"] = total;
    out["connections"] = connections;
    out["resumedConnections"] = resumed;
    out["byPath"] = std::move(byPath);
    return json::serialize(out);
}

// Clears the counters only; faults, locks and the random generator stay as they are.
void ControlState::resetRequests() {
    std::lock_guard lock(mutex_);
    total_ = 0;
    connections_ = 0;
    resumed_ = 0;
    byPath_.clear();
}

}  // namespace kestrune::server
