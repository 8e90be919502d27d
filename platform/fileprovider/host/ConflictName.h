#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

namespace kestrune::fp::host {

// Any thread, not shared (a free function). The name under which one side of a conflict is kept beside the
// other: "<Name> (Konflikt <Benutzer> <JJJJ-MM-TT HH-MM>)<.Endung>". The extension stays at the end, so the
// copy still opens with its program; a name starting with its only dot (".bashrc") has none. `localTime` is
// written as it is given (the caller passes local time). The user name loses what cannot be in a file name
// ("/", control characters). When `taken` says the name is in use, " 2", " 3", … go inside the brackets; a
// result longer than NAME_MAX bytes is shortened in the original's stem, never in the extension or the note.
QString conflictName(const QString& name, const QString& user, const QDateTime& localTime,
                     const std::function<bool(const QString&)>& taken = {});

}  // namespace kestrune::fp::host
