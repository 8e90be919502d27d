#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace kestrune {

// Any thread, not shared. The signed description of the newest release; JSON keys equal the field names.
struct UpdateManifest {
    QString component;
    QString version;
    QString url;
    QString sha256;
    std::optional<qint64> size;
    std::optional<QString> notes;
    std::optional<QString> pkgUrl;
    std::optional<QString> pkgSha256;
    // End of the manifest's validity (ISO 8601 with a time zone; release tooling writes UTC). Part of the
    // signed bytes like every key, so an old manifest cannot be served again after it; a manifest without
    // it is not used (see Updater::fetchManifest).
    std::optional<QDateTime> expires;

    friend bool operator==(const UpdateManifest&, const UpdateManifest&) = default;
};

// Decodes a manifest body. A missing required key (or null) throws Error(Decoding, 4865), a wrong type or a
// body that is not a JSON object Error(Decoding, 4864). Unknown keys are ignored; optional keys may be null.
UpdateManifest decodeManifest(const QByteArray& json);

// True when `version` is strictly higher than `current`: dotted numbers compared piece by piece, a missing
// piece counting as 0 and a piece that is not a (signed) decimal number, or does not fit, counting as 0.
bool isNewer(const QString& version, const QString& current);

// Orders two versions as Debian does (dpkg): an optional "epoch:", the upstream version and an optional
// "-revision"; digit runs compare as numbers, other characters by ASCII with letters before the rest and "~"
// before everything, even the end. Negative, zero or positive like strcmp. Packages are Debian packages, so
// this is the order that decides whether installing one is an upgrade.
int compareDebianVersions(const QString& a, const QString& b);

// True when the version can name a file: non-empty, at most 64 characters of letters, digits, ".", "-", "+",
// "_" and "~", not starting with ".". Versions come from a signed manifest, but still end up in file names.
bool isSafeVersionText(const QString& version);

}  // namespace kestrune
