#pragma once

#include "base/Sqlite.h"

#include <QString>

// The journal of unsent changes in SQLite: the domain and wording of its errors, for the files that share it.
namespace kestrune::fp::host::detail {

inline std::unique_ptr<sqlite::Database> openJournal(const QString& path, int flags) {
    return std::make_unique<sqlite::Database>(path, flags, ErrorDomain::kJournal,
                                              QStringLiteral("Journal der ungesendeten Änderungen"));
}

}  // namespace kestrune::fp::host::detail
