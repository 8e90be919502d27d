// The account record's pure rules: address normalisation, the domain identifier, equality and the stored
// form.
#include "access/Account.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Feeds fixed values to the account record's free functions and its JSON conversion and compares
// the results, with no secret store, network or event loop involved. Each test builds its own
// values and shares nothing with the others, so they can run in any order. Two tests walk tables
// that mix accepted and rejected input. The others change copies of a base account and check which
// fields matter to the identifier, to equality and to the stored keys.
struct NormalizeCase {
    const char* input;
    std::optional<const char*> expected;
};

TEST(NormalizeServer, Table) {
    const NormalizeCase cases[] = {
        {"  host/webdav/  ", "https://host"},
        {"\n\thost\r\n", "https://host"},
        {"host:8443/", "https://host:8443"},
        {"https://host/sub/", "https://host/sub"},
        {"https://host/sub///", "https://host/sub"},
        {"https://host//webdav", "https://host/"},
        {"https://host/WebDAV", "https://host"},
        {"https://host/webdav/webdav", "https://host/webdav"},
        {"dateien.example.de:8443/basis/webdav", "https://dateien.example.de:8443/basis"},
        {"http://host", std::nullopt},
        {"HTTPS://host", std::nullopt},
        {"Https://host", std::nullopt},
        {"", std::nullopt},
        {"   \t ", std::nullopt},
        {"https://", std::nullopt},
        {"https:///pfad", std::nullopt},
        {"https://mein host", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto result = normalizeServer(QString::fromUtf8(c.input));
        if (c.expected) {
            EXPECT_EQ(result, std::optional<QString>(QString::fromUtf8(*c.expected))) << c.input;
        } else {
            // The address that was wrongly accepted is printed, since the input alone would not
            // show what it became.
            EXPECT_EQ(result, std::nullopt) << c.input << " -> " << qPrintable(result.value_or(QString()));
        }
    }
}

TEST(DomainIdentifier, ShapeValueAndWhatItDependsOn) {
    const Account anna{QStringLiteral("https://host"), QStringLiteral("anna"), QStringLiteral("pw"),
                       std::nullopt};
    const QString id = domainIdentifier(anna);
    // Six bytes at two hex digits each make the twelve characters.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^kestrune-[0-9a-f]{12}$")).match(id).hasMatch())
        << qPrintable(id);
    // First six bytes of SHA-256("https://host|anna").
    EXPECT_EQ(id, QStringLiteral("kestrune-eff310dfca9b"));

    Account shouting = anna;
    shouting.server = QStringLiteral("https://HOST");
    shouting.username = QStringLiteral("Anna");
    EXPECT_EQ(domainIdentifier(shouting), id);

    // Password and company stay out of the hash, so a changed password keeps the identifier.
    Account newPassword = anna;
    newPassword.password = QStringLiteral("anders");
    newPassword.company = QStringLiteral("Halvorn IT");
    EXPECT_EQ(domainIdentifier(newPassword), id);

    Account bernd = anna;
    bernd.username = QStringLiteral("bernd");
    EXPECT_NE(domainIdentifier(bernd), id);

    // Non-ASCII names are hashed as UTF-8.
    const Account juergen{
        QStringLiteral("https://dateien.example.de:8443/sub"), QStringLiteral("Jürgen"), {}, {}};
    EXPECT_EQ(domainIdentifier(juergen), QStringLiteral("kestrune-7f37e90de4d1"));
}

TEST(AccountEquality, AbsentAndEmptyCompanyDiffer) {
    const Account base{QStringLiteral("https://host"), QStringLiteral("anna"), QStringLiteral("pw"),
                       std::nullopt};
    Account empty = base;
    // An optional holding an empty string is not equal to one holding nothing.
    empty.company = QString();
    EXPECT_NE(base, empty);
    Account same = base;
    EXPECT_EQ(base, same);
    same.password = QStringLiteral("PW");
    EXPECT_NE(base, same);
}

TEST(AccountJson, StoredFormRoundTripsAndOmitsAbsentCompany) {
    // The colon, the quote and the umlaut in the password test JSON escaping and UTF-8 on the way
    // out and back.
    const Account withCompany{QStringLiteral("https://host:8443/sub"), QStringLiteral("anna"),
                              QStringLiteral("p:w\"ö"), QStringLiteral("Halvorn IT")};
    EXPECT_EQ(Account::fromJson(withCompany.toJson()), withCompany);

    Account without = withCompany;
    without.company.reset();
    // An absent company leaves no key at all, not a null. QJsonObject::keys() is sorted, hence the
    // alphabetical list.
    const QJsonObject object = QJsonDocument::fromJson(without.toJson()).object();
    EXPECT_EQ(object.keys(), (QStringList{"password", "server", "username"}));
    EXPECT_EQ(Account::fromJson(without.toJson()), without);

    Account emptyCompany = without;
    // An empty company has to be written, or it would be read back as absent and compare unequal.
    emptyCompany.company = QString();
    EXPECT_EQ(Account::fromJson(emptyCompany.toJson()), emptyCompany);
}

TEST(AccountJson, ReadingNeedsServerUserAndPassword) {
    // A null company and unknown keys are tolerated, but a value of the wrong type rejects the
    // whole record, even for the optional company.
    const struct {
        const char* json;
        bool loads;
    } cases[] = {
        {R"({"server":"https://h","username":"u","password":"p"})", true},
        {R"({"server":"https://h","username":"u","password":"p","company":null,"extra":1})", true},
        {R"({"server":"https://h","username":"u"})", false},
        {R"({"server":"https://h","password":"p"})", false},
        {R"({"username":"u","password":"p"})", false},
        {R"({"server":1,"username":"u","password":"p"})", false},
        {R"({"server":"https://h","username":"u","password":"p","company":7})", false},
        {R"(["https://h","u","p"])", false},
        {"kein json", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Account::fromJson(c.json).has_value(), c.loads) << c.json;
    }
    // The table checks only whether a record loads; this checks that a missing key gives no
    // company, not an empty one.
    const auto noCompany = Account::fromJson(R"({"server":"https://h","username":"u","password":"p"})");
    ASSERT_TRUE(noCompany);
    EXPECT_EQ(noCompany->company, std::nullopt);
}

}  // namespace
}  // namespace kestrune
