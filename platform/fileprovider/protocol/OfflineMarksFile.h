#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace kestrune::fp {

// The items a user keeps "offline verfügbar" are recorded per domain in one SQLite file in the drive's data
// folder: the drive writes it, the application reads it (the list on the command line) and deletes it with
// the local copies it names when the user signs out.

// Any thread. $XDG_DATA_HOME/Kestrune/<domain id>/drive/offline.sqlite, from the drive's data folder.
QString offlineMarksFile(const QString& driveDataDirectory);

// The file's tables, made by the drive when missing: the marked items (their place in the drive at the time
// the drive last saw them, for people), and the local copies of marked files kept across starts.
inline constexpr const char* kOfflineMarksTables[] = {
    "CREATE TABLE IF NOT EXISTS marks (identifier TEXT PRIMARY KEY, path TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS copies (identifier TEXT PRIMARY KEY, copy TEXT NOT NULL, version BLOB NOT "
    "NULL, size INTEGER NOT NULL)",
};

// Any thread, not shared. One marked item: its identifier and its path below the drive's folder.
struct OfflineMark {
    QString identifier;
    QString path;
};

// Any thread. The marks of a drive, read without changing the file, by path. A missing file holds none.
// Throws Error when the file is there but cannot be read.
QList<OfflineMark> readOfflineMarks(const QString& marksFile);

// Any thread. Signing out: the kept copies the file names and the file itself are deleted. Never throws; what
// cannot be deleted is logged.
void forgetOfflineState(const QString& driveDataDirectory);

// Any thread, not shared. What a drive keeps offline, for the status: marked files with their local copy
// ("offline verfügbar") and those still being downloaded ("wird geladen").
struct OfflineReport {
    int files = 0;
    qint64 bytes = 0;
    int loading = 0;
    qint64 loadingBytes = 0;

    friend bool operator==(const OfflineReport&, const OfflineReport&) = default;
    bool isEmpty() const { return files == 0 && loading == 0; }
    OfflineReport& operator+=(const OfflineReport& other) {
        files += other.files;
        bytes += other.bytes;
        loading += other.loading;
        loadingBytes += other.loadingBytes;
        return *this;
    }

    // {"files":n,"bytes":n,"loading":n,"loadingBytes":n}
    QJsonObject toJson() const;
    // Absent keys read as 0; a key of the wrong type or a negative value makes the whole object unreadable.
    static std::optional<OfflineReport> fromJson(const QJsonObject& object);
};

// The names of the extended attributes of items in the drive.
inline constexpr const char* kOfflineAttribute = "user.kestrune.offline";  // "1" on a marked item
inline constexpr const char* kStateAttribute = "user.kestrune.state";      // read-only, see OfflineState
// Read-only: the bytes marking the item would download (its folders are listed to tell).
inline constexpr const char* kOfflineNeededAttribute = "user.kestrune.offline.needed";

}  // namespace kestrune::fp
