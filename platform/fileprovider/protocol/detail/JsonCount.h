#pragma once

#include <QJsonValue>

#include <cmath>
#include <optional>

namespace kestrune::fp::detail {

// A whole, non-negative number of a report (JSON has doubles only): 0 when absent, nothing when the value is
// anything else. Above 2^53 a double no longer holds every whole number.
inline std::optional<qint64> jsonCount(const QJsonValue& value) {
    if (value.isUndefined()) {
        return 0;
    }
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    if (!(number >= 0) || number > 9007199254740992.0 || std::floor(number) != number) {
        return std::nullopt;
    }
    return qint64(number);
}

}  // namespace kestrune::fp::detail
