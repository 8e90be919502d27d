#pragma once

#include "platform/log/Log.h"

#include <chrono>
#include <cstdint>

namespace kestrune::fp::host::detail {

// Any thread, not shared. Lives in the frame of a kernel request's coroutine and ends with it, just after
// the reply: a request that held its caller for kThreshold or longer leaves one log line, so that a program
// that hung on the drive can be matched to the operation and the time afterwards. Wall time on purpose: it
// is what the caller waited.
class SlowRequest {
public:
    static constexpr std::chrono::seconds kThreshold{5};

    SlowRequest(const char* operation, std::uint64_t subject)
        : operation_(operation), subject_(subject), start_(std::chrono::steady_clock::now()) {}
    ~SlowRequest() {
        const auto waited = std::chrono::steady_clock::now() - start_;
        if (waited >= kThreshold) {
            log::info("Langsame Dateioperation: %s %llu, %lld ms", operation_,
                      static_cast<unsigned long long>(subject_),
                      static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        }
    }
    SlowRequest(const SlowRequest&) = delete;
    SlowRequest& operator=(const SlowRequest&) = delete;

private:
    const char* operation_;
    std::uint64_t subject_;  // the inode, or the handle of a read
    std::chrono::steady_clock::time_point start_;
};

}  // namespace kestrune::fp::host::detail
