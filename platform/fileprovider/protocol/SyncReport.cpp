/*
 * Converts a drive's sync report to the JSON object of a status reply and back. Writing leaves out
 * optional parts that are empty, and reading gives an absent part its empty value, so the two must
 * change together. Reading fills a local report section by section and gives up at the first bad
 * value, so a caller gets a complete report or nothing.
 */
#include "platform/fileprovider/protocol/SyncReport.h"

#include "platform/fileprovider/protocol/detail/JsonCount.h"

#include <QJsonArray>

#include <cmath>
#include <limits>

namespace kestrune::fp {

QJsonObject SyncReport::toJson() const {
    QJsonArray list;
    for (const File& file : files) {
        list.append(QJsonObject{{QStringLiteral("name"), file.name},
                                {QStringLiteral("size"), double(file.size)},
                                {QStringLiteral("sent"), double(file.sent)},
                                {QStringLiteral("uploading"), file.uploading},
                                {QStringLiteral("lastError"), file.lastError}});
    }
    // These three keys are written even when they are zero or empty; the ones below are added only
    // when they have something to tell.
    QJsonObject object{{QStringLiteral("pendingUploads"), pendingUploads},
                       {QStringLiteral("bytesLeft"), double(bytesLeft)},
                       {QStringLiteral("files"), list}};
    // Only true is ever written; the reader turns a missing key back into false.
    if (uploadsPaused) {
        object.insert(QStringLiteral("uploadsPaused"), true);
    }
    if (!finished.isEmpty()) {
        QJsonArray done;
        for (const Finished& upload : finished) {
            done.append(QJsonObject{{QStringLiteral("name"), upload.name},
                                    {QStringLiteral("size"), double(upload.size)},
                                    {QStringLiteral("finishedMs"), double(upload.finishedMs)}});
        }
        object.insert(QStringLiteral("finished"), done);
    }
    // Emptiness is judged by the two file counts alone, so byte totals without any file are not
    // sent.
    if (!offline.isEmpty()) {
        object.insert(QStringLiteral("offline"), offline.toJson());
    }
    if (!conflicts.isEmpty()) {
        QJsonArray conflictList;
        for (const Conflict& conflict : conflicts) {
            // Milliseconds are kept so that a conflict read back still equals the one written; the
            // reader's Qt::ISODate accepts the fraction as well.
            conflictList.append(
                QJsonObject{{QStringLiteral("time"), conflict.time.toString(Qt::ISODateWithMs)},
                            {QStringLiteral("kind"), conflict.kind},
                            {QStringLiteral("name"), conflict.name},
                            {QStringLiteral("copy"), conflict.copy},
                            {QStringLiteral("text"), conflict.text}});
        }
        object.insert(QStringLiteral("conflicts"), conflictList);
    }
    return object;
}

std::optional<SyncReport> SyncReport::fromJson(const QJsonObject& object) {
    SyncReport report;
    const std::optional<qint64> pending = detail::jsonCount(object.value(QLatin1String("pendingUploads")));
    const std::optional<qint64> bytes = detail::jsonCount(object.value(QLatin1String("bytesLeft")));
    // The range is checked before the cast to int, so 2147483648 pending uploads make the object
    // unreadable instead of turning into a wrong number.
    if (!pending || *pending > std::numeric_limits<int>::max() || !bytes) {
        return std::nullopt;
    }
    report.pendingUploads = int(*pending);
    report.bytesLeft = *bytes;
    const QJsonValue conflicts = object.value(QLatin1String("conflicts"));
    // Only a missing key is undefined. A JSON null is neither undefined nor an array, so it is
    // refused, while a missing key yields an empty array and the loop does not run.
    if (!conflicts.isUndefined() && !conflicts.isArray()) {
        return std::nullopt;
    }
    for (const QJsonValue& value : conflicts.toArray()) {
        const QJsonObject entry = value.toObject();
        Conflict conflict;
        // A time with an offset is brought to UTC: 14:00+02:00 becomes 12:00Z. Text that does not
        // parse gives an invalid time, which the check below refuses.
        conflict.time =
            QDateTime::fromString(entry.value(QLatin1String("time")).toString(), Qt::ISODate).toUTC();
        conflict.kind = entry.value(QLatin1String("kind")).toString();
        conflict.name = entry.value(QLatin1String("name")).toString();
        conflict.copy = entry.value(QLatin1String("copy")).toString();
        conflict.text = entry.value(QLatin1String("text")).toString();
        // Testing the entry after reading it does no harm: a value that is not an object converts
        // to an empty object, and its fields read as empty.
        if (!value.isObject() || !conflict.time.isValid() || conflict.name.isEmpty()) {
            return std::nullopt;
        }
        report.conflicts.append(std::move(conflict));
    }
    const QJsonValue paused = object.value(QLatin1String("uploadsPaused"));
    if (!(paused.isUndefined() || paused.isBool())) {
        return std::nullopt;
    }
    report.uploadsPaused = paused.toBool();
    const QJsonValue finished = object.value(QLatin1String("finished"));
    if (!(finished.isUndefined() || finished.isArray())) {
        return std::nullopt;
    }
    for (const QJsonValue& value : finished.toArray()) {
        const QJsonObject entry = value.toObject();
        const QJsonValue name = entry.value(QLatin1String("name"));
        const std::optional<qint64> size = detail::jsonCount(entry.value(QLatin1String("size")));
        const std::optional<qint64> when = detail::jsonCount(entry.value(QLatin1String("finishedMs")));
        // A finished upload needs a name that is a non-empty string; one bad entry rejects the
        // whole report, not just itself.
        if (!value.isObject() || !name.isString() || name.toString().isEmpty() || !size || !when) {
            return std::nullopt;
        }
        report.finished.append(Finished{name.toString(), *size, *when});
    }
    if (const QJsonValue offline = object.value(QLatin1String("offline")); !offline.isUndefined()) {
        // An "offline" value that is not an object and one that OfflineReport cannot read both end
        // as nullopt, so a single check covers them.
        const std::optional<OfflineReport> kept =
            offline.isObject() ? OfflineReport::fromJson(offline.toObject()) : std::nullopt;
        if (!kept) {
            return std::nullopt;
        }
        report.offline = *kept;
    }
    const QJsonValue files = object.value(QLatin1String("files"));
    // This returns early with all the other parts already filled in. A new key has to be read
    // above this point, or it is lost for reports without "files".
    if (files.isUndefined()) {
        return report;
    }
    if (!files.isArray()) {
        return std::nullopt;
    }
    for (const QJsonValue& value : files.toArray()) {
        if (!value.isObject()) {
            return std::nullopt;
        }
        const QJsonObject entry = value.toObject();
        const QJsonValue name = entry.value(QLatin1String("name"));
        const QJsonValue uploading = entry.value(QLatin1String("uploading"));
        const QJsonValue lastError = entry.value(QLatin1String("lastError"));
        const std::optional<qint64> size = detail::jsonCount(entry.value(QLatin1String("size")));
        const std::optional<qint64> sent = detail::jsonCount(entry.value(QLatin1String("sent")));
        // The flag and the error text may be missing, in which case they become false and an empty
        // string below. With another type they are refused, since toBool() and toString() would
        // silently turn them into those same defaults.
        if (!name.isString() || name.toString().isEmpty() || !size || !sent ||
            !(uploading.isUndefined() || uploading.isBool()) ||
            !(lastError.isUndefined() || lastError.isString())) {
            return std::nullopt;
        }
        report.files.append(File{name.toString(), *size, *sent, uploading.toBool(), lastError.toString()});
    }
    return report;
}

}  // namespace kestrune::fp
