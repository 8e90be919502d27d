// The tunnel's WebSocket frame rules, the request framing rules and the fault switches' chance, without a
// running server.
#include "server/Control.h"
#include "server/detail/RequestFraming.h"
#include "server/detail/WebSocketFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::test {
namespace {

using namespace kestrune::server;
using namespace kestrune::server::detail;

// A masked client frame header with the given first byte and payload length.
std::vector<std::uint8_t> header(std::uint8_t first, std::uint64_t length) {
    std::vector<std::uint8_t> h{first};
    if (length < 126) {
        h.push_back(std::uint8_t(0x80 | length));
    } else if (length <= 0xFFFF) {
        h.insert(h.end(), {0x80 | 126, std::uint8_t(length >> 8), std::uint8_t(length)});
    } else {
        h.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            h.push_back(std::uint8_t(length >> shift));
        }
    }
    h.insert(h.end(), {1, 2, 3, 4});
    return h;
}

TEST(WebSocketFrames, HeadersDecodeInEveryLengthForm) {
    for (const std::uint64_t length : {std::uint64_t(0), std::uint64_t(125), std::uint64_t(126),
                                       std::uint64_t(0xFFFF), std::uint64_t(0x10000), ~std::uint64_t(0)}) {
        const auto bytes = header(0x82, length);
        ASSERT_EQ(wsHeaderSize(bytes[1]), bytes.size()) << length;
        const WsFrameHeader h = decodeWsHeader(bytes.data());
        EXPECT_TRUE(h.fin && h.masked);
        EXPECT_EQ(h.opcode, kBinary);
        EXPECT_EQ(h.length, length);
        EXPECT_EQ(h.mask, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    }
}

TEST(WebSocketFrames, SequencesAreAcceptedOrEndedWithTheRightCode) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> frames;
        std::uint16_t last;  // what the last frame gets; every earlier one is accepted
    };
    const std::uint64_t half = kMaxWsMessage / 2;
    const Case cases[] = {
        {"one binary frame", {header(0x82, 10)}, 0},
        {"fragments with a ping between them", {header(0x02, 5), header(0x89, 3), header(0x80, 5)}, 0},
        {"exactly the limit in two fragments", {header(0x02, half), header(0x80, half)}, 0},
        {"one byte over the limit", {header(0x02, half), header(0x80, half + 1)}, kTooBig},
        {"a single frame over the limit", {header(0x82, kMaxWsMessage + 1)}, kTooBig},
        // A continuation whose length wraps the message's sum around must not pass as a small message.
        {"fragment length wrapping the sum", {header(0x02, 2), header(0x80, ~std::uint64_t(0))}, kTooBig},
        {"fragment length wrapping to zero", {header(0x02, 1), header(0x00, ~std::uint64_t(0))}, kTooBig},
        {"continuation outside a message", {header(0x80, 1)}, kProtocolError},
        {"new message inside a message", {header(0x02, 1), header(0x81, 1)}, kProtocolError},
        {"reserved bits", {header(0xC2, 1)}, kProtocolError},
        {"unknown data opcode", {header(0x83, 1)}, kProtocolError},
        {"unknown control opcode", {header(0x8B, 0)}, kProtocolError},
        {"fragmented control frame", {header(0x09, 0)}, kProtocolError},
        {"control frame over 125 bytes", {header(0x88, 126)}, kProtocolError},
        {"a finished message lets the next begin", {header(0x02, 1), header(0x80, 1), header(0x81, 1)}, 0},
    };
    for (const auto& c : cases) {
        WsFrameSequence sequence;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const std::uint16_t got = sequence.accept(decodeWsHeader(c.frames[i].data()));
            EXPECT_EQ(got, i + 1 == c.frames.size() ? c.last : 0) << c.what << ", frame " << i;
        }
    }

    std::vector<std::uint8_t> unmasked = header(0x82, 1);
    unmasked[1] &= 0x7F;
    WsFrameSequence sequence;
    EXPECT_EQ(sequence.accept(decodeWsHeader(unmasked.data())), kProtocolError);
}

TEST(RequestFraming, TransferEncodingTable) {
    struct Case {
        std::vector<std::string_view> fields;  // one entry per Transfer-Encoding field line
        bool contentLength;
        unsigned version;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, false, 11, 0},                         // no body, or one of Content-Length
        {{}, true, 11, 0},                          //
        {{"chunked"}, false, 11, 0},                // the one coding this server reads
        {{"Chunked"}, false, 11, 0},                // names are case-insensitive
        {{" chunked\t"}, false, 11, 0},             // white space around elements
        {{", chunked ,"}, false, 11, 0},            // empty list elements are skipped
        {{"xchunked"}, false, 11, 400},             // the last coding is not chunked
        {{"identity"}, false, 11, 400},             //
        {{"gzip"}, false, 11, 400},                 //
        {{"chunked, identity"}, false, 11, 400},    //
        {{"chunked", "gzip"}, false, 11, 400},      // field lines form one list
        {{"chunked, chunked"}, false, 11, 400},     // chunked twice
        {{"chunked", "chunked"}, false, 11, 400},   //
        {{"chunked;ext=1"}, false, 11, 400},        // chunked takes no parameters
        {{"chunked"}, true, 11, 400},               // together with Content-Length
        {{"identity"}, true, 11, 400},              //
        {{"chunked"}, false, 10, 400},              // HTTP/1.0 has no transfer codings
        {{""}, false, 11, 400},                     // malformed: no coding at all
        {{" , "}, false, 11, 400},                  //
        {{"chun ked"}, false, 11, 400},             // not a token
        {{"gzip;q"}, false, 11, 400},               // a parameter without a value
        {{"gzip;a=\"b, chunked"}, false, 11, 400},  // an unterminated quoted value
        {{"gzip, chunked"}, false, 11, 501},        // a coding before chunked that is not implemented
        {{"identity", "chunked"}, false, 11, 501},  //
        {{"x-foo;a=\"b;c\", chunked"}, false, 11, 501},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto field : c.fields) {
            shown += "[" + std::string(field) + "]";
        }
        const Framing framing = checkFraming(c.fields, c.contentLength, c.version);
        EXPECT_EQ(framing.status, c.status)
            << shown << " length=" << c.contentLength << " 1." << c.version % 10;
        EXPECT_EQ(framing.reason.empty(), c.status == 0) << shown;
    }
}

TEST(FaultSwitches, AChanceHitsAboutOneRequestInNAndASeedRepeatsTheDraws) {
    const std::string body = R"({"faults":[{"status":503,"oneIn":10}],"seed":42})";
    const auto draw = [&] {
        ControlState control;
        control.setFaults(parseFaults(body), parseFaultSeed(body));
        std::string hits;
        for (int i = 0; i < 2000; ++i) {
            hits += control.takeFault("GET", "/api/shares") ? '1' : '0';
        }
        return hits;
    };
    const std::string hits = draw();
    const auto n = std::count(hits.begin(), hits.end(), '1');
    EXPECT_GT(n, 120);
    EXPECT_LT(n, 300);
    EXPECT_EQ(draw(), hits);

    for (const char* bad :
         {R"({"faults":[{"oneIn":0}]})", R"({"faults":[{"oneIn":-3}]})", R"({"faults":[{"oneIn":"x"}]})"}) {
        EXPECT_THROW(parseFaults(bad), std::invalid_argument) << bad;
    }
    EXPECT_THROW(parseFaultSeed(R"({"faults":[],"seed":-1})"), std::invalid_argument);
}

}  // namespace
}  // namespace kestrune::test
