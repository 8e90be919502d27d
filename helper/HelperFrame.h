#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The framing of the helper link, shared by the helper and the app's end of the socket. Each side sends one
// message per connection: a 4-byte big-endian length, then that many bytes of JSON (UTF-8). Plain C++ only:
// the helper links no Qt.
namespace kestrune::helper::frame {

inline constexpr std::size_t kHeaderSize = 4;
// Longer bodies are refused in either direction.
inline constexpr std::size_t kMaxBody = 64 * 1024;

// Header and body, ready to send.
inline std::string encode(std::string_view body) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(kHeaderSize, '\0');
    frame[0] = static_cast<char>(length >> 24);
    frame[1] = static_cast<char>(length >> 16);
    frame[2] = static_cast<char>(length >> 8);
    frame[3] = static_cast<char>(length);
    frame += body;
    return frame;
}

// Any thread, not shared. What the bytes received so far on a connection hold.
struct Decoded {
    enum class State {
        kIncomplete,  // read on
        kComplete,    // `body` is the message; bytes after it are not part of it
        kTooLarge,    // the announced length is over kMaxBody
    };
    State state = State::kIncomplete;
    std::string_view body;  // points into the bytes given to decode()
};

inline Decoded decode(std::string_view received) {
    if (received.size() < kHeaderSize) {
        return {};
    }
    const auto byte = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(received[k]));
    };
    const std::uint32_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (length > kMaxBody) {
        return {Decoded::State::kTooLarge, {}};
    }
    if (received.size() - kHeaderSize < length) {
        return {};
    }
    return {Decoded::State::kComplete, received.substr(kHeaderSize, length)};
}

}  // namespace kestrune::helper::frame
