/*
 * Decodes the headers of a client's WebSocket frames and checks that each frame may follow those
 * before it. The relay reads two bytes, asks wsHeaderSize for the full size, decodes, then calls
 * accept once per frame in arrival order, since accept carries the message state forward.
 */
#include "server/detail/WebSocketFrames.h"

namespace kestrune::server::detail {

std::size_t wsHeaderSize(std::uint8_t second) {
    const std::uint8_t length = second & 0x7F;
    // The mask's four bytes are always counted: a length field of 126 gives 2 + 2 + 4 = 8.
    return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + 4;
}

WsFrameHeader decodeWsHeader(const std::uint8_t* bytes) {
    WsFrameHeader h;
    h.fin = bytes[0] & 0x80;
    h.reserved = bytes[0] & 0x70;
    h.opcode = bytes[0] & 0x0F;
    h.masked = bytes[1] & 0x80;
    h.length = bytes[1] & 0x7F;
    std::size_t at = 2;
    if (h.length == 126) {
        h.length = (std::uint64_t(bytes[2]) << 8) | bytes[3];
        at = 4;
    } else if (h.length == 127) {
        h.length = 0;
        for (std::size_t i = 2; i < 10; ++i) {
            h.length = (h.length << 8) | bytes[i];
        }
        at = 10;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        h.mask[i] = bytes[at + i];
    }
    return h;
}

std::uint16_t WsFrameSequence::accept(const WsFrameHeader& h) {
    if (h.reserved != 0 || !h.masked) {
        return kProtocolError;  // extensions were not negotiated; clients must mask
    }
    if (h.opcode >= kClose) {
        if (!h.fin || h.length > 125 || (h.opcode != kClose && h.opcode != kPing && h.opcode != kPong)) {
            return kProtocolError;
        }
        // The message state stays untouched, so a ping may arrive between two fragments.
        return 0;
    }
    if (h.opcode == kContinuation) {
        if (!inMessage_) {
            return kProtocolError;
        }
    } else if (h.opcode == kText || h.opcode == kBinary) {
        if (inMessage_) {
            return kProtocolError;
        }
        messageOpcode_ = h.opcode;
        messageSize_ = 0;
    } else {
        return kProtocolError;
    }
    // A 64-bit length may reach 2^64 - 1: adding it to what the message already holds could wrap around
    // and slip an endless message past the limit.
    if (h.length > kMaxWsMessage - messageSize_) {
        return kTooBig;
    }
    messageSize_ += h.length;
    inMessage_ = !h.fin;
    return 0;
}

}  // namespace kestrune::server::detail
