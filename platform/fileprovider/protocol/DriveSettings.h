#pragma once

#include <QJsonObject>
#include <QStringList>

#include <optional>

namespace kestrune::fp {

// Any thread, not shared. What the user chose for a drive: whether its uploads are held, and how much room
// its local copies may take. The application keeps them (its settings file) and hands them to each drive
// process on its command line at start and, when they change, over the control socket ("configure").
struct DriveSettings {
    static constexpr qint64 kDefaultCacheLimitMb = 10 * 1024;

    // Uploads wait (edits are still journaled and kept) until this is switched off again.
    bool uploadsPaused = false;
    // The contents cache's bound in MiB; the least recently used copies go above it.
    qint64 cacheLimitMb = kDefaultCacheLimitMb;

    friend bool operator==(const DriveSettings&, const DriveSettings&) = default;

    // The drive process's options for these settings: "--cache-limit-mb N" and, when paused,
    // "--uploads-paused".
    QStringList arguments() const;
    // {"uploadsPaused":BOOL,"cacheLimitMb":N}.
    QJsonObject toJson() const;
    // Nothing unless both keys are there with the right types and the bound is a whole number of at least 1.
    static std::optional<DriveSettings> fromJson(const QJsonObject& object);
};

}  // namespace kestrune::fp
