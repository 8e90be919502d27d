#pragma once

#include "base/Clock.h"
#include "platform/fileprovider/protocol/SyncReport.h"

#include <QDateTime>
#include <QString>

#include <vector>

namespace kestrune::fp::host {

// Main-thread only. The conflicts between this drive's changes and someone else's on the server, for the
// user: each is reported once through the sync report (the application shows a notification and lists those
// of the last 24 hours). Kept in a small file beside the journal, so a restart of the drive keeps the list.
class ConflictLog {
public:
    enum class Kind {
        edited,   // both changed the file: the server's version kept the name, ours went beside it
        deleted,  // edited here, deleted on the server: ours was created again under its name
        kept,     // deleted here, changed on the server: the server's version stays
    };
    struct Entry {
        QDateTime time;  // UTC
        Kind kind = Kind::edited;
        QString name;  // the file's name
        QString copy;  // the copy's name (edited only)
    };

    // `path` may be empty: nothing is kept across restarts. A missing or unreadable file starts empty.
    explicit ConflictLog(QString path, Clock& clock = Clock::system());

    void note(Kind kind, const QString& name, const QString& copy = {});
    // The entries of the last 24 hours, oldest first.
    std::vector<Entry> recent() const;
    // For the sync report, oldest first.
    QList<SyncReport::Conflict> report() const;

    // What the user is told (German), naming both files.
    static QString text(const Entry& entry);

private:
    void prune();
    void save() const;

    QString path_;
    Clock& clock_;
    std::vector<Entry> entries_;
};

}  // namespace kestrune::fp::host
