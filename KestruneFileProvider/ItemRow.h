#pragma once

#include <QString>
#include <QtGlobal>

namespace kestrune {

// Any thread, not shared. One row of the `items` table: a share, folder or file below the domain root.
// `path` is relative to the share (pieces joined by "/", no leading or trailing "/", "" for the share
// itself); `mtime` is seconds since 1970-01-01 UTC (whole seconds for listed items).
struct ItemRow {
    QString id;
    QString share;
    QString path;
    QString parent;
    QString name;
    bool isFolder = false;
    qint64 size = 0;
    double mtime = 0;

    friend bool operator==(const ItemRow&, const ItemRow&) = default;
};

}  // namespace kestrune
