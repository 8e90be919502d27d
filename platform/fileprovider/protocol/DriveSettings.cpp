/*
 * Turns a drive's settings into command-line options and into a JSON object, and reads that object
 * back. Writer and reader share the two key constants, so both directions agree on the names.
 */
#include "platform/fileprovider/protocol/DriveSettings.h"

#include <cmath>

namespace kestrune::fp {
namespace {

constexpr auto kPausedKey = "uploadsPaused";
constexpr auto kCacheLimitKey = "cacheLimitMb";

}  // namespace

QStringList DriveSettings::arguments() const {
    QStringList arguments{QStringLiteral("--cache-limit-mb"), QString::number(cacheLimitMb)};
    if (uploadsPaused) {
        arguments << QStringLiteral("--uploads-paused");
    }
    return arguments;
}

QJsonObject DriveSettings::toJson() const {
    return QJsonObject{{QLatin1String(kPausedKey), uploadsPaused},
                       {QLatin1String(kCacheLimitKey), double(cacheLimitMb)}};
}

std::optional<DriveSettings> DriveSettings::fromJson(const QJsonObject& object) {
    const QJsonValue paused = object.value(QLatin1String(kPausedKey));
    const QJsonValue limit = object.value(QLatin1String(kCacheLimitKey));
    if (!paused.isBool() || !limit.isDouble()) {
        return std::nullopt;
    }
    // The test below negates >= instead of using <, so that NaN, which compares false either way,
    // is refused too. For example, 0.5 and 10240.5 are refused, while 10240 passes and converts to
    // qint64 exactly.
    const double megabytes = limit.toDouble();
    // 2^42 MiB (4 EiB): the bound in bytes still fits a qint64.
    if (!(megabytes >= 1) || megabytes > 4398046511104.0 || std::floor(megabytes) != megabytes) {
        return std::nullopt;
    }
    DriveSettings settings;
    settings.uploadsPaused = paused.toBool();
    settings.cacheLimitMb = qint64(megabytes);
    return settings;
}

}  // namespace kestrune::fp
