#pragma once

#include <QString>

namespace kestrune::fp::host {

// Any thread, not shared. How the drive of one domain behaves: where it keeps its data, and its delays and
// bounds.
struct HostOptions {
    QString displayName;
    // Local copies and the journal of unsent edits. Kept across starts: the copies of edits the server
    // has not accepted yet are taken over again, everything else in it is removed at start.
    QString dataDirectory;
    int uploadSettleMs = 300;  // a closed file waits this long for its times and a rename to follow
    qint64 cacheLimitBytes = 10LL << 30;
    bool uploadsPaused = false;  // uploads wait until resumed (applySettings); edits are journaled as ever
    // Marking items "offline verfügbar" leaves at least this much of the local disk free.
    qint64 offlineReserveBytes = 1LL << 30;
    int changePassIntervalMs = 60'000;  // change passes of the host's own schedule
    double folderRelistSeconds = 600;   // a folder opened after this long is listed again
    // The folders the extension's change passes keep current: the most recently listed ones, up to this
    // many and this old. A name looked up in any other folder is looked up in a fresh listing.
    int trackedFolders = 60;
    double trackedAgeSeconds = 43'200;
    double kernelTimeoutSeconds = 60;  // how long the kernel may keep names and attributes
    // A call into the extension that shows no sign of life (no answer, no progress) for this long fails
    // as if the server were unreachable, so that no request waits for a completion that never comes.
    int extensionSilenceMs = 15 * 60'000;
    // Named in the copies kept beside someone else's newer version ("… (Konflikt <user> …)"); the local
    // login name when empty.
    QString userName;
};

}  // namespace kestrune::fp::host
