#pragma once

#include "KestruneFileProvider/ItemRow.h"

#include <QList>
#include <QStringList>

#include <QCoro/QCoroTask>

namespace kestrune {
class FileProviderExtension;
}

namespace kestrune::detail {

// Any thread, not shared. What one change pass found: rows inserted or changed (none of them also deleted)
// and the identifiers removed.
struct Changes {
    QList<ItemRow> updated;
    QStringList deleted;
};

// At most this many folder listings of one pass are in flight at a time.
inline constexpr int kListingsInFlight = 4;
// A pass refreshes the folders enumerated most recently, at most this many, and only those enumerated within
// kTrackedAge seconds.
inline constexpr int kTrackedFolders = 60;
inline constexpr double kTrackedAge = 43200.0;

// Main-thread only. Compares the server with the store: the share list (read-only flips included), then the
// tracked folders with kListingsInFlight listings in flight, their results folded into the store one at a
// time in the order they arrive. The first failing listing ends the pass: the listings still running are
// waited for but not folded in, and the failure is thrown. A tracked folder the server forbids or no longer
// has is removed with its subtree and reported deleted (a share root is left to the share list).
QCoro::Task<Changes> collectChanges(FileProviderExtension& extension);

}  // namespace kestrune::detail
