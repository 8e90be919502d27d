#pragma once

#include "helper/State.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune::helper {

// Any thread, not shared. One decoded request. Requests:
//   {"method":"version"}
//   {"method":"apply","map":{"host":"127.77.x.y",…}}
//   {"method":"listen","address":"127.77.x.y","port":N}
// A request that cannot be taken carries `refusal`, the German text of the reply.
struct Request {
    enum class Method { kNone, kVersion, kApply, kListen };
    Method method = Method::kNone;
    Mapping map;
    std::string address;
    std::uint16_t port = 0;
    std::string refusal;
};

inline constexpr const char* kInvalidEntries = "ungültige Einträge";
inline constexpr const char* kInvalidRequest = "ungültige Anfrage";

// Decodes and validates a request body. Never throws; anything malformed becomes a refusal.
Request parseRequest(std::string_view body);

// Reply bodies.
std::string okReply();
std::string versionReply();
std::string refusalReply(std::string_view text);

}  // namespace kestrune::helper
