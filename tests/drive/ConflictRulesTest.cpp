// The rules of conflicts with other people's changes, as tables: which server version counts as a conflict,
// the name of the copy kept beside it, and the list the user is shown.
#include "KestruneFileProvider/detail/VersionCheck.h"
#include "platform/fileprovider/host/ConflictLog.h"
#include "platform/fileprovider/host/ConflictName.h"

#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace kestrune::test {
namespace {

using detail::ServerVersion;

// Name and kind are fixed, so the cases differ in size and time only. The time is in milliseconds,
// while bases and sent versions count seconds.
RemoteEntry file(qint64 size, qint64 msecs) {
    return RemoteEntry{QStringLiteral("Lies mich.txt"), QStringLiteral("file"), size,
                       QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC)};
}

TEST(ConflictRulesTest, TheServerVersionAgainstTheBase) {
    // Base "1700000000-10": 10 bytes at 1 700 000 000 s. The listing's time is rounded to whole seconds, as
    // the store keeps it.
    const QByteArray base = "1700000000-10";
    // Carries the base's name and exact time, so those two alone must not make it pass as the
    // untouched file.
    const RemoteEntry folder{QStringLiteral("Lies mich.txt"), QStringLiteral("folder"), 0,
                             QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC)};
    // An empty listed entry means that the server no longer has the name, an empty sent value that
    // the user's change is a deletion, and an empty base that there is nothing to compare with.
    struct Case {
        const char* what;
        std::optional<RemoteEntry> listed;
        QByteArray base;
        std::optional<detail::Sent> sent;
        ServerVersion expected;
    };
    // The base is compared first: 1'700'000'000'400 ms rounds to 1'700'000'000 s and with 10 bytes
    // still matches it. A listing of 12 bytes at 1'700'000'100 s differs from the base but equals
    // what is being sent, so it counts as the same save and not as a conflict.
    const Case cases[] = {
        {"untouched", file(10, 1'700'000'000'000), base, detail::Sent{12, 1'700'000'100},
         ServerVersion::unchanged},
        {"untouched, time rounds to it", file(10, 1'700'000'000'400), base, std::nullopt,
         ServerVersion::unchanged},
        {"saved by someone else", file(14, 1'700'000'050'000), base, detail::Sent{12, 1'700'000'100},
         ServerVersion::changed},
        {"same size, other time", file(10, 1'700'000'050'000), base, detail::Sent{10, 1'700'000'100},
         ServerVersion::changed},
        {"the same save on both sides", file(12, 1'700'000'100'000), base, detail::Sent{12, 1'700'000'100},
         ServerVersion::same},
        {"same size and time, but a deletion sends nothing", file(12, 1'700'000'100'000), base, std::nullopt,
         ServerVersion::changed},
        {"deleted on the server", std::nullopt, base, detail::Sent{12, 1'700'000'100}, ServerVersion::gone},
        {"a folder took the name", folder, base, detail::Sent{12, 1'700'000'100}, ServerVersion::changed},
        {"no base to compare with", file(14, 1'700'000'050'000), QByteArray(),
         detail::Sent{12, 1'700'000'100}, ServerVersion::unchanged},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::compareWithBase(c.listed, c.base, c.sent), c.expected) << c.what;
    }
}

TEST(ConflictRulesTest, TheListedEntryIsFoundByNameExactSpellingFirst) {
    // The differently spelled entry comes first on purpose: a search that ignored case and took
    // the first hit would return size 1 for "Bericht.txt". The sizes serve only to tell the two
    // apart.
    const QList<RemoteEntry> entries{
        {QStringLiteral("BERICHT.txt"), QStringLiteral("file"), 1, {}},
        {QStringLiteral("Bericht.txt"), QStringLiteral("file"), 2, {}},
    };
    EXPECT_EQ(detail::entryNamed(entries, QStringLiteral("Bericht.txt"))->size, 2);
    // No entry has this exact spelling, so case is ignored and the first match in the list wins.
    EXPECT_EQ(detail::entryNamed(entries, QStringLiteral("bericht.txt"))->size, 1);
    EXPECT_FALSE(detail::entryNamed(entries, QStringLiteral("Brief.txt")));
}

TEST(ConflictRulesTest, TheCopyKeepsTheExtensionAndNamesUserAndTime) {
    // The 59 seconds are cut off, not rounded: the name says 09-05, not 09-06.
    const QDateTime time(QDate(2026, 3, 7), QTime(9, 5, 59));
    struct Case {
        const char* name;
        const char* user;
        const char* expected;
    };
    // The extension begins at the last dot, so "archiv.tar.gz" keeps just ".gz". A dot at the very
    // start or end begins none, nor does one followed by a blank, as in "3. Quartal". A slash or
    // line break in the user's name is dropped, and an empty name becomes "unbekannt".
    const Case cases[] = {
        {"Lies mich.txt", "anna", "Lies mich (Konflikt anna 2026-03-07 09-05).txt"},
        {"Angebot", "anna", "Angebot (Konflikt anna 2026-03-07 09-05)"},
        {".bashrc", "anna", ".bashrc (Konflikt anna 2026-03-07 09-05)"},
        {"archiv.tar.gz", "anna", "archiv.tar (Konflikt anna 2026-03-07 09-05).gz"},
        {"Punkt am Ende.", "anna", "Punkt am Ende. (Konflikt anna 2026-03-07 09-05)"},
        {"Stand 3. Quartal", "anna", "Stand 3. Quartal (Konflikt anna 2026-03-07 09-05)"},
        {"Plan.xlsx", "firma/anna\n", "Plan (Konflikt firmaanna 2026-03-07 09-05).xlsx"},
        {"Plan.xlsx", "", "Plan (Konflikt unbekannt 2026-03-07 09-05).xlsx"},
        // A copy that meets a conflict of its own takes the next number, keeping its note.
        {"Plan (Konflikt ben 2026-03-06 17-00).xlsx", "anna", "Plan (Konflikt ben 2026-03-06 17-00 2).xlsx"},
        {"Plan (Konflikt ben 2026-03-06 17-00 2).xlsx", "anna",
         "Plan (Konflikt ben 2026-03-06 17-00 3).xlsx"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fp::host::conflictName(QString::fromUtf8(c.name), QString::fromUtf8(c.user), time),
                  QString::fromUtf8(c.expected))
            << c.name;
    }
}

TEST(ConflictRulesTest, ATakenCopyNameGetsANumberAndALongNameFitsTheFileSystem) {
    const QDateTime time(QDate(2026, 3, 7), QTime(9, 5));
    const QSet<QString> taken{QStringLiteral("Plan (Konflikt anna 2026-03-07 09-05).odt"),
                              QStringLiteral("Plan (Konflikt anna 2026-03-07 09-05 2).odt")};
    // The function passed last says whether a name is taken. The plain copy name and the one with
    // 2 both are, so the result carries 3.
    EXPECT_EQ(fp::host::conflictName(QStringLiteral("Plan.odt"), QStringLiteral("anna"), time,
                                     [&](const QString& name) { return taken.contains(name); }),
              QStringLiteral("Plan (Konflikt anna 2026-03-07 09-05 3).odt"));

    // 120 two-byte letters: the stem is cut (never inside a letter), the note and extension stay whole.
    const QString longName = QString(120, QChar(u'ä')) + QStringLiteral(".odt");
    // The name has 244 bytes (120 x 2 + 4) and the note adds 33, which makes 277. With 255
    // allowed, 218 bytes remain for the stem, so at most 109 letters fit; the check further down
    // asks for at least 100.
    const QString copy = fp::host::conflictName(longName, QStringLiteral("anna"), time);
    // The limit is counted in UTF-8 bytes, not in characters.
    EXPECT_LE(copy.toUtf8().size(), 255);
    EXPECT_TRUE(copy.endsWith(QStringLiteral(" (Konflikt anna 2026-03-07 09-05).odt"))) << copy.toStdString();
    EXPECT_TRUE(copy.startsWith(QString(100, QChar(u'ä'))));
}

TEST(ConflictRulesTest, TheListKeepsADayAndSurvivesARestart) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("conflicts.json"));
    ManualClock clock(1'800'000'000);
    {
        // This log is gone at the end of the block, so the one opened afterwards knows just what
        // was written to the file.
        fp::host::ConflictLog log(path, clock);
        log.note(fp::host::ConflictLog::Kind::edited, QStringLiteral("Lies mich.txt"),
                 QStringLiteral("Lies mich (Konflikt anna 2027-01-15 08-00).txt"));
        // The hour between the notes lets the first expire while the second is still listed.
        clock.advance(3600);
        log.note(fp::host::ConflictLog::Kind::kept, QStringLiteral("Plan.odt"));
    }
    fp::host::ConflictLog reopened(path, clock);
    const QList<fp::SyncReport::Conflict> report = reopened.report();
    ASSERT_EQ(report.size(), 2);
    const fp::SyncReport::Conflict& first = report.at(0);
    EXPECT_EQ(first.kind, QStringLiteral("edited"));
    // The user's text names both files.
    EXPECT_TRUE(first.text.contains(QStringLiteral("„Lies mich.txt“")));
    EXPECT_TRUE(first.text.contains(QStringLiteral("„Lies mich (Konflikt anna 2027-01-15 08-00).txt“")));

    // The first note is now 3,600 + 82,800 + 1 = 86,401 seconds old, one more than a day, and the
    // second 82,801. The already open log drops the first, so age is judged when the report is
    // made, not just on loading.
    clock.advance(23 * 3600 + 1);  // the first is now over a day old
    ASSERT_EQ(reopened.report().size(), 1);
    EXPECT_EQ(reopened.report().at(0).name, QStringLiteral("Plan.odt"));
}

}  // namespace
}  // namespace kestrune::test
