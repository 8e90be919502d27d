// Decoding, versions, the signature file format, signature checks and the download address rule.
#include "app/updater/Signature.h"
#include "app/updater/UpdateError.h"
#include "app/updater/UpdateManifest.h"
#include "app/updater/Updater.h"
#include "tests/updater/UpdaterFixture.h"

#include <gtest/gtest.h>

namespace kestrune::updater {
namespace {

using test::TestKeys;

// Gives the code of the Error that decoding throws, or nullopt when the JSON is accepted, so a
// table row that expects a code also fails if nothing is thrown. The domain check is an EXPECT and
// does not stop the function: the code is still returned and compared.
std::optional<qint64> decodingCode(const QByteArray& json) {
    try {
        decodeManifest(json);
    } catch (const Error& e) {
        EXPECT_EQ(e.domain(), ErrorDomain::kDecoding);
        return e.code();
    }
    return std::nullopt;
}

TEST(UpdateManifestTest, DecodesAllFieldsAndLeavesOptionalOnesOut) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: a size read through a double would
    // come back changed and fail the comparison. The unknown key "extra" must be ignored, and
    // 14:00 at offset +02:00 has to come out as the same instant as 12:00 UTC.
    const UpdateManifest full = decodeManifest(
        R"({"component":"client-macos","version":"2.1.0","url":"https://h/a.zip","sha256":"AB",)"
        R"("size":9007199254740993,"notes":"n","pkgUrl":"https://h/a.deb","pkgSha256":"cd",)"
        R"("expires":"2030-06-01T14:00:00+02:00","extra":1})");
    // The hash stays "AB": decoding keeps the letter case it was given.
    EXPECT_EQ(full,
              (UpdateManifest{"client-macos", "2.1.0", "https://h/a.zip", "AB", 9007199254740993LL,
                              QStringLiteral("n"), QStringLiteral("https://h/a.deb"), QStringLiteral("cd"),
                              QDateTime(QDate(2030, 6, 1), QTime(12, 0), Qt::UTC)}));

    // A null for an optional key counts like a missing one, while a null for the required url is
    // an error in the next test.
    const UpdateManifest minimal =
        decodeManifest(R"({"component":"c","version":"1","url":"u","sha256":"s","pkgUrl":null})");
    EXPECT_FALSE(minimal.size || minimal.notes || minimal.pkgUrl || minimal.pkgSha256 || minimal.expires);
}

TEST(UpdateManifestTest, RefusesMissingKeysAndWrongTypes) {
    // A required key that is missing or null gives 4865. A value of the wrong type gives 4864, and
    // so does text that is no JSON object at all. Sizes must be whole numbers within qint64: 1.5
    // has a fraction, and 1e30 is far above the limit of about 9.2e18.
    const struct {
        const char* json;
        std::optional<qint64> code;
    } cases[] = {
        {R"({"component":"c","version":"1","sha256":"s"})", 4865},             // no url
        {R"({"component":"c","version":"1","url":null,"sha256":"s"})", 4865},  // null url
        {R"({"component":"c","version":1,"url":"u","sha256":"s"})", 4864},     // version a number
        {R"({"component":"c","version":"1","url":"u","sha256":"s","size":"5"})", 4864},
        {R"({"component":"c","version":"1","url":"u","sha256":"s","size":1.5})", 4864},
        {R"({"component":"c","version":"1","url":"u","sha256":"s","size":1e30})", 4864},
        {R"({"component":"c","version":"1","url":"u","sha256":"s","pkgUrl":7})", 4864},
        {R"([{"component":"c"}])", 4864},
        {"not json", 4864},
        {"", 4864},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodingCode(c.json), c.code) << c.json;
    }
}

TEST(UpdateManifestTest, ComparesVersionsPieceByPiece) {
    // Pieces compare as numbers, so 10 beats 9, and missing ones count as zero: 2.1 and 2.1.0 are
    // equal both ways. Empty pieces are dropped: 1..2 becomes 1, 2 and beats 1.1, where reading
    // the gap as zero would give 1.0.2 and lose. A version with a piece that is no number, holds a
    // blank or overflows is not newer, so the long row of nines does not beat 1.
    const struct {
        const char* version;
        const char* current;
        bool newer;
    } cases[] = {
        {"2.1.10", "2.1.9", true}, {"2.2", "2.1.9", true},
        {"2.1", "2.1.0", false},   {"2.1.0", "2.1", false},
        {"3", "2.99.99", true},    {"2.1.1", "2.1.1", false},
        {"2.1.1", "0.0.0", true},  {"0.0.1", "0.0.0", true},
        {"1.0", "1.0.1", false},   {"1-beta", "0", false},
        {"1.+2", "1.1", true},     {"1.-2", "1.0", false},
        {"1..2", "1.1", true},     {"99999999999999999999", "1", false},
        {"1. 2", "1.1", false},    {"", "0.0.0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isNewer(QString::fromLatin1(c.version), QString::fromLatin1(c.current)), c.newer)
            << c.version << " vs " << c.current;
    }
}

TEST(UpdateManifestTest, ComparesPackageVersionsAsDebianDoes) {
    // Unlike in isNewer, missing pieces are not zero here: 1.0 sorts before 1.0.0. A tilde sorts
    // even before the end of the text, so 1.0.0~rc1 comes before 1.0.0. The epoch before the colon
    // decides first (1:0.1 beats 9.9) and counts as 0 when absent.
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.0.0", "1.0.0", 0},      {"0.9.0", "1.0.0", -1},     {"1.0.10", "1.0.9", 1},
        {"1.0", "1.0.0", -1},       {"1.0.0~rc1", "1.0.0", -1}, {"1.0.0~rc1", "1.0.0~rc2", -1},
        {"1.0.0+deb1", "1.0.0", 1}, {"1.0.0-1", "1.0.0", 1},    {"1.0.0-1", "1.0.0-0", 1},
        {"1:0.1", "9.9", 1},        {"0:1.0.0", "1.0.0", 0},    {"1.0a", "1.0+", -1},
        {"1.001", "1.1", 0},        {"2.1.0", "2.1.0", 0},
    };
    for (const Case& c : cases) {
        const int forward = compareDebianVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b));
        const int backward = compareDebianVersions(QString::fromLatin1(c.b), QString::fromLatin1(c.a));
        // Results are reduced to -1, 0 or 1 because their size does not matter. The swapped call
        // must give the opposite sign, or sorting by this function would depend on the argument
        // order.
        EXPECT_EQ((forward > 0) - (forward < 0), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ((backward > 0) - (backward < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

TEST(SignatureFileTest, AcceptsBlanksAroundButNothingInside) {
    const QByteArray body = "manifest";
    const QByteArray file = test::signatureFile(body, QStringLiteral("update"));  // Base64 + "\n"
    const QByteArray base64 = file.trimmed();
    // The bytes that the accepted rows must decode to, with or without blanks around the text.
    const QByteArray der = QByteArray::fromBase64(base64);
    const QByteArray half = base64.left(base64.size() / 2);
    // The row with '-' and '_' uses the URL-safe alphabet. A signature may happen to contain
    // neither '+' nor '/'; then the replacement changes nothing and the text must still be
    // accepted, so the expected value is computed from the count of both signs.
    const struct {
        QByteArray text;
        bool accepted;
    } cases[] = {
        {base64, true},
        {base64 + "\n", true},
        {"\r\n \t" + base64 + "\r\n\r\n", true},
        {half + "\n" + base64.mid(half.size()), false},  // broken across two lines
        {half + " " + base64.mid(half.size()), false},
        {base64.left(base64.size() - 1), false},  // padding cut off
        {base64 + "=", false},
        {QByteArray(base64).replace('+', '-').replace('/', '_'), base64.count('+') + base64.count('/') == 0},
        {"", false},
        {"\n", false},
        {QByteArray("\xff\xfe") + base64, false},  // not UTF-8
    };
    for (const auto& c : cases) {
        // A row that should be refused but returns fails on EXPECT_TRUE, and one that should be
        // accepted but throws fails on EXPECT_FALSE. A refusal must also carry badSignature,
        // whatever was wrong with the text.
        try {
            EXPECT_EQ(readSignatureFile(c.text), der) << c.text.constData();
            EXPECT_TRUE(c.accepted) << c.text.constData();
        } catch (const Error& e) {
            EXPECT_TRUE(UpdateError::is(e, UpdateError::badSignature)) << e.description().toStdString();
            EXPECT_FALSE(c.accepted) << c.text.constData();
        }
    }
}

TEST(SignatureTest, VerifiesOnlyTheExactBodyWithTheRightKey) {
    const TestKeys& keys = TestKeys::get();
    const QByteArray body = R"({"component":"client-macos"})";
    const QByteArray der = readSignatureFile(test::signatureFile(body, QStringLiteral("update")));
    // This signature belongs to the P-384 key and the same body, so the refusal expected below is
    // due to the kind of key and not to a mismatch.
    const QByteArray p384Signature = readSignatureFile(test::signatureFile(body, QStringLiteral("p384")));
    QByteArray flipped = body;
    // Byte 5 is the 'p' of component; flipping its lowest bit makes it 'q' and leaves the length
    // unchanged.
    flipped[5] = char(flipped[5] ^ 1);
    QByteArray longer = der;
    longer.append('\0');  // trailing garbage after the DER sequence

    const struct {
        const char* what;
        QByteArray pem;
        QByteArray data;
        QByteArray signature;
        bool valid;
    } cases[] = {
        {"signed body", keys.publicPem("update"), body, der, true},
        {"added line break", keys.publicPem("update"), body + "\n", der, false},
        {"one bit flipped", keys.publicPem("update"), flipped, der, false},
        {"other key", keys.publicPem("other"), body, der, false},
        {"P-384 key and signature", keys.publicPem("p384"), body, p384Signature, false},
        {"no key", QByteArray(), body, der, false},
        {"not a key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", body, der, false},
        {"not DER", keys.publicPem("update"), body, "abc", false},
        {"DER with trailing bytes", keys.publicPem("update"), body, longer, false},
    };
    // An unreadable key or a signature that is not DER must give false, not an exception: nothing
    // here catches one, so it would fail the test.
    for (const auto& c : cases) {
        EXPECT_EQ(verifySignature(c.pem, c.data, c.signature), c.valid) << c.what;
    }
}

TEST(SignatureTest, HashesFilesInLowerCaseHex) {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/f");
    test::writeAll(path, QByteArray(3 << 20, 'a'));  // more than one read chunk
    EXPECT_EQ(sha256FileHex(path), sha256Hex(QByteArray(3 << 20, 'a')));
    // The comparison above would miss a mistake shared by both functions, so sha256Hex is also
    // held to the well-known SHA-256 value of "abc".
    EXPECT_EQ(sha256Hex("abc"),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // A missing file has to throw and must not pass as an empty one, which has a valid hash of its
    // own.
    EXPECT_THROW(sha256FileHex(dir.path() + QStringLiteral("/missing")), Error);
}

TEST(DownloadAddressTest, AllowsHttpsOnTheUpdateHostOnly) {
    UpdaterOptions options;
    options.settings.updateHost = QStringLiteral("https://updates.halvorn-it.de");
    const Updater updater(options);
    // The host compares without regard to case and the port is free, but the scheme must be
    // written in lower case. A name that merely begins with the update host, has it before an @
    // (where it is user information) or carries it in the path is refused, as are addresses
    // without a host or with a blank after it.
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {
        {"https://updates.halvorn-it.de/kestrune/a.zip", true},
        {"https://UPDATES.Halvorn-IT.de/a.zip", true},
        {"https://updates.halvorn-it.de:8443/a.zip", true},
        {"HTTPS://updates.halvorn-it.de/a.zip", false},
        {"Https://updates.halvorn-it.de/a.zip", false},
        {"http://updates.halvorn-it.de/a.zip", false},
        {"https://updates.halvorn-it.de.evil.example/a.zip", false},
        {"https://updates.halvorn-it.de@evil.example/a.zip", false},
        {"https://evil.example/updates.halvorn-it.de/a.zip", false},
        {"ftp://updates.halvorn-it.de/a.zip", false},
        {"https:///a.zip", false},
        {"/a.zip", false},
        {"", false},
        {"https://updates.halvorn-it.de /a.zip", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updater.isAllowedDownload(QString::fromLatin1(c.address)), c.allowed) << c.address;
    }
}

TEST(UpdateErrorTest, CarriesTheGermanTexts) {
    // make puts the path into the text, while message gives the text for a code without an error
    // object. The wording is compared in full, so changing it means changing it here too.
    EXPECT_EQ(
        UpdateError::make(UpdateError::notWritable, QStringLiteral("/opt/x")).description(),
        QStringLiteral("Keine Schreibrechte für /opt/x. Bitte einen Administrator das Update installieren "
                       "lassen."));
    EXPECT_EQ(UpdateError::message(UpdateError::badSignature),
              QStringLiteral("Die Update-Information ist nicht korrekt signiert."));
    EXPECT_EQ(UpdateError::message(UpdateError::badCodeSignature),
              QStringLiteral("Das Update ist nicht von Halvorn IT signiert."));
    EXPECT_EQ(UpdateError::make(UpdateError::unzip).code(), 5);
}

}  // namespace
}  // namespace kestrune::updater
