// fetchManifest against a local HTTPS server: what is offered, what is refused and what is passed on.
#include "app/updater/UpdateError.h"
#include "app/updater/Updater.h"
#include "tests/support/Await.h"
#include "tests/updater/UpdaterFixture.h"

#include <gtest/gtest.h>

namespace kestrune::updater {
namespace {

// Publishes signed, damaged or reworded manifests in the web folder of a local update server and
// checks what the updater makes of them. A test writes manifest and signature through world, then
// calls fetch() for the result or fetchError() for the error; both run a new Updater on the fixed
// clock. The outcomes differ: nullopt means nothing to offer, an UpdateError means refusal, and
// decoding or network errors keep their own domains. kManifest, valid until far beyond the clock,
// is the text the first three tests start from.
const QByteArray kManifest =
    R"({"component":"client-macos","version":"2.0.0","url":"https://localhost/a.zip",)"
    R"("sha256":"00","expires":"2999-01-01T00:00:00Z"})";

class FetchTest : public ::testing::Test {
protected:
    test::UpdateWorld world;

    ManualClock clock{double(QDateTime(QDate(2030, 6, 1), QTime(12, 0), Qt::UTC).toSecsSinceEpoch())};

    // The updater holds a pointer to clock, a member that outlives it. An error thrown by the
    // coroutine comes out of await, which fetchError relies on.
    std::optional<UpdateManifest> fetch(UpdateSettings settings) {
        UpdaterOptions options;
        options.settings = std::move(settings);
        options.clock = &clock;
        Updater updater(options);
        return test::await(updater.fetchManifest());
    }
    std::optional<UpdateManifest> fetch() { return fetch(world.settings()); }

    // The error a fetch throws (an empty one when it succeeds).
    Error fetchError(UpdateSettings settings) {
        try {
            fetch(std::move(settings));
        } catch (const Error& e) {
            return e;
        }
        // kInternal with code 0 matches none of the errors the tests look for, so a fetch that
        // unexpectedly succeeds fails the expectation.
        return Error(ErrorDomain::kInternal, 0, QString());
    }
    Error fetchError() { return fetchError(world.settings()); }
};

TEST_F(FetchTest, GivesTheSignedManifestAndSendsTheUserAgent) {
    world.publishManifest(kManifest);
    const std::optional<UpdateManifest> manifest = fetch();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, QStringLiteral("2.0.0"));
    const QStringList requests = world.server.requests();
    // The manifest is asked for first, its signature second, each logged as path, tab and user
    // agent.
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0],
              QString::fromLatin1(test::kManifestPath) + QStringLiteral("\tKestrune-macOS/1.0.0"));
    EXPECT_TRUE(requests[1].startsWith(QString::fromLatin1(test::kManifestPath) + QStringLiteral(".sig\t")));
}

TEST_F(FetchTest, RefusesEveryManifestThatIsNotExactlyWhatWasSigned) {
    const struct {
        const char* what;
        std::function<void(test::UpdateWorld&)> publish;
    } cases[] = {
        {"line break added after signing",
         [](test::UpdateWorld& w) {
             // The added line break leaves the meaning of the JSON the same, so the signature has
             // to be checked over the exact bytes to notice it.
             w.publishManifest(kManifest);
             test::writeAll(w.web + QLatin1String(test::kManifestPath), kManifest + "\n");
         }},
        {"signature file missing", [](test::UpdateWorld& w) { w.publishManifest(kManifest, QString()); }},
        {"signed with another key",
         [](test::UpdateWorld& w) { w.publishManifest(kManifest, QStringLiteral("other")); }},
        {"signature not Base64",
         [](test::UpdateWorld& w) {
             w.publishManifest(kManifest);
             test::writeAll(w.web + QLatin1String(test::kManifestPath) + QStringLiteral(".sig"),
                            "not base64!\n");
         }},
        {"Base64 broken across lines",
         [](test::UpdateWorld& w) {
             // The signature itself is right: trimmed() takes off the closing line break and a new
             // one goes in after character 20. A decoder that skips white space would accept it.
             const QByteArray sig = test::signatureFile(kManifest, QStringLiteral("update")).trimmed();
             w.publishManifest(kManifest, QString());
             test::writeAll(w.web + QLatin1String(test::kManifestPath) + QStringLiteral(".sig"),
                            sig.left(20) + "\n" + sig.mid(20) + "\n");
         }},
        {"signature file beyond its cap",
         [](test::UpdateWorld& w) {
             w.publishManifest(kManifest);
             test::writeAll(w.web + QLatin1String(test::kManifestPath) + QStringLiteral(".sig"),
                            QByteArray(8192, 'A'));
         }},
        {"manifest beyond its cap",
         [](test::UpdateWorld& w) {
             // chopped(1) takes off the closing brace so that notes can be added. The result is
             // well-formed JSON with a valid signature and 2 << 20 = 2,097,152 bytes of padding,
             // so its size is the reason for refusal.
             w.publishManifest(kManifest.chopped(1) + R"(,"notes":")" + QByteArray(2 << 20, 'n') + "\"}");
         }},
    };
    for (const auto& c : cases) {
        c.publish(world);
        EXPECT_TRUE(UpdateError::is(fetchError(), UpdateError::badSignature)) << c.what;
    }
}

TEST_F(FetchTest, OffersNothingWithoutAManifestOrForAnotherChannel) {
    // The fixture is new for each test, so nothing has been published yet; a missing manifest
    // gives nullopt, not an error.
    EXPECT_FALSE(fetch());  // 404

    QByteArray other = kManifest;
    other.replace("client-macos", "client-windows");
    world.publishManifest(other);
    EXPECT_FALSE(fetch());
}

TEST_F(FetchTest, PassesOnDecodingAndTransportErrors) {
    // Both url and expires are absent. The decoding error shows that a missing url is reported
    // before the missing validity.
    world.publishManifest(R"({"component":"client-macos","version":"2.0.0","sha256":"00"})");
    const Error decoding = fetchError();
    EXPECT_TRUE(decoding.is(ErrorDomain::kDecoding, 4865)) << decoding.description().toStdString();

    world.publishManifest(
        R"({"component":"client-macos","version":"2.0.0","url":"u","sha256":"00","expires":"2999-01-01T00:00:00Z"})");
    EXPECT_TRUE(fetch());  // without pkgUrl and pkgSha256

    UpdateSettings closed = world.settings();
    closed.updateHost = QStringLiteral("https://127.0.0.1:1");
    EXPECT_TRUE(fetchError(closed).inDomain(ErrorDomain::kNetwork));
}

TEST_F(FetchTest, RefusesManifestsPastTheirValidityOrWithoutOne) {
    // The clock stands at 2030-06-01 12:00 UTC.
    const QByteArray start = R"({"component":"client-macos","version":"2.0.0","url":"u","sha256":"00")";
    struct Case {
        const char* what;
        QByteArray expires;           // the key and its value, or nothing
        std::optional<qint64> error;  // UpdateError case or decoding code; none: offered
    } cases[] = {
        {"valid for another day", R"(,"expires":"2030-06-02T12:00:00Z")", std::nullopt},
        {"valid in another zone", R"(,"expires":"2030-06-01T13:30:00+01:00")", std::nullopt},
        {"ended a second ago", R"(,"expires":"2030-06-01T11:59:59Z")", UpdateError::expired},
        {"ends now", R"(,"expires":"2030-06-01T12:00:00Z")", UpdateError::expired},
        {"ended earlier in another zone", R"(,"expires":"2030-06-01T13:00:00+01:00")", UpdateError::expired},
        {"no validity (an older manifest)", "", UpdateError::expired},
        {"null", R"(,"expires":null)", UpdateError::expired},
        {"no time zone", R"(,"expires":"2030-06-02T12:00:00")", 4864},
        {"not a date", R"(,"expires":"morgen")", 4864},
        {"a number", R"(,"expires":1900000000)", 4864},
    };
    for (const Case& c : cases) {
        // start has no closing brace, so the case's text can go in before it. Times are compared
        // as instants: 13:30+01:00 is 12:30 UTC, half an hour ahead, while 13:00+01:00 is 12:00
        // UTC, equal to the clock and thus expired.
        world.publishManifest(start + c.expires + "}");
        if (!c.error) {
            EXPECT_TRUE(fetch()) << c.what;
            continue;
        }
        const Error error = fetchError();
        // The error field mixes two kinds of number: 4864 is looked for in the decoding domain,
        // the other value is an UpdateError case.
        if (*c.error == 4864) {
            EXPECT_TRUE(error.is(ErrorDomain::kDecoding, 4864)) << c.what;
        } else {
            EXPECT_TRUE(UpdateError::is(error, UpdateError::expired)) << c.what;
            EXPECT_EQ(error.description(), QStringLiteral("Die Update-Information ist abgelaufen."))
                << c.what;
        }
    }
}

}  // namespace
}  // namespace kestrune::updater
