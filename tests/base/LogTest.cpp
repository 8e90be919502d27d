/*
 * Checks that log calls format printf-style arguments and UTF-8 text into one line per call for
 * the installed sink, and that clearing the sink stops delivery. It also checks how a caught
 * exception becomes an Error: an Error passes through unchanged, another exception keeps its
 * message but lies outside the API domain, and an errno value keeps its number in the POSIX
 * domain.
 */
#include "base/Error.h"
#include "platform/log/Log.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrune {
namespace {

TEST(Log, FormatsGermanTextAndArgumentsIntoTheSink) {
    std::vector<std::pair<log::Level, QString>> lines;
    log::setSink([&](log::Level level, const QString& line) { lines.emplace_back(level, line); });
    const QString name = QStringLiteral("Bericht Ä.odt");
    log::error("Löschen %s: %s", qUtf8Printable(name), "Nicht gefunden.");
    log::info("Erweiterung gestartet für %s", "kestrune-0123456789ab");
    // The sink writes to the local vector by reference, so it is removed before the vector goes.
    log::setSink({});
    log::info("after the sink is gone");

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, log::Level::Error);
    EXPECT_EQ(lines[0].second, QStringLiteral("Löschen Bericht Ä.odt: Nicht gefunden."));
    EXPECT_EQ(lines[1].first, log::Level::Info);
    EXPECT_EQ(lines[1].second, QStringLiteral("Erweiterung gestartet für kestrune-0123456789ab"));
}

TEST(Error, CatchAllKeepsErrorValuesAndWrapsOtherExceptions) {
    const Error original(ErrorDomain::kApi, 4, QStringLiteral("Nicht gefunden."));
    EXPECT_EQ(currentExceptionAsError(std::make_exception_ptr(original)), original);
    const Error wrapped = currentExceptionAsError(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(wrapped.description(), QStringLiteral("boom"));
    EXPECT_FALSE(wrapped.inDomain(ErrorDomain::kApi));
    EXPECT_TRUE(Error::fromErrno(ENOENT).is(ErrorDomain::kPosix, ENOENT));
}

}  // namespace
}  // namespace kestrune
