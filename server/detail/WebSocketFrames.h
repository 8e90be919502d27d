#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrune::server::detail {

// Opcodes and close codes of the tunnel's WebSocket framing.
enum WsOpcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };
enum WsCloseCode : std::uint16_t {
    kNormal = 1000,
    kProtocolError = 1002,
    kNoStatus = 1005,
    kTooBig = 1009,
    kInternal = 1011
};

inline constexpr std::uint64_t kMaxWsMessage = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxWsHeader = 14;

// Any thread, not shared. One client frame's header as it arrived.
struct WsFrameHeader {
    bool fin = false;
    std::uint8_t reserved = 0;  // RSV1-3; no extension is negotiated
    bool masked = false;
    std::uint8_t opcode = 0;
    std::uint64_t length = 0;
    std::array<std::uint8_t, 4> mask{};
};

// The whole header's size (2 to 14 bytes, mask included) given its first two bytes.
std::size_t wsHeaderSize(std::uint8_t second);
// Decodes a header of wsHeaderSize(bytes[1]) bytes.
WsFrameHeader decodeWsHeader(const std::uint8_t* bytes);

// Any thread, not shared. The rules a client's sequence of frames must keep: masked, no extension bits,
// control frames whole and at most 125 bytes, continuations only inside a message, and no message above
// kMaxWsMessage (the sum of its fragments, checked without overflow).
class WsFrameSequence {
public:
    // 0 when the frame may follow, else the close code to end the connection with. For a data frame the
    // message's opcode is then messageOpcode() until its payload has been read.
    std::uint16_t accept(const WsFrameHeader& header);
    std::uint8_t messageOpcode() const { return messageOpcode_; }

private:
    bool inMessage_ = false;
    std::uint8_t messageOpcode_ = 0;
    std::uint64_t messageSize_ = 0;
};

}  // namespace kestrune::server::detail
