#pragma once

#include <QString>

namespace kestrune::updater {

// Limits on what an archive may unpack to, so that a small archive cannot fill the disk.
struct UnzipLimits {
    qint64 maxTotalBytes = qint64(4) << 30;
    qint64 maxEntries = 200'000;
};

// Any thread, not shared. Unpacks the zip archive at `archivePath` into the existing, empty folder
// `destination` with libarchive. Only folders, regular files and symbolic links are made; nothing is ever
// written through a symbolic link. Throws UpdateError::unzip, before the offending entry is written, for an
// entry with an absolute path or a ".." piece, a device, FIFO, socket or hard link, a duplicate entry, a
// symbolic link whose target is absolute or leads outside the top folder it lies in, or an archive beyond
// `limits`; links that only escape through other links are caught once everything is unpacked. Whatever was
// unpacked stays in `destination` for the caller to remove.
void unzip(const QString& archivePath, const QString& destination, const UnzipLimits& limits = {});

}  // namespace kestrune::updater
