#pragma once

#include "KestruneFileProvider/ItemRow.h"
#include "access/ServerRecords.h"
#include "base/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace kestrune {
class FileProviderExtension;
}

namespace kestrune::detail {

// What the server holds at a file's name now, against the content version a change of it was based on.
enum class ServerVersion {
    unchanged,  // the version the change was based on (or no base to compare with): go ahead
    same,       // another version, but with the size and time being sent: the same save made on both sides
    changed,    // someone else saved another version there meanwhile (or a folder took the name)
    gone,       // nothing of that name any more: deleted (or renamed) on the server
};

// The size and time (whole seconds, as the store keeps them) an upload is about to write.
struct Sent {
    qint64 size = 0;
    double mtime = 0;
};

// The content version of a listing entry, spelled as Item::itemVersion spells it for the row it becomes.
QByteArray listedContentVersion(const RemoteEntry& entry);

// The entry called `name`: the exact spelling first, else one that differs in letter case only (the store
// keys paths without regard to case).
std::optional<RemoteEntry> entryNamed(const QList<RemoteEntry>& entries, const QString& name);

// The verdict for a change based on `base` (empty: nothing to compare with). `sent` is what an upload would
// write; a deletion has none.
ServerVersion compareWithBase(const std::optional<RemoteEntry>& listed, const QByteArray& base,
                              const std::optional<Sent>& sent);

// The refusal the drive recognises (isVersionConflict): cannotSynchronize, caused by a version conflict.
Error versionConflictError();

// The last look at the server before a change of the file `row` based on `base` replaces or deletes it: a
// fresh listing of its folder. Returns the verdict; throws what the listing throws. Costs one listing, and
// nothing when `base` is empty.
QCoro::Task<ServerVersion> checkServerVersion(FileProviderExtension& extension, ItemRow row, QByteArray base,
                                              std::optional<Sent> sent);

}  // namespace kestrune::detail
