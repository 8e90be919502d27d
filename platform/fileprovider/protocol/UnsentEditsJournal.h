#pragma once

#include "platform/fileprovider/protocol/SyncReport.h"

#include <QString>

namespace kestrune::fp {

// The drive process journals every edit the server has not accepted yet in one SQLite file in the domain's
// data folder. The application reads it when that process is not running, so that signing out never removes
// a domain whose drive still owes the server an edit.

// Any thread. $XDG_DATA_HOME/Kestrune/<domain id>/drive/unsent-edits.sqlite
QString unsentEditsJournalPath(const QString& domainIdentifier);

// Any thread. The journal's edits as the drive would report them (names and sizes; nothing sent, nothing
// running, nothing failed), read without changing the file. A missing journal holds nothing. Throws Error
// when the file is there but cannot be read.
SyncReport readUnsentEditsJournal(const QString& journalPath);

}  // namespace kestrune::fp
