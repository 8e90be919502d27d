// The pure rules of the tunnels: address plan, Windows account names, labels and the tunnel URL.
#include "app/tunnels/AddressPlan.h"
#include "app/tunnels/TunnelService.h"
#include "app/tunnels/WindowsLogins.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace kestrune::tunnels {
namespace {

// Pins rules that turn given values into text: a host name into a loopback address, a target and
// account into a Windows account name and comment, a server address into a WebSocket URL. The
// tests mostly walk a local table of inputs and expected results, call the rule directly and share
// no state. The address rule also gets a sweep over thousands of generated names, because its
// range has to hold for any host and not just for known ones.
TEST(AddressPlanTest, KnownHostsGiveTheirAddresses) {
    struct Case {
        const char* host;
        const char* address;
    };
    const Case cases[] = {
        {"abc", "127.77.152.15"},
        {"ABC", "127.77.152.15"},  // upper-cased before hashing
        {"aBc", "127.77.152.15"},
        {"", "127.77.220.13"},  // the hash's start value itself
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loopbackAddress(QString::fromUtf8(c.host)), QLatin1String(c.address)) << c.host;
    }
}

TEST(AddressPlanTest, EveryAddressStaysInsideThePlan) {
    // Anchored at both ends with escaped dots, so extra text around the address fails; the two
    // groups capture the octets that vary.
    const QRegularExpression shape(QStringLiteral("^127\\.77\\.(\\d+)\\.(\\d+)$"));
    const QStringList hosts = {QStringLiteral("intranet.halvorn.local"), QStringLiteral("straße.example"),
                               QStringLiteral("STRASSE.EXAMPLE"), QStringLiteral("日本.jp"),
                               QStringLiteral("x")};
    QStringList many = hosts;
    // Each varying octet has 250 permitted values, so thousands of names are needed to give the
    // edges of both ranges a fair chance of turning up.
    for (int i = 0; i < 5000; ++i) {
        many << QStringLiteral("host-%1.firma.local").arg(i);
    }
    for (const QString& host : many) {
        const QRegularExpressionMatch m = shape.match(loopbackAddress(host));
        // Stops the test here, because without a match both captures are empty and would be read
        // as 0.
        ASSERT_TRUE(m.hasMatch()) << qPrintable(host);
        const int third = m.captured(1).toInt();
        const int fourth = m.captured(2).toInt();
        EXPECT_TRUE(third >= 1 && third <= 250) << qPrintable(host);
        EXPECT_TRUE(fourth >= 2 && fourth <= 251) << qPrintable(host);
        // toInt() reads "07" as 7, so the range checks alone would let a padded octet through;
        // some address parsers take a leading zero as octal.
        EXPECT_FALSE(m.captured(1).startsWith(u'0') || m.captured(2).startsWith(u'0')) << qPrintable(host);
    }
    // Full Unicode upper-casing: ß becomes SS, so both spellings share an address.
    EXPECT_EQ(loopbackAddress(QStringLiteral("straße.example")),
              loopbackAddress(QStringLiteral("STRASSE.EXAMPLE")));
}

// The order of precedence is a non-empty login, then a user name that already holds an at sign or
// backslash, then domain and user joined by a backslash, then the bare user name.
TEST(WindowsAccountNameTest, FollowsLoginDomainAndUserName) {
    struct Case {
        const char* what;
        std::optional<QString> login;
        // Absent and empty differ here, unlike for the login: no domain gives "mmuster", while an
        // empty one still adds the separator and gives "\mmuster".
        std::optional<QString> domain;
        QString user;
        QString expected;
    };
    const Case cases[] = {
        {"explicit login", QStringLiteral("admin"), QStringLiteral("FIRMA"), QStringLiteral("mmuster"),
         QStringLiteral("admin")},
        {"domain and plain user", std::nullopt, QStringLiteral("FIRMA"), QStringLiteral("mmuster"),
         QStringLiteral("FIRMA\\mmuster")},
        {"user with at sign", std::nullopt, QStringLiteral("FIRMA"), QStringLiteral("m@firma.de"),
         QStringLiteral("m@firma.de")},
        {"user with backslash", std::nullopt, QStringLiteral("FIRMA"), QStringLiteral("ALT\\m"),
         QStringLiteral("ALT\\m")},
        {"neither login nor domain", std::nullopt, std::nullopt, QStringLiteral("mmuster"),
         QStringLiteral("mmuster")},
        {"empty login counts as absent", QString(), QStringLiteral("FIRMA"), QStringLiteral("mmuster"),
         QStringLiteral("FIRMA\\mmuster")},
        {"empty domain", std::nullopt, QString(), QStringLiteral("mmuster"), QStringLiteral("\\mmuster")},
    };
    for (const Case& c : cases) {
        TunnelTarget target;
        target.name = QStringLiteral("srv");
        target.login = c.login;
        target.domain = c.domain;
        const Account account{QStringLiteral("https://kestrune.example"), c.user, QStringLiteral("pw"), {}};
        EXPECT_EQ(windowsAccountName(target, account), c.expected) << c.what;
    }
}

// The label is the shortcut if there is one, else the description, else the target's name. The
// first case sets both optional values, which proves that the shortcut wins.
TEST(WindowsAccountNameTest, CommentEndsInTheTargetsLabel) {
    struct Case {
        std::optional<QString> shortcut;
        std::optional<QString> description;
        QString expectedEnd;
    };
    const Case cases[] = {
        {QStringLiteral("Intranet"), QStringLiteral("Das Intranet"), QStringLiteral("Intranet")},
        {std::nullopt, QStringLiteral("Das Intranet"), QStringLiteral("Das Intranet")},
        {std::nullopt, std::nullopt, QStringLiteral("srv")},
    };
    for (const Case& c : cases) {
        TunnelTarget target;
        target.name = QStringLiteral("srv");
        target.shortcut = c.shortcut;
        target.description = c.description;
        // Compares the whole comment, not just its end, so a changed prefix or dash fails as well.
        EXPECT_EQ(WindowsLogins::comment(target),
                  QStringLiteral(u"Von Kestrune angelegt \u2013 Anmeldung an ") + c.expectedEnd);
    }
}

// https becomes wss and http becomes ws; an address without a scheme is treated as https. The
// server's own port and path are kept, and the tunnel path is appended to them.
TEST(TunnelUrlTest, FollowsTheServerAddress) {
    struct Case {
        const char* server;
        const char* name;
        quint16 port;
        const char* expected;  // nullptr: no URL
    };
    const Case cases[] = {
        {"https://kestrune.example", "srv", 3389, "wss://kestrune.example/api/tunnel/srv/3389"},
        {"http://kestrune.example:8080", "srv", 22, "ws://kestrune.example:8080/api/tunnel/srv/22"},
        {"kestrune.example", "srv", 22, "wss://kestrune.example/api/tunnel/srv/22"},
        {"https://kestrune.example/drive", "srv", 80, "wss://kestrune.example/drive/api/tunnel/srv/80"},
        {"https://kestrune.example", "mit leer", 80, "wss://kestrune.example/api/tunnel/mit%20leer/80"},
        {"https://", "srv", 80, nullptr},
    };
    for (const Case& c : cases) {
        const Account account{QString::fromUtf8(c.server), QStringLiteral("u"), QStringLiteral("p"), {}};
        const std::optional<QUrl> url = TunnelService::tunnelUrl(account, QString::fromUtf8(c.name), c.port);
        if (!c.expected) {
            EXPECT_FALSE(url) << c.server;
            // Leaves before the comparison below, since building a std::string from nullptr is
            // undefined.
            continue;
        }
        // An ASSERT rather than an EXPECT, because the next line dereferences the optional.
        ASSERT_TRUE(url) << c.server;
        // The fully encoded form keeps "mit%20leer" as it is sent; the default form may show the
        // space decoded and hide a missing escape.
        EXPECT_EQ(url->toString(QUrl::FullyEncoded).toStdString(), std::string(c.expected)) << c.server;
    }
}

}  // namespace
}  // namespace kestrune::tunnels
