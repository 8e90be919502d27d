// The server client's request-side rules that need no server: URLs, authentication, path encoding, dates and
// the error values.
#include "access/APIError.h"
#include "access/KestruneAPI.h"
#include "access/ServerPaths.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// The defaults matter: "anna" and "pw" are the pair behind the expected header in
// BasicAuthorization. Strings go through fromUtf8, so a name such as "jürgen" reaches the client
// as real characters and not as single bytes.
Account accountAt(const char* server, const char* user = "anna", const char* password = "pw") {
    return {QString::fromUtf8(server), QString::fromUtf8(user), QString::fromUtf8(password), std::nullopt};
}

// Only slashes split the input; empty pieces are dropped, so leading, trailing and doubled slashes
// vanish and "///" becomes "". Within a piece everything outside the second row's set is escaped
// by its UTF-8 bytes: "ö" turns into %C3%B6. The semicolon is escaped although its neighbours ","
// and "=" stay.
TEST(EncodePath, Table) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"/Ordner//Unter Ordner/", "Ordner/Unter%20Ordner"},
        {"-._~!$&'()*+,=:@", "-._~!$&'()*+,=:@"},
        {"a;b", "a%3Bb"},
        {"100% #1?", "100%25%20%231%3F"},
        {"Größe/Ä", "Gr%C3%B6%C3%9Fe/%C3%84"},
        {"a\"<>[]\\^`{|}", "a%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
        {"", ""},
        {"///", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ServerPaths::encode(QString::fromUtf8(c.input)), QString::fromUtf8(c.expected)) << c.input;
    }
}

// The paths the server answers; each part is encoded on its own.
TEST(ServerPaths, Layout) {
    const QString share = QStringLiteral("Team A");
    // Holds a slash, an umlaut and a space at once: the slash has to survive as a separator while
    // the other two are escaped. The same pair goes to file, folder and webdav, whose results
    // differ in the prefix alone.
    const QString path = QStringLiteral("Ordner/ä b.txt");
    const struct {
        QString made;
        const char* expected;
    } cases[] = {
        {ServerPaths::info(), "/api/info"},
        {ServerPaths::shares(), "/api/shares"},
        {ServerPaths::tunnels(), "/api/tunnels"},
        {ServerPaths::tunnelIcon(QStringLiteral("web server")), "/api/tunnels/web%20server/icon"},
        {ServerPaths::tunnelRelay(QStringLiteral("web/server"), 8443), "/api/tunnel/web/server/8443"},
        {ServerPaths::file(share, path), "/api/files/Team%20A/Ordner/%C3%A4%20b.txt"},
        {ServerPaths::folder(share, path), "/api/folders/Team%20A/Ordner/%C3%A4%20b.txt"},
        {ServerPaths::webdav(share, path), "/webdav/Team%20A/Ordner/%C3%A4%20b.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.made, QString::fromUtf8(c.expected));
    }
}

// A missing zone is read as UTC, and an offset is subtracted: 09:30:05-05:30 gives 15:00:05Z.
// Fractions are cut to milliseconds and not rounded, so .9999 stays in its second as .999. The
// refused rows cover values out of range (hour 24, second 60, year 0, offset minute 60), a
// superscript two that is no ASCII digit, a lower-case z, an offset without its colon and a date
// without a time.
TEST(ParseDate, Table) {
    const struct {
        const char* input;
        const char* expected;  // UTC, or nullptr for "cannot be read"
    } cases[] = {
        {"2024-03-01T09:30:05.5+02:00", "2024-03-01T07:30:05.500Z"},
        {"2024-03-01T09:30:05", "2024-03-01T09:30:05.000Z"},
        {"2024-03-01T09:30:05.123456Z", "2024-03-01T09:30:05.123Z"},
        {"2024-03-01T09:30:05.Z", "2024-03-01T09:30:05.000Z"},
        {"2024-03-01T09:30:05.25", "2024-03-01T09:30:05.250Z"},
        {"2024-03-01T09:30:05-05:30", "2024-03-01T15:00:05.000Z"},
        {"2024-12-31T23:30:00+00:00", "2024-12-31T23:30:00.000Z"},
        {"2024-03-01T09:30:05.9999Z", "2024-03-01T09:30:05.999Z"},
        {"1999-12-31T23:59:59.1-00:30", "2000-01-01T00:29:59.100Z"},
        {"2024-03-01T09:30:05Z+01:00", nullptr},
        {"2024-03-01T24:00:00Z", nullptr},
        {"2024-03-01T09:30:60Z", nullptr},
        {"0000-01-01T00:00:00Z", nullptr},
        {"2024-03-01T09:30:05+24:00", nullptr},
        {"2024-03-01T09:30:05+01:60", nullptr},
        {"2024-03-01T09:30:05.1\u00b2Z", nullptr},
        {"2024-03-01T09:30:05z", nullptr},
        {"2024-03-01T09:30:05+0200", nullptr},
        {"2024-02-30T00:00:00Z", nullptr},
        {"2024-03-01", nullptr},
        {"gestern", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = KestruneAPI::parseDate(QString::fromUtf8(c.input));
        if (!c.expected) {
            EXPECT_EQ(parsed, std::nullopt) << c.input;
            // The formatting below would dereference an empty optional for rows that must be
            // refused.
            continue;
        }
        ASSERT_TRUE(parsed) << c.input;
        // The comparison goes through formatDate, so a mismatch can come from either function;
        // FormatDate below checks the formatter on its own.
        EXPECT_EQ(KestruneAPI::formatDate(*parsed), QString::fromLatin1(c.expected)) << c.input;
    }
}

TEST(FormatDate, UtcWithThreeFractionDigits) {
    // 11:30:05.250 at two hours east of UTC is 09:30:05.250Z. The epoch case after it shows that a
    // zero fraction is still written out as .000.
    const QDateTime local(QDate(2024, 3, 1), QTime(11, 30, 5, 250), Qt::OffsetFromUTC, 2 * 3600);
    EXPECT_EQ(KestruneAPI::formatDate(local), QStringLiteral("2024-03-01T09:30:05.250Z"));
    EXPECT_EQ(KestruneAPI::formatDate(QDateTime::fromSecsSinceEpoch(0, Qt::UTC)),
              QStringLiteral("1970-01-01T00:00:00.000Z"));
}

// The value is the Base64 form of user, colon and password as UTF-8, here "anna:pw". Colons in the
// password need no escape because a reader splits at the first one. An empty password still keeps
// the separator: "anna:" gives YW5uYTo=.
TEST(BasicAuthorization, Utf8UserAndPasswordWithColons) {
    EXPECT_EQ(KestruneAPI(accountAt("https://h")).basicAuthorization(), QByteArray("Basic YW5uYTpwdw=="));
    EXPECT_EQ(KestruneAPI(accountAt("https://h", "jürgen", "pa:ss wört")).basicAuthorization(),
              QByteArray("Basic asO8cmdlbjpwYTpzcyB3w7ZydA=="));
    EXPECT_EQ(KestruneAPI(accountAt("https://h", "anna", "")).basicAuthorization(),
              QByteArray("Basic YW5uYTo="));
}

// Paths arrive already encoded and must not be encoded again, or %23 would become %2523. They are
// appended to the server address, so a base path such as "/sub" stays in front. A share without a
// path yields a trailing slash, which addresses the share's root.
TEST(MakeRequest, UrlKeepsBasePathPortAndEncodedPieces) {
    const struct {
        const char* server;
        QString path;
        const char* url;
    } cases[] = {
        {"https://host/sub", QStringLiteral("/api/shares"), "https://host/sub/api/shares"},
        {"https://host:8443", QStringLiteral("/api/info"), "https://host:8443/api/info"},
        {"https://host", ServerPaths::file(QStringLiteral("A #1"), {}), "https://host/api/files/A%20%231/"},
        {"https://host", ServerPaths::file(QStringLiteral("P"), QStringLiteral("a;b/100%?/x&y=z:@!/Größe")),
         "https://host/api/files/P/a%3Bb/100%25%3F/x&y=z:@!/Gr%C3%B6%C3%9Fe"},
    };
    for (const auto& c : cases) {
        const KestruneAPI api(accountAt(c.server));
        const QNetworkRequest request = api.makeRequest(c.path, "MOVE");
        // toEncoded shows the escapes as they go on the wire; the default toString would decode
        // some of them and hide a difference.
        EXPECT_EQ(request.url().toEncoded(), QByteArray(c.url)) << c.server;
        EXPECT_EQ(request.rawHeader("Authorization"), api.basicAuthorization());
        // Qt has no dedicated call for MOVE, so the verb travels in this attribute.
        EXPECT_EQ(request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray(), QByteArray("MOVE"));
    }
}

TEST(MakeRequest, AddressThatIsNoUrlIsBadServer) {
    // In turn: no address at all, a space in the host, a port above 65535, and text without a
    // scheme.
    for (const char* server : {"", "https://mein host", "https://host:99999", "nur text"}) {
        try {
            KestruneAPI(accountAt(server)).makeRequest(QStringLiteral("/api/info"), "GET");
            // Reached only if nothing was thrown. ADD_FAILURE records the failure without leaving
            // the loop, so the remaining addresses are still tried.
            ADD_FAILURE() << server << ": formed a request";
        } catch (const Error& error) {
            EXPECT_EQ(apiErrorOf(error), APIError::badServer) << server;
            EXPECT_EQ(error.description(), QStringLiteral("Ungültige Serveradresse."));
        }
    }
}

TEST(KestruneAPI, UserAgentNamesTheProductVersion) {
    BuildSettings settings;
    settings.productVersion = QStringLiteral("2.4.1");
    EXPECT_EQ(KestruneAPI(accountAt("https://h"), settings).userAgent(), QByteArray("Kestrune-macOS/2.4.1"));
    // An empty version is replaced by "?", which keeps the product/version form of the header.
    settings.productVersion.clear();
    EXPECT_EQ(KestruneAPI(accountAt("https://h"), settings).userAgent(), QByteArray("Kestrune-macOS/?"));
}

// The status is part of the text for the server case alone; the other rows pass 0 and must get 0
// back from apiStatusOf.
TEST(APIErrorValues, TextsAndCaseRoundTrip) {
    const struct {
        APIError error;
        int status;
        const char* text;
    } cases[] = {
        {APIError::server, 500, "Serverfehler (500)."},
        {APIError::badServer, 0, "Ungültige Serveradresse."},
        {APIError::unauthorized, 0, "Benutzername oder Passwort ist falsch."},
        {APIError::forbidden, 0, "Keine Berechtigung."},
        {APIError::notFound, 0, "Nicht gefunden."},
        {APIError::locked, 0, "Die Datei ist gerade von jemand anderem geöffnet."},
        {APIError::conflict, 0, "Konflikt auf dem Server."},
        {APIError::invalidResponse, 0, "Unerwartete Antwort vom Server."},
    };
    for (const auto& c : cases) {
        const Error error = makeError(c.error, c.status);
        EXPECT_EQ(error.description(), QString::fromUtf8(c.text));
        EXPECT_EQ(apiErrorOf(error), c.error) << c.text;
        EXPECT_EQ(apiStatusOf(error), c.status) << c.text;
    }
    // An error from another domain yields no APIError, so a transport failure cannot be mistaken
    // for an answer of the server.
    const Error transport(ErrorDomain::kNetwork, 1, QStringLiteral("x"));
    EXPECT_EQ(apiErrorOf(transport), std::nullopt);
}

}  // namespace
}  // namespace kestrune
