#pragma once

#include "platform/fileprovider/protocol/OfflineMarksFile.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>

namespace kestrune::fp {

// Any thread, not shared. What a drive reports of the edits the server has not accepted yet: the drive
// process makes it from its working copies (or the application from the journal of a drive that is not
// running), the control socket carries it as the "sync" object of a status reply, and the application's
// tray shows it.
struct SyncReport {
    // One unsent edit.
    struct File {
        QString name;
        qint64 size = 0;
        qint64 sent = 0;         // bytes of the running upload the server has taken
        bool uploading = false;  // an upload of it runs now
        QString lastError;       // German; empty while nothing has failed
        friend bool operator==(const File&, const File&) = default;
    };

    // A change of this drive that met someone else's on the server (kept 24 hours by the drive).
    struct Conflict {
        QDateTime time;  // UTC
        QString kind;    // "edited", "deleted" or "kept"
        QString name;    // the file's name
        QString copy;    // the conflict copy's name, when one was made
        QString text;    // German, naming both files
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    // One upload the server has accepted, among the last few of this drive process (its memory only).
    struct Finished {
        QString name;
        qint64 size = 0;
        qint64 finishedMs = 0;  // when, in milliseconds since the epoch (UTC)
        friend bool operator==(const Finished&, const Finished&) = default;
    };
    static constexpr int kFinishedKept = 20;

    int pendingUploads = 0;
    qint64 bytesLeft = 0;
    QList<File> files;
    // The uploads are held by the user's choice (edits wait in the journal).
    bool uploadsPaused = false;
    // The newest first, at most kFinishedKept.
    QList<Finished> finished{};
    // What the drive keeps offline: not owed to the server, but told with the edits so that the status
    // follows downloads as it follows uploads.
    OfflineReport offline{};
    // The last 24 hours' conflicts with other people's changes, oldest first.
    QList<Conflict> conflicts{};

    friend bool operator==(const SyncReport&, const SyncReport&) = default;

    // Nothing to tell: no edit pending, no byte left, no file listed, nothing finished, not paused, nothing
    // kept offline, no conflict.
    bool isEmpty() const {
        return pendingUploads == 0 && bytesLeft == 0 && files.isEmpty() && !uploadsPaused &&
               finished.isEmpty() && offline.isEmpty() && conflicts.isEmpty();
    }

    // {"pendingUploads":n,"bytesLeft":n,"files":[{"name","size","sent","uploading","lastError"}],
    //  "uploadsPaused":b,"finished":[{"name","size","finishedMs"}], "offline":{…} (OfflineReport),
    //  "conflicts":[{"time","kind","name","copy","text"}]}; the last four only when set.
    QJsonObject toJson() const;
    // The report of such an object. Absent keys take the values of an empty report (a status reply without
    // "sync" owes nothing); a key of the wrong type, a negative count or a file or a conflict without a name
    // or a time makes the whole object unreadable (nothing).
    static std::optional<SyncReport> fromJson(const QJsonObject& object);
};

}  // namespace kestrune::fp
