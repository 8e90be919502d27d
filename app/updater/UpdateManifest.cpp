/*
 * Turns the manifest's JSON into an UpdateManifest and holds the rules for comparing and vetting
 * version texts. decodeManifest() reads one key after another through typed helpers that throw on
 * the first bad value, so a half-filled manifest never reaches the caller. The version functions
 * are independent of it and of each other: isNewer() compares dotted numbers,
 * compareDebianVersions() follows dpkg, and isSafeVersionText() looks at characters alone.
 */
#include "app/updater/UpdateManifest.h"

#include "base/Error.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringList>
#include <QVariant>

#include <algorithm>

namespace kestrune {
namespace {

constexpr DecodingCode kValueMissing = DecodingCode::kValueMissing;
constexpr DecodingCode kCorrupted = DecodingCode::kCorrupted;

[[noreturn]] void fail(DecodingCode code) {
    throw decodingError(code);
}

// A key that is not there reads as undefined, an explicit null as null; both count as missing.
bool absent(const QJsonValue& value) {
    return value.isUndefined() || value.isNull();
}

// Tests for absence before the type, so that the two cases give different error codes. An empty
// string is accepted.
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

// Only the type is checked: zero and negative numbers pass through to the caller.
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

std::optional<QDateTime> optionalDate(const QJsonObject& object, const char* key) {
    const std::optional<QString> text = optionalString(object, key);
    if (!text) {
        return std::nullopt;
    }
    // A time without a zone would be read as local time: the validity would depend on the machine.
    static const QRegularExpression kZone(QStringLiteral("(Z|[+-]\\d\\d:\\d\\d)$"));
    const QDateTime date = QDateTime::fromString(*text, Qt::ISODate);
    // "2030-01-01T00:00:00" parses as a date but has no zone and is refused;
    // "2030-01-01T02:00:00+02:00" is returned as midnight UTC.
    if (!date.isValid() || !kZone.match(*text).hasMatch()) {
        fail(kCorrupted);
    }
    return date.toUTC();
}

// dpkg's order of one character of a non-digit run; 0 stands for the end of the run.
int debianOrder(QChar c) {
    if (c.isNull() || (c >= u'0' && c <= u'9')) {
        return 0;
    }
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) {
        return c.unicode();
    }
    if (c == u'~') {
        return -1;
    }
    // The offset puts other characters behind the letters: "+" is 43 + 256 = 299, while "z" is
    // 122.
    return c.unicode() + 256;
}

bool isDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// dpkg's verrevcmp on one part (upstream version or revision).
int compareDebianPart(const QString& a, const QString& b) {
    qsizetype i = 0;
    qsizetype j = 0;
    // Gives a null character past the end, so either index may run out before the other.
    const auto at = [](const QString& s, qsizetype k) { return k < s.size() ? s[k] : QChar(); };
    while (i < a.size() || j < b.size()) {
        while ((i < a.size() && !isDigit(a[i])) || (j < b.size() && !isDigit(b[j]))) {
            const int ac = debianOrder(at(a, i));
            const int bc = debianOrder(at(b, j));
            if (ac != bc) {
                return ac - bc;
            }
            ++i;
            ++j;
        }
        // Leading zeros carry no value: "1.01" equals "1.1". Skipping them also makes the length
        // comparison below valid.
        while (at(a, i) == u'0') {
            ++i;
        }
        while (at(b, j) == u'0') {
            ++j;
        }
        // The first differing digit decides only when both runs are equally long. For "10" against
        // "9" it is negative, but the first run still has a digit left, so 10 wins. No conversion
        // to a number means no overflow.
        int firstDifference = 0;
        while (isDigit(at(a, i)) && isDigit(at(b, j))) {
            if (firstDifference == 0) {
                firstDifference = a[i].unicode() - b[j].unicode();
            }
            ++i;
            ++j;
        }
        if (isDigit(at(a, i))) {
            return 1;
        }
        if (isDigit(at(b, j))) {
            return -1;
        }
        if (firstDifference != 0) {
            return firstDifference;
        }
    }
    return 0;
}

struct DebianVersion {
    qint64 epoch = 0;
    QString upstream;
    QString revision;
};

// Cuts at the first ":" and the last "-": "1:2.0-rc-3" gives epoch 1, upstream "2.0-rc" and
// revision "3". Without a "-" the revision stays empty, which compares equal to "0".
DebianVersion splitDebianVersion(const QString& text) {
    DebianVersion v;
    QString rest = text.trimmed();
    const qsizetype colon = rest.indexOf(u':');
    if (colon >= 0) {
        v.epoch = rest.left(colon).toLongLong();  // not a number: 0, as dpkg would refuse it anyway
        rest = rest.mid(colon + 1);
    }
    const qsizetype dash = rest.lastIndexOf(u'-');
    if (dash >= 0) {
        v.revision = rest.mid(dash + 1);
        rest = rest.left(dash);
    }
    v.upstream = rest;
    return v;
}

// Empty pieces vanish instead of counting as 0: "1..2" gives [1, 2], whereas "1.x.3" gives [1, 0,
// 3].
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
    // Valid JSON with an array at the top is refused here as well.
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
    manifest.expires = optionalDate(object, "expires");
    return manifest;
}

bool isNewer(const QString& version, const QString& current) {
    const QList<qint64> a = versionPieces(version);
    const QList<qint64> b = versionPieces(current);
    // The shorter list is filled up with zeros, so "1.2" and "1.2.0" are equal and neither is
    // newer. The first unequal piece decides: "1.10" is newer than "1.9" because 10 > 9.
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

int compareDebianVersions(const QString& a, const QString& b) {
    const DebianVersion x = splitDebianVersion(a);
    const DebianVersion y = splitDebianVersion(b);
    // The epoch outranks everything after it: "1:1.0" is higher than "2.0".
    if (x.epoch != y.epoch) {
        return x.epoch < y.epoch ? -1 : 1;
    }
    if (const int upstream = compareDebianPart(x.upstream, y.upstream); upstream != 0) {
        return upstream;
    }
    return compareDebianPart(x.revision, y.revision);
}

bool isSafeVersionText(const QString& version) {
    if (version.isEmpty() || version.size() > 64 || version.startsWith(u'.')) {
        return false;
    }
    // Neither "/" nor blanks are in the set, so the text stays a single path piece. ":" is missing
    // too, which refuses a Debian version with an epoch.
    return std::all_of(version.begin(), version.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
               c == u'.' || c == u'-' || c == u'+' || c == u'_' || c == u'~';
    });
}

}  // namespace kestrune
