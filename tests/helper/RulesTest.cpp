// The helper's pure rules: entry and address validation, request decoding, the JSON reader.
#include "helper/Json.h"
#include "helper/Request.h"
#include "helper/Validation.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::helper {
namespace {

struct EntryCase {
    std::string host;
    std::string address;
    bool valid;
};

TEST(HelperValidation, EntriesFollowTheHostPatternLengthAndAddressRules) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and 61 more make 63 * 3 + 3 + 61 = 253, the longest name
    // allowed. One more b gives a last label of only 62, so it is the total length that refuses
    // it.
    const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const EntryCase cases[] = {
        {"srv-01.intern", "127.77.1.2", true},
        {"Backup", "127.77.7.9", true},
        {"a", "127.77.0.1", true},
        {"srv.-x", "127.77.0.1", true},  // only the first label may not start with a hyphen
        {"-srv", "127.77.1.2", false},
        {"a..b", "127.77.1.2", false},
        {"a.", "127.77.1.2", false},
        {".a", "127.77.1.2", false},
        {"my_host", "127.77.1.2", false},
        {"", "127.77.1.2", false},
        {"srv\n", "127.77.1.2", false},  // a trailing line feed must not slip past the anchors
        {"srv intern", "127.77.1.2", false},
        {"sr\xC3\xBC", "127.77.1.2", false},
        {label63, "127.77.1.2", true},
        {label63 + "a", "127.77.1.2", false},
        {host253, "127.77.1.2", true},
        {host253 + "b", "127.77.1.2", false},  // 254 characters
        {"srv", "127.77.5", false},
        {"srv", "127.77.5.7.9", false},
        {"srv", "127.77.0.1", true},
        {"srv", "127.77.255.254", true},
        {"srv", "127.77.1.255", false},
        {"srv", "127.77.1.0", false},
        {"srv", "127.0.0.1", false},
        {"srv", "10.77.1.1", false},
        {"srv", "127.77.256.1", false},
        {"srv", "127.77.x.1", false},
        {"srv", "127.77.1.2 ", false},
        {"srv", "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidEntry(c.host, c.address), c.valid)
            << "host '" << c.host << "' address '" << c.address << "'";
    }
}

// Only plain dotted decimal: a spelling that `ip`, inet_aton and the listener could read as different
// numbers (010 is octal 8 to `ip`) or that hides an empty part must not reach any of them.
TEST(HelperValidation, AddressesArePlainDottedDecimalOnly) {
    const struct {
        const char* address;
        bool valid;
    } cases[] = {
        {"127.77.10.1", true},   {"127.77.0.1", true},    {"127.77.255.254", true}, {"127..77.1.1", false},
        {"127.77..1.2", false},  {".127.77.1.2", false},  {"127.77.1.2.", false},   {"127.77.+1.+1", false},
        {"127.77.-0.1", false},  {"127.77.010.1", false}, {"127.77.1.01", false},   {"127.77.00.1", false},
        {"127.77.0x1.1", false}, {"127.77.1.1e0", false}, {"127.077.1.1", false},   {"127.77.0256.1", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidAddress(c.address), c.valid) << c.address;
    }
}

std::string applyWith(int entries) {
    std::string body = R"({"method":"apply","map":{)";
    for (int i = 0; i < entries; ++i) {
        // The comma goes before every entry but the first, so zero entries leave an empty map.
        body += (i ? "," : "") + std::string("\"h") + std::to_string(i) + "\":\"127.77.1." +
                std::to_string(i + 1) + "\"";
    }
    return body + "}}";
}

struct RequestCase {
    const char* name;
    std::string body;
    Request::Method method;
    std::string refusal;
};

// A refused request has the method kNone and one of two texts: kInvalidEntries when the map is an
// object whose entries or their number break the rules, kInvalidRequest when the request itself
// has the wrong shape. A repeated key is of the second kind, in the map as well as at the top
// level.
TEST(HelperRequest, DecodesTheThreeMethodsAndRefusesEverythingElse) {
    // A port must be a whole number from 1 to 65535, so 0, 65536, 443.5 and the text "443" are
    // refused.
    const RequestCase cases[] = {
        {"version", R"({"method":"version"})", Request::Method::kVersion, ""},
        {"empty map", R"({"method":"apply","map":{}})", Request::Method::kApply, ""},
        {"50 entries", applyWith(50), Request::Method::kApply, ""},
        {"51 entries", applyWith(51), Request::Method::kNone, kInvalidEntries},
        {"one bad host", R"({"method":"apply","map":{"ok":"127.77.1.2","my_host":"127.77.1.3"}})",
         Request::Method::kNone, kInvalidEntries},
        {"number value", R"({"method":"apply","map":{"srv":12}})", Request::Method::kNone, kInvalidEntries},
        {"null value", R"({"method":"apply","map":{"srv":null}})", Request::Method::kNone, kInvalidEntries},
        {"map not an object", R"({"method":"apply","map":["srv"]})", Request::Method::kNone, kInvalidRequest},
        {"map missing", R"({"method":"apply"})", Request::Method::kNone, kInvalidRequest},
        {"unknown method", R"({"method":"reboot"})", Request::Method::kNone, kInvalidRequest},
        {"method not text", R"({"method":1})", Request::Method::kNone, kInvalidRequest},
        {"extra member", R"({"method":"version","x":1})", Request::Method::kNone, kInvalidRequest},
        {"duplicate host", R"({"method":"apply","map":{"a":"127.77.1.2","a":"127.77.1.3"}})",
         Request::Method::kNone, kInvalidRequest},
        {"duplicate method", R"({"method":"version","method":"apply","map":{}})", Request::Method::kNone,
         kInvalidRequest},
        {"not JSON", "hello", Request::Method::kNone, kInvalidRequest},
        {"trailing garbage", R"({"method":"version"}x)", Request::Method::kNone, kInvalidRequest},
        {"array", R"([{"method":"version"}])", Request::Method::kNone, kInvalidRequest},
        {"empty", "", Request::Method::kNone, kInvalidRequest},
        {"listen", R"({"method":"listen","address":"127.77.1.2","port":443})", Request::Method::kListen, ""},
        {"listen port 0", R"({"method":"listen","address":"127.77.1.2","port":0})", Request::Method::kNone,
         kInvalidRequest},
        {"listen port too big", R"({"method":"listen","address":"127.77.1.2","port":65536})",
         Request::Method::kNone, kInvalidRequest},
        {"listen port text", R"({"method":"listen","address":"127.77.1.2","port":"443"})",
         Request::Method::kNone, kInvalidRequest},
        {"listen port fraction", R"({"method":"listen","address":"127.77.1.2","port":443.5})",
         Request::Method::kNone, kInvalidRequest},
        {"listen elsewhere", R"({"method":"listen","address":"0.0.0.0","port":443})", Request::Method::kNone,
         kInvalidRequest},
    };
    for (const auto& c : cases) {
        const Request request = parseRequest(c.body);
        EXPECT_EQ(request.method, c.method) << c.name;
        EXPECT_EQ(request.refusal, c.refusal) << c.name;
    }
    // The table checks only method and refusal, so the decoded fields are checked here.
    EXPECT_EQ(parseRequest(applyWith(50)).map.size(), 50u);
    const Request listen = parseRequest(R"({"method":"listen","address":"127.77.1.2","port":443})");
    EXPECT_EQ(listen.address, "127.77.1.2");
    EXPECT_EQ(listen.port, 443);
}

struct JsonCase {
    const char* name;
    // A std::string, since the NUL byte row needs its length of 6 given: as a C string it would
    // end after the a and be refused as unterminated instead.
    std::string text;
    bool accepted;
};

TEST(HelperJson, ReaderIsStrictAboutEncodingStructureAndDepth) {
    // C0 AF is a two-byte form of the slash, 2F, which fits in one byte; ED A0 80 encodes D800,
    // half of a surrogate pair; a lone C3 lacks its second byte. The e after 9F is written as \x65
    // because a plain e is a hex digit and would extend that escape. The integer of 30 digits
    // passes although it fits no 64-bit type.
    const JsonCase cases[] = {
        {"escapes", R"({"a":"\u00fc\n\"\\\/"})", true},
        {"surrogate pair", R"(["\ud83d\ude00"])", true},
        {"lone high surrogate", R"(["\ud83d"])", false},
        {"lone low surrogate", R"(["\ude00"])", false},
        {"raw control character", "[\"a\tb\"]", false},
        {"invalid UTF-8", "[\"\xC3\"]", false},
        {"overlong UTF-8", "[\"\xC0\xAF\"]", false},
        {"encoded surrogate", "[\"\xED\xA0\x80\"]", false},
        {"valid UTF-8", "[\"Gr\xC3\xBC\xC3\x9F\x65\"]", true},
        {"eight levels", "[[[[[[[[]]]]]]]]", true},
        {"nine levels", "[[[[[[[[[]]]]]]]]]", false},
        {"unterminated", R"({"a":)", false},
        {"trailing comma", R"({"a":1,})", false},
        {"leading zero", "[01]", false},
        {"huge integer", "[123456789012345678901234567890]", true},
        {"bare word", "[nul]", false},
        {"NUL byte", std::string("[\"a\0\"]", 6), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseJson(c.text).has_value(), c.accepted) << c.name;
    }
    // The table tells only whether a text is accepted. This looks at the decoded value: U+00FC
    // comes out as the two UTF-8 bytes C3 BC.
    const auto decoded = parseJson(R"({"a":"\u00fc"})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded->member("a")->string(), "\xC3\xBC");
}

TEST(HelperJson, QuotedTextReadsBackUnchanged) {
    // The line feed, the tab and the 01 byte must leave jsonQuote as escapes, since the reader
    // refuses raw control characters inside a string.
    const std::string texts[] = {"", "plain", "quote \" backslash \\", "line\nfeed\ttab\x01",
                                 "Gr\xC3\xBC\xC3\x9F\x65"};
    for (const auto& text : texts) {
        const auto parsed = parseJson("[" + jsonQuote(text) + "]");
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(*std::get<JsonValue::Array>(parsed->data)[0].string(), text);
    }
}

}  // namespace
}  // namespace kestrune::helper
