// fetchManifest against a local HTTPS server: what is offered, what is refused and what is passed on.
#include "app/updater/UpdateError.h"
#include "app/updater/Updater.h"
#include "tests/support/Await.h"
#include "tests/updater/UpdaterFixture.h"

#include <gtest/gtest.h>

namespace kestrune::updater {
namespace {

const QByteArray kManifest =
    R"({"component":"client-macos","version":"2.0.0","url":"https://localhost/a.zip","sha256":"00"})";

class FetchTest : public ::testing::Test {
protected:
    test::UpdateWorld world;

    std::optional<UpdateManifest> fetch(UpdateSettings settings) {
        UpdaterOptions options;
        options.settings = std::move(settings);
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
        return Error(QString(), 0, QString());
    }
    Error fetchError() { return fetchError(world.settings()); }
};

TEST_F(FetchTest, GivesTheSignedManifestAndSendsTheUserAgent) {
    world.publishManifest(kManifest);
    const std::optional<UpdateManifest> manifest = fetch();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->version, QStringLiteral("2.0.0"));
    const QStringList requests = world.server.requests();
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
             w.publishManifest(kManifest.chopped(1) + R"(,"notes":")" + QByteArray(2 << 20, 'n') + "\"}");
         }},
    };
    for (const auto& c : cases) {
        c.publish(world);
        EXPECT_TRUE(UpdateError::is(fetchError(), UpdateError::badSignature)) << c.what;
    }
}

TEST_F(FetchTest, OffersNothingWithoutAManifestOrForAnotherChannel) {
    EXPECT_FALSE(fetch());  // 404

    QByteArray other = kManifest;
    other.replace("client-macos", "client-windows");
    world.publishManifest(other);
    EXPECT_FALSE(fetch());
}

TEST_F(FetchTest, PassesOnDecodingAndTransportErrors) {
    world.publishManifest(R"({"component":"client-macos","version":"2.0.0","sha256":"00"})");
    const Error decoding = fetchError();
    EXPECT_TRUE(decoding.is(ErrorDomain::kDecoding, 4865)) << decoding.description().toStdString();

    world.publishManifest(R"({"component":"client-macos","version":"2.0.0","url":"u","sha256":"00"})");
    EXPECT_TRUE(fetch());  // without pkgUrl and pkgSha256

    UpdateSettings closed = world.settings();
    closed.updateHost = QStringLiteral("https://127.0.0.1:1");
    EXPECT_TRUE(fetchError(closed).inDomain(ErrorDomain::kNetwork));
}

}  // namespace
}  // namespace kestrune::updater
