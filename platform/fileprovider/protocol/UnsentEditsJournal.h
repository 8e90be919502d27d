#pragma once

#include "platform/fileprovider/protocol/SyncReport.h"

#include <QString>

namespace kestrune::fp {

// The drive process journals every edit the server has not accepted yet in one SQLite file in the domain's
// data folder. The application reads it when that process is not running, so that signing out never removes
// a domain whose drive still owes the server an edit.

// Any thread. The drive's data folder of a domain (local copies and the journal):
// $XDG_DATA_HOME/Kestrune/<domain id>/drive
QString driveDataDirectory(const QString& domainIdentifier);
// Any thread. The journal in a drive's data folder.
QString unsentEditsJournalFile(const QString& driveDataDirectory);
// Any thread. $XDG_DATA_HOME/Kestrune/<domain id>/drive/unsent-edits.sqlite
QString unsentEditsJournalPath(const QString& domainIdentifier);

// The journal's tables, made by the drive when missing: the unsent edits (one row per file, its copy in the
// drive's data folder), the moves under way (a move over an existing item is two server calls), and what the
// server does not keep of a file (a mode, a fine time) kept for its item.
inline constexpr const char* kUnsentEditsTables[] = {
    "CREATE TABLE IF NOT EXISTS edits (key INTEGER PRIMARY KEY, identifier TEXT, parent TEXT NOT NULL,"
    " name TEXT NOT NULL, base BLOB, copy TEXT NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS moves (key INTEGER PRIMARY KEY, identifier TEXT NOT NULL, parent TEXT NOT "
    "NULL,"
    " name TEXT NOT NULL, replaced TEXT)",
    "CREATE TABLE IF NOT EXISTS kept (identifier TEXT PRIMARY KEY, version BLOB NOT NULL, mtime INTEGER NOT "
    "NULL, mode INTEGER NOT NULL)",
};
// Journals of earlier builds have no mode column yet: it is added when missing.
inline constexpr const char* kUnsentEditsModeColumn =
    "ALTER TABLE edits ADD COLUMN mode INTEGER NOT NULL DEFAULT -1";

// Any thread. The journal's edits as the drive would report them (names and sizes; nothing sent, nothing
// running, nothing failed), read without changing the file. A missing journal holds nothing. Throws Error
// when the file is there but cannot be read.
SyncReport readUnsentEditsJournal(const QString& journalPath);

}  // namespace kestrune::fp
