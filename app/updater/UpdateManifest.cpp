#include "app/updater/UpdateManifest.h"

#include "base/Error.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <QVariant>

#include <algorithm>

namespace kestrune {
namespace {

constexpr qint64 kValueMissing = kDecodingValueMissing;
constexpr qint64 kCorrupted = kDecodingCorrupted;

[[noreturn]] void fail(qint64 code) {
    throw decodingError(code);
}

bool absent(const QJsonValue& value) {
    return value.isUndefined() || value.isNull();
}

QString requiredString(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (absent(value)) {
        fail(kValueMissing);
    }
    if (!value.isString()) {
        fail(kCorrupted);
    }
    return value.toString();
}

std::optional<QString> optionalString(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (absent(value)) {
        return std::nullopt;
    }
    if (!value.isString()) {
        fail(kCorrupted);
    }
    return value.toString();
}

std::optional<qint64> optionalInteger(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    if (absent(value)) {
        return std::nullopt;
    }
    // Qt keeps integral numbers as exact 64-bit integers; fractions and numbers beyond 64 bits stay doubles.
    if (!value.isDouble() || value.toVariant().typeId() != QMetaType::LongLong) {
        fail(kCorrupted);
    }
    return value.toInteger();
}

QList<qint64> versionPieces(const QString& text) {
    QList<qint64> pieces;
    for (const QString& piece : text.split(u'.', Qt::SkipEmptyParts)) {
        // Only decimal digits with one optional sign; toLongLong alone would also take blanks.
        qsizetype digitsFrom = (piece.startsWith(u'+') || piece.startsWith(u'-')) ? 1 : 0;
        bool digits = piece.size() > digitsFrom;
        for (qsizetype i = digitsFrom; i < piece.size() && digits; ++i) {
            digits = piece[i] >= u'0' && piece[i] <= u'9';
        }
        bool ok = false;
        const qint64 number = digits ? piece.toLongLong(&ok) : 0;
        pieces << (ok ? number : 0);
    }
    return pieces;
}

}  // namespace

UpdateManifest decodeManifest(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        fail(kCorrupted);
    }
    const QJsonObject object = document.object();
    UpdateManifest manifest;
    manifest.component = requiredString(object, "component");
    manifest.version = requiredString(object, "version");
    manifest.url = requiredString(object, "url");
    manifest.sha256 = requiredString(object, "sha256");
    manifest.size = optionalInteger(object, "size");
    manifest.notes = optionalString(object, "notes");
    manifest.pkgUrl = optionalString(object, "pkgUrl");
    manifest.pkgSha256 = optionalString(object, "pkgSha256");
    return manifest;
}

bool isNewer(const QString& version, const QString& current) {
    const QList<qint64> a = versionPieces(version);
    const QList<qint64> b = versionPieces(current);
    const qsizetype n = std::max(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const qint64 x = i < a.size() ? a[i] : 0;
        const qint64 y = i < b.size() ? b[i] : 0;
        if (x != y) {
            return x > y;
        }
    }
    return false;
}

bool isSafeVersionText(const QString& version) {
    if (version.isEmpty() || version.size() > 64 || version.startsWith(u'.')) {
        return false;
    }
    return std::all_of(version.begin(), version.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
               c == u'.' || c == u'-' || c == u'+' || c == u'_' || c == u'~';
    });
}

}  // namespace kestrune
