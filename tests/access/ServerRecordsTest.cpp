// Decoding of the server's JSON records: required keys, JSON types, exact 64-bit sizes and lenient dates.
#include "access/ServerRecords.h"
#include "access/detail/ListingScanner_p.h"
#include "base/Error.h"

#include <functional>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Feeds literal JSON bodies to the four decoders, decodeServerInfo, decodeShares, decodeListing
// and decodeTunnels, and compares the records they return or the Error they throw. Optional keys
// that are absent come back as empty optionals, unknown keys are passed over, and a missing
// required key or a wrong JSON type fails the whole body. Listings can be read in two ways, by a
// byte scanner that may decline and by a document decoder, and the two must agree wherever the
// scanner answers. The helper here parses an ISO time with milliseconds, so expected dates can be
// written as text.
QDateTime utc(const char* text) {
    return QDateTime::fromString(QString::fromLatin1(text), Qt::ISODateWithMs);
}

TEST(ServerRecords, ServerInfoKeysAreAllOptional) {
    // The extra key "x" holds an array, so an unknown key must be passed over whatever its JSON
    // type.
    EXPECT_EQ(
        decodeServerInfo(R"({"name":"Kestrune Server","version":"3.1","licensedTo":"Halvorn IT","x":[]})"),
        (ServerInfo{"Kestrune Server", "3.1", "Halvorn IT"}));
    // Absent keys give std::nullopt rather than an empty string, so a caller can tell "not sent"
    // from "sent empty".
    EXPECT_EQ(decodeServerInfo(R"({"version":"3.1"})"), (ServerInfo{std::nullopt, "3.1", std::nullopt}));
    EXPECT_EQ(decodeServerInfo("{}"), ServerInfo{});
}

TEST(ServerRecords, SharesKeepServerOrderAndOptionalFields) {
    const auto shares = decodeShares(
        R"([{"name":"Projekte","readOnly":false,"description":"Laufende Projekte","driveLetter":"P","owner":"x"},
            {"name":"Archiv","readOnly":true,"description":null}])");
    ASSERT_EQ(shares.size(), 2);
    // The members are listed in declaration order, name, description, drive letter, read-only
    // flag, which is not the key order of the JSON. The unknown key "owner" leaves no trace.
    EXPECT_EQ(shares[0], (RemoteShare{"Projekte", "Laufende Projekte", "P", false}));
    // A description of null and a driveLetter that is absent end the same way, as std::nullopt.
    EXPECT_EQ(shares[1], (RemoteShare{"Archiv", std::nullopt, std::nullopt, true}));
}

TEST(ServerRecords, ListingSizesAreExact64BitIntegersAndBadDatesAre1970) {
    const auto items = decodeListing(
        R"({"items":[{"name":"gross.bin","type":"file","size":9007199254740993,"modified":"2024-03-01T09:30:05.25Z"},
                     {"name":"Ordner","type":"folder","size":0,"modified":"gestern"},
                     {"name":"max","type":"link","size":9223372036854775807,"modified":"2024-03-01T11:30:05+02:00"}]})");
    ASSERT_EQ(items.size(), 3);
    // This is 2^53 + 1, the first whole number a double cannot hold. A decoder that went through
    // double would give 9007199254740992 here.
    EXPECT_EQ(items[0].size, Q_INT64_C(9007199254740993));
    // The fraction ".25" means 250 ms, not 25 ms.
    EXPECT_EQ(items[0].modified, utc("2024-03-01T09:30:05.250Z"));
    EXPECT_FALSE(items[0].isFolder());
    EXPECT_TRUE(items[1].isFolder());
    // "gestern" is text but no date, so the entry stays and its time falls back to the epoch. Only
    // a value that isn't a string makes the body fail, as the malformed cases further down show.
    EXPECT_EQ(items[1].modified, QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
    // 2^63 - 1 is the largest size accepted. As a double it would round up to 2^63 and no longer
    // fit into qint64.
    EXPECT_EQ(items[2].size, std::numeric_limits<qint64>::max());
    // 11:30:05 at +02:00 is 09:30:05 in UTC, so the offset must be subtracted rather than dropped.
    EXPECT_EQ(items[2].modified, utc("2024-03-01T09:30:05.000Z"));
    // QDateTime compares instants, so the equality above would also hold for a value kept at
    // offset +02:00. The time spec needs this check of its own.
    EXPECT_EQ(items[2].modified.timeSpec(), Qt::UTC);
    EXPECT_TRUE(decodeListing(R"({"items":[]})").isEmpty());
}

TEST(ServerRecords, NegativeSizesReadAsZeroAndKeepTheirSiblings) {
    const auto items = decodeListing(
        R"({"items":[{"name":"a","type":"file","size":-5,"modified":"2024-03-01T09:30:05Z"},
                     {"name":"b","type":"file","size":7,"modified":"9999-12-31T23:59:59Z"}]})");
    ASSERT_EQ(items.size(), 2);
    // A size of -5 is clamped to 0 instead of raising an error, so one odd entry doesn't cost the
    // user the rest of the folder.
    EXPECT_EQ(items[0].size, 0);
    EXPECT_EQ(items[1].size, 7);
}

// The scanner reads the server's own shape straight from the bytes and stands aside for everything else;
// where it answers, the answer is the complete parser's.
TEST(ServerRecords, ListingScannerAnswersOnlyWhatTheDocumentWouldSay) {
    // False in the last column means only that the scanner declines, not that the body is invalid:
    // 9223372036854775807 is declined for its 19 digits, yet decodeListing reads it exactly. The
    // UTF-8 name is split before "bersicht" because a hex escape takes in every hex digit that
    // follows, and "be" would become part of \x9c. Bodies are NUL-terminated literals, so a case
    // can't contain a zero byte.
    const struct {
        const char* what;
        const char* body;
        bool scanned;
    } cases[] = {
        {"as the server writes it",
         R"({"items":[{"name":"a.txt","type":"file","size":10,"modified":"2026-12-01T09:30:05.000Z"},)"
         R"({"name":"Ordner","type":"folder","size":0,"modified":"2026-12-01T09:30:05.000Z"}]})",
         true},
        {"no items", R"({"items":[]})", true},
        {"spaces everywhere, keys in another order",
         " {\n \"items\" : [ { \"size\" : 3 , \"modified\" : \"gestern\" , \"type\" : \"x\" , \"name\" : "
         "\"b\" } ] }\r\n",
         true},
        {"escapes",
         R"({"items":[{"name":"Br\u00fccke \"alt\"\\\/\t.pdf","type":"file","size":1,"modified":""}]})",
         true},
        {"plain UTF-8",
         "{\"items\":[{\"name\":\"\xc3\x9c"
         "bersicht \xe2\x82\xac\xf0\x9f\x98\x80\",\"type\":\"file\",\"size\":1,\"modified\":\"\"}]}",
         true},
        {"negative size", R"({"items":[{"name":"a","type":"file","size":-5,"modified":""}]})", true},
        {"an unknown escape", R"({"items":[{"name":"a\q","type":"file","size":1,"modified":""}]})", false},
        {"a short escaped unit", R"({"items":[{"name":"a\u00f","type":"file","size":1,"modified":""}]})",
         false},
        {"a surrogate pair escaped",
         R"({"items":[{"name":"\ud83d\ude00","type":"file","size":1,"modified":""}]})", false},
        {"19 digits", R"({"items":[{"name":"a","type":"file","size":9223372036854775807,"modified":""}]})",
         false},
        {"leading zero", R"({"items":[{"name":"a","type":"file","size":01,"modified":""}]})", false},
        {"minus zero", R"({"items":[{"name":"a","type":"file","size":-0,"modified":""}]})", false},
        {"exponent", R"({"items":[{"name":"a","type":"file","size":1e3,"modified":""}]})", false},
        {"another key in an item", R"({"items":[{"name":"a","type":"file","size":1,"modified":"","x":1}]})",
         false},
        {"another key on top", R"({"path":"/","items":[]})", false},
        {"a key missing", R"({"items":[{"name":"a","type":"file","size":1}]})", false},
        {"a key twice", R"({"items":[{"name":"a","name":"b","type":"file","size":1,"modified":""}]})", false},
        {"null name", R"({"items":[{"name":null,"type":"file","size":1,"modified":""}]})", false},
        {"trailing text", R"({"items":[]} x)", false},
        {"cut short", R"({"items":[{"name":"a","type":"file","size":1,"modified":""})", false},
        {"invalid UTF-8", "{\"items\":[{\"name\":\"\xc3(\",\"type\":\"file\",\"size\":1,\"modified\":\"\"}]}",
         false},
        {"raw control character",
         "{\"items\":[{\"name\":\"a\x01\",\"type\":\"file\",\"size\":1,\"modified\":\"\"}]}", false},
    };
    for (const auto& c : cases) {
        const QByteArray body(c.body);
        // The scanner is called directly because decodeListing doesn't reveal which of the two
        // ways produced its result.
        const std::optional<QList<RemoteEntry>> scanned = detail::ListingScanner::scan(body);
        EXPECT_EQ(scanned.has_value(), c.scanned) << c.what;
        // A declined body may be malformed, in which case the document decoder has no list to
        // compare with. Only answered bodies are therefore decoded a second time.
        if (scanned) {
            EXPECT_EQ(*scanned, detail::decodeListingDocument(body)) << c.what;
        }
    }
    const auto escaped = decodeListing(
        R"({"items":[{"name":"Br\u00fccke \"alt\"\\\/\t.pdf","type":"file","size":1,"modified":""}]})");
    ASSERT_EQ(escaped.size(), 1);
    EXPECT_EQ(escaped[0].name, QStringLiteral("Brücke \"alt\"\\/\t.pdf"));
}

TEST(ServerRecords, TunnelTargetsCarryAllElevenFields) {
    const auto targets = decodeTunnels(R"([
        {"name":"rdp-01","host":"rdp01.intern","address":"10.0.0.5","ports":[3389,443],"description":"Terminalserver",
         "windowsAuth":true,"url":"rdp://rdp01.intern","domain":"FIRMA","login":"anna@firma","shortcut":"Terminal",
         "shortcutIcon":false,"unbekannt":{"a":1}},
        {"name":"wiki","host":"wiki.intern","ports":[]}])");
    ASSERT_EQ(targets.size(), 2);
    // Positional initialisation, so the values must follow the declaration order of TunnelTarget.
    // A new or moved field has to be matched here and in the short target below.
    const TunnelTarget full{"rdp-01", "rdp01.intern",       "10.0.0.5", {3389, 443},  "Terminalserver",
                            true,     "rdp://rdp01.intern", "FIRMA",    "anna@firma", "Terminal",
                            false};
    EXPECT_EQ(targets[0], full);
    // Only name, host and ports were sent. An empty ports array is accepted, whereas leaving the
    // key out is an error in the malformed cases.
    EXPECT_EQ(targets[1], (TunnelTarget{"wiki", "wiki.intern", {}, {}, {}, {}, {}, {}, {}, {}, {}}));

    // An absent Boolean differs from false.
    TunnelTarget absentIcon = full;
    // full holds false here and the copy holds nothing. An equality that read a missing value as
    // false would hide that the server never sent the key.
    absentIcon.shortcutIcon.reset();
    EXPECT_NE(absentIcon, full);
}

TEST(ServerRecords, MalformedBodiesFailWholeWithDecodingError) {
    using Decode = std::function<void(const QByteArray&)>;
    // The decoders return different types. Each wrapper drops the result, so one table can hold
    // them all under a single signature.
    const Decode info = [](const QByteArray& b) { decodeServerInfo(b); };
    const Decode shares = [](const QByteArray& b) { decodeShares(b); };
    const Decode listing = [](const QByteArray& b) { decodeListing(b); };
    const Decode tunnels = [](const QByteArray& b) { decodeTunnels(b); };
    // Each body has one defect, and some put it after a valid entry, as in the share list whose
    // second element lacks readOnly: a partial list must not be returned. 9223372036854775808 is
    // one more than qint64 can hold and fails instead of wrapping or being clamped. The empty
    // "modified" in the size cases is not the defect, since unreadable dates are tolerated.
    const struct {
        const char* what;
        Decode decode;
        const char* body;
    } cases[] = {
        {"info not JSON", info, "<html>Kestrune</html>"},
        {"info is an array", info, "[]"},
        {"info name not a string", info, R"({"name":5})"},
        {"share without readOnly", shares, R"([{"name":"A","readOnly":true},{"name":"B"}])"},
        {"share readOnly as text", shares, R"([{"name":"A","readOnly":"true"}])"},
        {"share entry not an object", shares, R"([{"name":"A","readOnly":true},"B"])"},
        {"shares as object", shares, R"({"name":"A","readOnly":true})"},
        {"shares truncated", shares, R"([{"name":"A","readOnly":true})"},
        {"listing without items", listing, R"({"entries":[]})"},
        {"entry without size", listing,
         R"({"items":[{"name":"a","type":"file","modified":"2024-01-01T00:00:00Z"}]})"},
        {"size with fraction", listing, R"({"items":[{"name":"a","type":"file","size":1.5,"modified":""}]})"},
        {"size as text", listing, R"({"items":[{"name":"a","type":"file","size":"12","modified":""}]})"},
        {"size beyond 64 bits", listing,
         R"({"items":[{"name":"a","type":"file","size":9223372036854775808,"modified":""}]})"},
        {"modified as number", listing, R"({"items":[{"name":"a","type":"file","size":1,"modified":0}]})"},
        {"tunnel without ports", tunnels, R"([{"name":"a","host":"a.intern"}])"},
        {"port as text", tunnels, R"([{"name":"a","host":"a.intern","ports":["22"]}])"},
        {"windowsAuth as number", tunnels,
         R"([{"name":"a","host":"a.intern","ports":[22],"windowsAuth":1}])"},
        {"tunnel without host", tunnels, R"([{"name":"a","ports":[22]}])"},
        {"empty body", tunnels, ""},
    };
    for (const auto& c : cases) {
        try {
            c.decode(QByteArray(c.body));
            // Reached only when the decoder returned normally. The failure is recorded without
            // leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const Error& error) {
            // An Error from another domain is caught too and fails here with its domain name.
            // Exceptions of other types are not caught and end the test.
            EXPECT_TRUE(error.inDomain(ErrorDomain::kDecoding))
                << c.what << ": " << qPrintable(error.domainName());
            EXPECT_FALSE(error.description().isEmpty()) << c.what;
        }
    }
}

}  // namespace
}  // namespace kestrune
