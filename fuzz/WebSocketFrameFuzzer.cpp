// Feeds arbitrary bytes as what a tunnel client sends after the upgrade, frame by frame, through the relay's
// header decoder and sequence rules. Whatever passes must be a frame the relay can handle: control frames
// whole and small, data only inside a message, and no message above the limit however its fragments add up.
#include "server/detail/WebSocketFrames.h"

#include <cstdint>
#include <cstdlib>

using namespace kestrune::server::detail;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WsFrameSequence sequence;
    bool inMessage = false;
    std::uint64_t messageSize = 0;
    std::size_t at = 0;
    while (size - at >= 2) {
        const std::size_t headerSize = wsHeaderSize(data[at + 1]);
        check(headerSize >= 6 && headerSize <= kMaxWsHeader);
        if (size - at < headerSize) {
            break;
        }
        const WsFrameHeader h = decodeWsHeader(data + at);
        at += headerSize;
        if (sequence.accept(h) != 0) {
            break;  // the relay closes the connection here
        }
        check(h.masked && h.reserved == 0);
        if (h.opcode >= kClose) {
            check(h.fin && h.length <= 125);
            check(h.opcode == kClose || h.opcode == kPing || h.opcode == kPong);
        } else {
            check(h.opcode == kContinuation ? inMessage : !inMessage);
            if (h.opcode != kContinuation) {
                check(h.opcode == kText || h.opcode == kBinary);
                check(sequence.messageOpcode() == h.opcode);
                messageSize = 0;
            }
            // Checked so that this sum cannot wrap: messageSize stays within the limit.
            check(h.length <= kMaxWsMessage && messageSize + h.length <= kMaxWsMessage);
            messageSize += h.length;
            inMessage = !h.fin;
        }
        // Skip the payload; what is missing would be waited for.
        if (h.length > size - at) {
            break;
        }
        at += static_cast<std::size_t>(h.length);
    }
    return 0;
}
