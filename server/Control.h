#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::server {

// Any thread, not shared. One injected fault: which requests it hits and what happens to them.
struct Fault {
    std::optional<std::string> method;            // exact, e.g. "GET"; absent: any
    std::optional<std::string> pathGlob;          // fnmatch pattern on the decoded path ("*" also spans "/")
    std::optional<int> status;                    // answer with this status instead of serving the request
    int delayMs = 0;                              // wait before answering
    std::optional<std::uint64_t> dropAfterBytes;  // send headers and this many body bytes, then close
    bool dropAnswer = false;  // serve the request, then close before its answer (done, but never confirmed)
    bool noLength = false;    // downloads: no Content-Length, the body ends when the connection closes
    std::optional<std::uint64_t> pauseAfterBytes;  // downloads: after this many body bytes, wait pauseMs
    int pauseMs = 0;
    std::optional<int> count;  // only the next N matching requests; absent: every one
    int oneIn = 1;             // hits a matching request with a chance of 1 in oneIn

    bool matches(std::string_view method, std::string_view decodedPath) const;
};

// Parses the body of POST /_control/faults: {"faults": [...], "seed": n (optional)}. Throws
// std::invalid_argument with a readable message.
std::vector<Fault> parseFaults(std::string_view body);
std::optional<std::uint64_t> parseFaultSeed(std::string_view body);
// Parses the body of POST /_control/locks into "share/path" entries. Throws std::invalid_argument.
std::vector<std::string> parseLocks(std::string_view body);

// Thread-safe. The test hooks of the running server: injected faults, locked files and request counters.
// One mutex guards all three (no other lock is taken under it; it is never held across I/O).
class ControlState {
public:
    void setFaults(std::vector<Fault> faults, std::optional<std::uint64_t> seed = std::nullopt);
    // The first fault that matches and, for a fault with oneIn > 1, draws its chance; its remaining count
    // is used up by one. `seed` makes the draws repeatable (a chaos run that found a fault can be rerun).
    std::optional<Fault> takeFault(std::string_view method, std::string_view decodedPath);

    void setLocks(const std::vector<std::string>& sharePaths);
    // True when "share/path" is locked, or — with `orBelow` — anything inside that folder is.
    bool isLocked(std::string_view share, std::string_view path, bool orBelow) const;

    void countRequest(std::string_view method, std::string_view decodedPath);
    // A TLS connection whose handshake completed; `resumed` when it took up an earlier TLS session.
    void countConnection(bool resumed);
    std::string requestsJson() const;
    void resetRequests();

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::mt19937_64 random_{std::random_device{}()};
    std::set<std::string, std::less<>> locks_;
    std::uint64_t total_ = 0;
    std::uint64_t connections_ = 0;
    std::uint64_t resumed_ = 0;
    std::map<std::string, std::uint64_t, std::less<>> byPath_;
};

}  // namespace kestrune::server
