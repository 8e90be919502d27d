/*
 * Turns the server's JSON bodies into records and throws at the first fault instead of returning
 * what was read so far. A decoder checks the shape of the root, then reads an object through
 * Fields, which tests presence before type, so the error code tells a missing value from a
 * corrupted one. Listings take another route: decodeListing asks ListingScanner first and builds a
 * JSON document only when that gives no answer. Both routes pass an item's values through
 * listedEntry, which holds the rules for sizes and dates.
 */
#include "access/ServerRecords.h"

#include "access/KestruneAPI.h"
#include "access/detail/ListingScanner_p.h"
#include "base/Error.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace kestrune {

namespace {

constexpr DecodingCode kValueMissing = DecodingCode::kValueMissing;
constexpr DecodingCode kCorrupted = DecodingCode::kCorrupted;

[[noreturn]] void fail(DecodingCode code) {
    throw decodingError(code);
}

QJsonDocument parse(const QByteArray& json) {
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(json, &error);
    // The parser reports a syntax error through `error` instead of throwing; without this check a
    // broken body would go on as a null document.
    if (error.error != QJsonParseError::NoError) {
        fail(kCorrupted);
    }
    return document;
}

QJsonArray topArray(const QByteArray& json) {
    const QJsonDocument document = parse(json);
    if (!document.isArray()) {
        fail(kCorrupted);
    }
    return document.array();
}

QJsonObject topObject(const QByteArray& json) {
    const QJsonDocument document = parse(json);
    if (!document.isObject()) {
        fail(kCorrupted);
    }
    return document.object();
}

// A null element counts as missing and any other non-object as corrupted: in a list, [null] gives
// kValueMissing and [3] gives kCorrupted.
QJsonObject asObject(const QJsonValue& value) {
    if (!value.isObject()) {
        fail(value.isNull() ? kValueMissing : kCorrupted);
    }
    return value.toObject();
}

// Reads the object's keys. An absent key and a null are both "missing": required keys fail, optional ones are
// left out.
class Fields {
public:
    explicit Fields(QJsonObject object) : object_(std::move(object)) {}

    QString string(const char* key) const { return required(key, &Fields::toString); }
    std::optional<QString> optionalString(const char* key) const { return optional(key, &Fields::toString); }
    bool boolean(const char* key) const { return required(key, &Fields::toBool); }
    std::optional<bool> optionalBoolean(const char* key) const { return optional(key, &Fields::toBool); }
    qint64 integer(const char* key) const { return required(key, &Fields::toInteger); }
    QJsonArray array(const char* key) const { return required(key, &Fields::toArray); }

    // The parser keeps integral numbers as exact 64-bit integers; anything else (a fraction, a number beyond
    // 64 bits) stays a double and is not an integer.
    static qint64 toInteger(const QJsonValue& value) {
        // isDouble holds for every JSON number, so the variant's type has to tell them apart: 42
        // arrives as a LongLong and passes, 1.5 as a double and is refused.
        if (!value.isDouble() || value.toVariant().typeId() != QMetaType::LongLong) {
            fail(kCorrupted);
        }
        return value.toInteger();
    }

private:
    static QString toString(const QJsonValue& value) {
        if (!value.isString()) {
            fail(kCorrupted);
        }
        return value.toString();
    }
    static bool toBool(const QJsonValue& value) {
        if (!value.isBool()) {
            fail(kCorrupted);
        }
        return value.toBool();
    }
    static QJsonArray toArray(const QJsonValue& value) {
        if (!value.isArray()) {
            fail(kCorrupted);
        }
        return value.toArray();
    }

    // Leaves the type check to `convert`, which sees only values that are neither absent nor null.
    // The return type follows from the converter, so a new kind of field needs no change here.
    template <typename Convert>
    auto required(const char* key, Convert convert) const -> decltype(convert(QJsonValue())) {
        const QJsonValue value = object_.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull()) {
            fail(kValueMissing);
        }
        return convert(value);
    }
    // Only absence is forgiven: "windowsAuth": null gives nothing, but "windowsAuth": "yes" still
    // throws as corrupted from `convert`.
    template <typename Convert>
    auto optional(const char* key, Convert convert) const -> std::optional<decltype(convert(QJsonValue()))> {
        const QJsonValue value = object_.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull()) {
            return std::nullopt;
        }
        return convert(value);
    }

    QJsonObject object_;
};

// Text for which parseDate returns nothing becomes the epoch instead of an error, so one odd date
// does not cost the whole listing.
QDateTime dateOf(const QString& text) {
    return KestruneAPI::parseDate(text).value_or(QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
}

}  // namespace

ServerInfo decodeServerInfo(const QByteArray& json) {
    const Fields fields(topObject(json));
    // The three keys are optional, so {} decodes to empty fields, while a number under "name"
    // still throws.
    return {fields.optionalString("name"), fields.optionalString("version"),
            fields.optionalString("licensedTo")};
}

QList<RemoteShare> decodeShares(const QByteArray& json) {
    QList<RemoteShare> shares;
    for (const QJsonValue& value : topArray(json)) {
        const Fields fields(asObject(value));
        // Braces evaluate left to right, so an entry with several faults reports the first in this
        // order. The order must also follow RemoteShare's members: swapping the two optional
        // strings would still compile.
        shares.append({fields.string("name"), fields.optionalString("description"),
                       fields.optionalString("driveLetter"), fields.boolean("readOnly")});
    }
    return shares;
}

QList<RemoteEntry> decodeListing(const QByteArray& json) {
    // No answer is not yet an error, since valid text in another shape ends up here too; the
    // document reader then decodes it or throws. An empty folder is an engaged optional holding an
    // empty list, so it returns at once.
    if (std::optional<QList<RemoteEntry>> scanned = detail::ListingScanner::scan(json)) {
        return std::move(*scanned);
    }
    return detail::decodeListingDocument(json);
}

namespace detail {

RemoteEntry listedEntry(QString name, QString type, qint64 size, const QString& modified) {
    // A negative size cannot be a file's; reading it as 0 keeps the folder listable (refusing the whole
    // listing would hide every sibling), and the download's length check still holds.
    return {std::move(name), std::move(type), std::max<qint64>(0, size), dateOf(modified)};
}

QList<RemoteEntry> decodeListingDocument(const QByteArray& json) {
    QList<RemoteEntry> entries;
    const QJsonArray items = Fields(topObject(json)).array("items");
    entries.reserve(items.size());
    for (const QJsonValue& value : items) {
        const Fields fields(asObject(value));
        // One after another, so that of several faults the same one is reported each time.
        const qint64 size = fields.integer("size");
        QString name = fields.string("name");
        QString type = fields.string("type");
        const QString modified = fields.string("modified");
        entries.append(listedEntry(std::move(name), std::move(type), size, modified));
    }
    return entries;
}

}  // namespace detail

QList<TunnelTarget> decodeTunnels(const QByteArray& json) {
    QList<TunnelTarget> targets;
    for (const QJsonValue& value : topArray(json)) {
        const Fields fields(asObject(value));
        TunnelTarget target;
        target.name = fields.string("name");
        target.host = fields.string("host");
        target.address = fields.optionalString("address");
        for (const QJsonValue& port : fields.array("ports")) {
            // Ports are array elements, not keys, so no presence check runs before toInteger: a
            // null among them is corrupted, not missing.
            const qint64 number = Fields::toInteger(port);
            // Keeps the narrowing to int exact: 2147483647 passes, 2147483648 is refused because
            // the cast would change its value.
            if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
                fail(kCorrupted);
            }
            target.ports.append(int(number));
        }
        target.description = fields.optionalString("description");
        target.windowsAuth = fields.optionalBoolean("windowsAuth");
        target.url = fields.optionalString("url");
        target.domain = fields.optionalString("domain");
        target.login = fields.optionalString("login");
        target.shortcut = fields.optionalString("shortcut");
        target.shortcutIcon = fields.optionalBoolean("shortcutIcon");
        targets.append(std::move(target));
    }
    return targets;
}

}  // namespace kestrune
