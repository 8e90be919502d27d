// The one table from the extension's errors to the errno a file operation returns.
#include "KestruneFileProvider/ErrorMapping.h"
#include "access/APIError.h"
#include "platform/fileprovider/host/ErrnoTable.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrune::fp::host {
namespace {

// Feeds errors from several domains through errnoForError and compares the errno with a table of
// expected values. Some rows first pass an API error through mapError, as the extension does,
// while others hand it over raw. This helper builds errors from a bare domain and code, for
// combinations such as Cocoa 4 or Posix 0; its text is a filler that no expected value depends on.
Error inDomain(ErrorDomain domain, qint64 code) {
    return Error(domain, code, QStringLiteral("x"));
}

// The same cause can give different results depending on its route: APIError::locked gives EBUSY
// after mapError but EIO when handed over directly. Likewise kCannotSynchronize is EIO by itself
// and EBUSY only with the reason kLocked.
TEST(ErrnoTableTest, EveryReportedErrorHasItsErrno) {
    const struct {
        // Printed when a row fails, because the numbers alone would not tell which of the many EIO
        // rows it was.
        const char* what;
        Error error;
        int expected;
    } cases[] = {
        {"notAuthenticated", fileProviderError(kNotAuthenticated), EACCES},
        {"serverUnreachable", fileProviderError(kServerUnreachable), EHOSTUNREACH},
        {"noSuchItem", fileProviderError(kNoSuchItem), ENOENT},
        {"excludedFromSync", fileProviderError(kExcludedFromSync), EPERM},
        {"cannotSynchronize", fileProviderError(kCannotSynchronize), EIO},
        {"server error 500 through the extension", mapError(makeError(APIError::server, 500)), EHOSTUNREACH},
        {"file locked on the server", mapError(makeError(APIError::locked)), EBUSY},
        {"locked, whatever the cause", fileProviderError(kCannotSynchronize).withReason(ErrorReason::kLocked),
         EBUSY},
        {"conflict on the server", mapError(makeError(APIError::conflict)), EIO},
        {"invalid server answer", mapError(makeError(APIError::invalidResponse)), EIO},
        {"forbidden through the extension", mapError(makeError(APIError::forbidden)), EACCES},
        {"unauthorized through the extension", mapError(makeError(APIError::unauthorized)), EACCES},
        {"Cocoa 513", cocoaError(kFileWriteNoPermission), EACCES},
        {"Cocoa 3328", cocoaError(kFeatureUnsupported), ENOTSUP},
        {"other Cocoa code", inDomain(ErrorDomain::kCocoa, 4), EIO},
        {"file system error", Error::fromErrno(ENOSPC), ENOSPC},
        {"file system error without a usable code", inDomain(ErrorDomain::kPosix, 0), EIO},
        // The table reads file-provider, Cocoa and Posix codes only: what skipped the extension's table is
        // EIO.
        {"transport error not mapped", inDomain(ErrorDomain::kNetwork, 99), EIO},
        {"API error not mapped: not found", makeError(APIError::notFound), EIO},
        {"API error not mapped: locked", makeError(APIError::locked), EIO},
        // Only the reason tells a locked file, never the text.
        {"locked text without its reason",
         Error(ErrorDomain::kFileProvider, kCannotSynchronize, makeError(APIError::locked).description()),
         EIO},
        {"another domain", inDomain(ErrorDomain::kDecoding, qint64(DecodingCode::kCorrupted)), EIO},
    };
    for (const auto& c : cases) {
        // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after
        // it.
        EXPECT_EQ(errnoForError(c.error), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace kestrune::fp::host
