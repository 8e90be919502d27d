#pragma once

#include "server/Config.h"

#include <optional>
#include <string>
#include <string_view>

namespace kestrune::server {

// The user whose credentials the "Authorization" header carries (HTTP Basic), or nullptr. Passwords are
// compared in constant time, and an unknown user name costs the same comparison as a known one.
const User* authenticate(const Config& config, std::string_view authorization);

std::optional<std::string> base64Decode(std::string_view text);  // standard alphabet, canonical padding
std::string base64Encode(std::string_view bytes);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string webSocketAccept(std::string_view key);

}  // namespace kestrune::server
