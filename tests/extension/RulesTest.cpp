// The extension's pure rules: ignore rules, path pieces, cache lifetimes and bounds, error mapping, anchors.
#include "KestruneFileProvider/Enumerator.h"
#include "KestruneFileProvider/ErrorMapping.h"
#include "KestruneFileProvider/FileProviderExtension.h"
#include "KestruneFileProvider/ListCache.h"
#include "KestruneFileProvider/ShareInfoCache.h"
#include "access/APIError.h"
#include "platform/fileprovider/protocol/FileProviderTypes.h"

#include <QNetworkReply>

#include <gtest/gtest.h>

namespace kestrune {
namespace {

// Whole names must match completely, while the prefixes "._", "~$" and ".~lock." count only at the
// start. Hence "thumbs.db.bak" and "Datei~$" are kept, and ".~lockfile" is kept because the dot
// after "lock" is missing. The carriage return belongs to the icon file's name: plain "Icon" is an
// ordinary file, and so is one with two returns.
TEST(IgnoreRules, MatchExactNamesAndPrefixesInAnyCase) {
    const struct {
        const char* name;
        bool ignored;
    } cases[] = {
        {".DS_Store", true},
        {"Thumbs.db", true},
        {"Desktop.ini", true},
        {".localized", true},
        {".TemporaryItems", true},
        {"Icon\r", true},
        {"ICON\r", true},
        {"._Bericht.pdf", true},
        {"~$Angebot.docx", true},
        {".~lock.Tabelle.ods#", true},
        {"Icon", false},
        {"Icon\r\r", false},
        {"thumbs.db.bak", false},
        {"my.ds_store", false},
        {"Datei~$", false},
        {"a._b", false},
        {"_.x", false},
        {".~lockfile", false},
        {"Bericht.pdf", false},
    };
    for (const auto& c : cases) {
        // The name is streamed into the message because a failure inside a loop would otherwise
        // not say which case it was.
        EXPECT_EQ(FileProviderExtension::isIgnored(QString::fromUtf8(c.name)), c.ignored) << c.name;
    }
}

// A slash anywhere, the two special folder names and the empty name would change which folder a
// joined path points to. A NUL would end the path early once it reaches a C function. Three dots,
// a leading dot and a backslash have no special meaning in a POSIX path, so they pass.
TEST(IgnoreRules, PathPiecesExcludeWhatCouldLeaveTheFolder) {
    const struct {
        // A QString rather than a C string, because the case with an embedded NUL would otherwise
        // be cut to "a" and wrongly count as a valid piece.
        QString name;
        bool piece;
    } cases[] = {
        {QString(), false},
        {QStringLiteral("."), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("../etc"), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("/"), false},
        {QStringLiteral("a") + QChar(u'\0') + QStringLiteral("b"), false},
        {QStringLiteral("..."), true},
        {QStringLiteral(".hidden"), true},
        {QStringLiteral("a\\b"), true},
        {QStringLiteral("Übersicht 2024.xlsx"), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileProviderExtension::isPathPiece(c.name), c.piece) << qPrintable(c.name);
    }
}

// Share names must be path pieces and, beyond that, free of control characters such as newline and
// tab. Of names that differ only in case the first stays, so "PROJEKTE" and "projekte" give way to
// "Projekte".
TEST(IgnoreRules, SharesFollowTheNameRuleAndOneLetterCase) {
    const auto share = [](const QString& name) {
        return RemoteShare{name, std::nullopt, std::nullopt, false};
    };
    const QList<RemoteShare> answer = {
        share(QStringLiteral("Projekte")),  share(QStringLiteral("..")),
        share(QStringLiteral(".")),         share(QString()),
        share(QStringLiteral("a/b")),       share(QStringLiteral("Zeile\nzwei")),
        share(QStringLiteral("Tab\t")),     share(QStringLiteral("PROJEKTE")),
        share(QStringLiteral("Archiv")),    share(QStringLiteral("projekte")),
        share(QStringLiteral("Übersicht")),
    };
    QStringList kept;
    for (const RemoteShare& s : FileProviderExtension::usableShares(answer)) {
        kept.append(s.name);
    }
    // Compares the list as a whole, so the order of the answer must be kept too.
    EXPECT_EQ(kept, (QStringList{QStringLiteral("Projekte"), QStringLiteral("Archiv"),
                                 QStringLiteral("Übersicht")}));
}

TEST(ListCache, ListingIsReusedForLessThanThreeSeconds) {
    ManualClock clock;
    ListCache cache(clock);
    const QList<RemoteEntry> entries = {RemoteEntry{QStringLiteral("a.txt"), QStringLiteral("file"), 3, {}}};
    cache.put(QStringLiteral("F"), {entries, 7});
    // Age 2.9 s is still fresh; the next step brings it to 3 s, which already counts as expired.
    // The limit itself is excluded.
    clock.advance(2.9);
    ASSERT_TRUE(cache.get(QStringLiteral("F")).has_value());
    EXPECT_EQ(*cache.get(QStringLiteral("F")), (FolderListing{entries, 7}));
    clock.advance(0.1);
    EXPECT_FALSE(cache.get(QStringLiteral("F")).has_value());
    EXPECT_FALSE(cache.get(QStringLiteral("other")).has_value());
    // Storing again renews the listing.
    cache.put(QStringLiteral("F"), {});
    ASSERT_TRUE(cache.get(QStringLiteral("F")).has_value());
    EXPECT_TRUE(cache.get(QStringLiteral("F"))->entries.isEmpty());
}

// The check comes before storing and asks for more than 500, so the cache can reach 501. The 501st
// listing finds 500 and is added; the 502nd finds 501, empties the cache and remains alone.
TEST(ListCache, IsEmptiedOnceItHoldsMoreThanFiveHundred) {
    ManualClock clock;
    ListCache cache(clock);
    // Empty listings keep the separate limit on entries out of this test.
    for (int i = 0; i < 500; ++i) {
        cache.put(QString::number(i), {});
    }
    EXPECT_EQ(cache.size(), 500);
    cache.put(QStringLiteral("501st"), {});
    EXPECT_EQ(cache.size(), 501);
    EXPECT_TRUE(cache.get(QStringLiteral("0")).has_value());
    cache.put(QStringLiteral("502nd"), {});
    EXPECT_EQ(cache.size(), 1);
    EXPECT_TRUE(cache.get(QStringLiteral("502nd")).has_value());
    EXPECT_FALSE(cache.get(QStringLiteral("0")).has_value());
}

TEST(ListCache, IsEmptiedBeforeItWouldHoldMoreThanFiveThousandEntriesButKeepsTheNewest) {
    ManualClock clock;
    ListCache cache(clock);
    // Copies one entry count times, since only the number of entries matters for this limit.
    const auto listingOf = [](qsizetype count) {
        FolderListing listing;
        listing.entries.fill(RemoteEntry{QStringLiteral("a.txt"), QStringLiteral("file"), 3, {}}, count);
        return listing;
    };
    cache.put(QStringLiteral("A"), listingOf(3000));
    cache.put(QStringLiteral("A"), listingOf(3000));  // replaced, not counted twice
    // 3000 + 2000 is exactly 5000, which is still allowed, so both listings stay.
    cache.put(QStringLiteral("B"), listingOf(2000));
    EXPECT_EQ(cache.size(), 2);
    // One more entry would make 5001, so A and B go first and C is stored into the empty cache.
    cache.put(QStringLiteral("C"), listingOf(1));
    EXPECT_EQ(cache.size(), 1);
    EXPECT_TRUE(cache.get(QStringLiteral("C")).has_value());
    // 6000 entries exceed the limit on their own. The cache is emptied, but the new listing is
    // stored all the same, because the limit decides what is thrown out and not what is accepted.
    cache.put(QStringLiteral("riesig"), listingOf(6000));
    EXPECT_EQ(cache.size(), 1);
    EXPECT_EQ(cache.get(QStringLiteral("riesig"))->entries.size(), 6000);
    // Expired listings no longer count.
    clock.advance(3);
    // The huge listing is 3 s old and drops out; 4000 + 1000 then reaches 5000 without passing it.
    cache.put(QStringLiteral("D"), listingOf(4000));
    cache.put(QStringLiteral("E"), listingOf(1000));
    EXPECT_EQ(cache.size(), 2);
}

TEST(ListCache, ExpiredListingsGoWhenTheNextIsStored) {
    ManualClock clock;
    ListCache cache(clock);
    cache.put(QStringLiteral("alt"), {{RemoteEntry{QStringLiteral("a.txt"), QStringLiteral("file"), 3, {}}}});
    clock.advance(2);
    cache.put(QStringLiteral("mittel"), {});
    clock.advance(1);
    // At this moment "alt" is 3 s old and "mittel" 1 s. Storing "neu" removes the first, which
    // leaves two; size() counts what is held, so it shows that expired listings are really dropped
    // and not just hidden by get.
    cache.put(QStringLiteral("neu"), {});
    EXPECT_EQ(cache.size(), 2);
    EXPECT_TRUE(cache.get(QStringLiteral("mittel")).has_value());
}

// readOnly has three answers: true, false and nothing. Nothing means unknown, either because the
// share isn't listed or because the flags are too old, and must not be read as writable.
TEST(ShareInfoCache, FlagsLiveThreeHundredSecondsAndTheFirstSpellingWins) {
    ManualClock clock;
    ShareInfoCache cache(clock);
    EXPECT_FALSE(cache.readOnly(QStringLiteral("Daten")).has_value()) << "cold cache answers nothing";
    cache.update({RemoteShare{QStringLiteral("Daten"), {}, {}, true},
                  RemoteShare{QStringLiteral("DATEN"), {}, {}, false},
                  RemoteShare{QStringLiteral("Projekte"), {}, {}, false}});
    // Names are compared without regard to case. "Daten" came first with true, so the later
    // "DATEN" with false is dropped, which also explains the two entries in the snapshot.
    EXPECT_EQ(cache.readOnly(QStringLiteral("daten")), true);
    EXPECT_EQ(cache.readOnly(QStringLiteral("PROJEKTE")), false);
    EXPECT_FALSE(cache.readOnly(QStringLiteral("Archiv")).has_value());
    EXPECT_EQ(cache.snapshot().size(), 2);
    clock.advance(299);
    EXPECT_EQ(cache.readOnly(QStringLiteral("Projekte")), false);
    // At exactly 300 s the flag is gone, just as a listing is at exactly 3 s.
    clock.advance(1);
    EXPECT_FALSE(cache.readOnly(QStringLiteral("Projekte")).has_value());
    EXPECT_EQ(cache.snapshot().size(), 2) << "the snapshot ignores the age";
}

Error networkError() {
    return Error(ErrorDomain::kNetwork, QNetworkReply::ConnectionRefusedError,
                 QStringLiteral("Connection refused"));
}

// Server statuses split at 500: 500 and 503 mean the server can't be reached for now, while 499
// and 400 mean this item can't be synchronized. Errors that are already in the file provider,
// Cocoa or POSIX domain keep their domain and code, so mapping them a second time changes nothing.
TEST(ErrorMapping, EveryKindOfFailureGetsItsCodeAndKeepsItsText) {
    const ErrorDomain fpDomain = ErrorDomain::kFileProvider;
    const ErrorDomain cocoa = ErrorDomain::kCocoa;
    const struct {
        Error in;
        ErrorDomain domain;
        qint64 code;
    } cases[] = {
        {makeError(APIError::badServer), fpDomain, fp::kNotAuthenticated},
        {makeError(APIError::unauthorized), fpDomain, fp::kNotAuthenticated},
        {makeError(APIError::forbidden), cocoa, fp::kFileWriteNoPermission},
        {makeError(APIError::notFound), fpDomain, fp::kNoSuchItem},
        {makeError(APIError::locked), fpDomain, fp::kCannotSynchronize},
        {makeError(APIError::conflict), fpDomain, fp::kCannotSynchronize},
        {makeError(APIError::server, 500), fpDomain, fp::kServerUnreachable},
        {makeError(APIError::server, 503), fpDomain, fp::kServerUnreachable},
        {makeError(APIError::server, 499), fpDomain, fp::kCannotSynchronize},
        {makeError(APIError::server, 400), fpDomain, fp::kCannotSynchronize},
        {makeError(APIError::invalidResponse), fpDomain, fp::kCannotSynchronize},
        {networkError(), fpDomain, fp::kServerUnreachable},
        {Error(ErrorDomain::kDecoding, DecodingCode::kCorrupted, QStringLiteral("kaputt")), fpDomain,
         fp::kCannotSynchronize},
        {Error(ErrorDomain::kMetadataStore, 1, QStringLiteral("x")), fpDomain, fp::kCannotSynchronize},
        {fileProviderError(fp::kNoSuchItem), fpDomain, fp::kNoSuchItem},
        {fileProviderError(fp::kExcludedFromSync), fpDomain, fp::kExcludedFromSync},
        {cocoaError(fp::kFeatureUnsupported), cocoa, fp::kFeatureUnsupported},
        {cocoaError(fp::kFileWriteNoPermission), cocoa, fp::kFileWriteNoPermission},
        {Error::fromErrno(ENOSPC), ErrorDomain::kPosix, ENOSPC},
    };
    for (const auto& c : cases) {
        const Error out = mapError(c.in);
        EXPECT_EQ(out.domain(), c.domain) << qPrintable(c.in.description());
        EXPECT_EQ(out.code(), c.code) << qPrintable(c.in.description());
        // Only domain and code may change; the text has to survive the mapping for each kind.
        EXPECT_EQ(out.description(), c.in.description());
    }
}

// Several API errors end up as kCannotSynchronize, so the code alone no longer says whether the
// item was locked or in conflict. The API error kept behind the mapped one does.
TEST(ErrorMapping, TheServerAnswerBehindCannotSynchronizeStaysReadable) {
    EXPECT_EQ(underlyingApiError(mapError(makeError(APIError::locked))), APIError::locked);
    EXPECT_EQ(underlyingApiError(mapError(makeError(APIError::conflict))), APIError::conflict);
    EXPECT_EQ(underlyingApiError(mapError(makeError(APIError::invalidResponse))), APIError::invalidResponse);
    EXPECT_EQ(underlyingApiError(mapError(makeError(APIError::server, 418))), APIError::server);
    EXPECT_EQ(underlyingApiError(mapError(makeError(APIError::forbidden))), APIError::forbidden);
    // An API error that hasn't been mapped is recognized as well, so callers needn't know whether
    // mapping has already happened.
    EXPECT_EQ(underlyingApiError(makeError(APIError::locked)), APIError::locked);
    EXPECT_FALSE(underlyingApiError(mapError(networkError())).has_value());
    EXPECT_FALSE(underlyingApiError(mapError(Error::fromErrno(EIO))).has_value());
    EXPECT_FALSE(underlyingApiError(cocoaError(fp::kFileWriteNoPermission)).has_value());
    // The code alone isn't enough: a kCannotSynchronize that was created directly has no server
    // answer behind it and gives nothing.
    EXPECT_FALSE(underlyingApiError(fileProviderError(fp::kCannotSynchronize)).has_value());
}

TEST(Anchor, IsTheCounterInAsciiDecimal) {
    EXPECT_EQ(Enumerator::anchorData(1), QByteArray("1"));
    EXPECT_EQ(Enumerator::anchorData(12), QByteArray("12"));
    // This is 2^53 + 1, the first whole number a double can't hold. A detour through floating
    // point would give ...992 at the end.
    EXPECT_EQ(Enumerator::anchorData(9007199254740993LL), QByteArray("9007199254740993"));
}

}  // namespace
}  // namespace kestrune
