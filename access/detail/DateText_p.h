#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

namespace kestrune::detail {

// The server's dates: "YYYY-MM-DDTHH:MM:SS", an optional fraction (read to milliseconds), then "Z", an offset
// "+HH:MM"/"-HH:MM" or nothing (UTC). Both readers return the instant in UTC, or nothing for text that is not
// such a date.

// The complete reader: every spelling the server may send, through one regular expression.
std::optional<QDateTime> readDateText(const QString& text);

// The reader of the plain spelling, about twenty times quicker: a listing carries one date per entry, and
// the complete reader was a tenth of a change pass's time. Answers nothing (the outer optional) for anything
// it does not recognise, which then goes to readDateText; where it answers, it answers as readDateText does.
std::optional<std::optional<QDateTime>> readPlainDateText(const QString& text);

}  // namespace kestrune::detail
