/*
 * Reads date text into a UTC instant in two ways that have to agree. readDateText rewrites the
 * text into one strict form, with an explicit zone and any fraction at three digits, and then
 * matches a single expression. readPlainDateText walks the characters once and computes the
 * milliseconds itself. Its outer optional is empty for a spelling it does not handle, its inner
 * one for a recognised spelling that names no real date. A change to what one reader accepts must
 * keep the other in step.
 */
#include "access/detail/DateText_p.h"

#include <QRegularExpression>

namespace kestrune::detail {

std::optional<QDateTime> readDateText(const QString& text) {
    QString value = text;
    // Brings a fraction to exactly three digits, cutting instead of rounding: ".5" becomes ".500",
    // ".1239" becomes ".123" and a lone dot becomes ".000".
    if (const qsizetype dot = value.indexOf(QLatin1Char('.')); dot >= 0) {
        qsizetype end = dot + 1;
        while (end < value.size() && value.at(end).isNumber()) {
            ++end;
        }
        QString digits = value.mid(dot + 1, qMin<qsizetype>(3, end - dot - 1));
        while (digits.size() < 3) {
            digits.append(QLatin1Char('0'));
        }
        value.replace(dot, end - dot, QLatin1Char('.') + digits);
    }
    static const QRegularExpression offsetAtEnd(QStringLiteral("[+-]\\d\\d:\\d\\d$"));
    // The Z is added before matching because the expression below demands a zone. The offset
    // pattern needs a sign, so the closing "04:05" of a bare time is not mistaken for an offset.
    if (!value.endsWith(QLatin1Char('Z')) && !offsetAtEnd.match(value).hasMatch()) {
        value.append(QLatin1Char('Z'));
    }

    static const QRegularExpression internetDate(
        QStringLiteral("^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.([0-9]{3}))?"
                       "(?:(Z)|([+-])([0-9]{2}):([0-9]{2}))$"));
    const QRegularExpressionMatch match = internetDate.match(value);
    if (!match.hasMatch()) {
        return std::nullopt;
    }
    const auto number = [&](int group) { return match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    const QTime time(number(4), number(5), number(6), match.capturedLength(7) > 0 ? number(7) : 0);
    // The expression checks only the layout of the digits; the calendar and the clock decide here,
    // so February 30 or hour 24 gives nothing.
    if (!date.isValid() || !time.isValid()) {
        return std::nullopt;
    }
    int offset = 0;
    // Without a Z the sign, hour and minute groups must have matched. "+02:00" gives 7200 seconds
    // ahead of UTC, so 12:00 turns into 10:00 in toUTC.
    if (match.capturedLength(8) == 0) {
        const int hours = number(10);
        const int minutes = number(11);
        if (hours > 23 || minutes > 59) {
            return std::nullopt;
        }
        offset = (hours * 3600 + minutes * 60) * (match.captured(9) == QLatin1String("-") ? -1 : 1);
    }
    return QDateTime(date, time, Qt::OffsetFromUTC, offset).toUTC();
}

std::optional<std::optional<QDateTime>> readPlainDateText(const QString& text) {
    const char16_t* c = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype size = text.size();
    qsizetype at = 0;
    // `count` ASCII digits at the current place, or -1.
    const auto digits = [&](int count) {
        if (at + count > size) {
            return -1;
        }
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const char16_t d = c[at + i];
            if (d < u'0' || d > u'9') {
                return -1;
            }
            value = value * 10 + (d - u'0');
        }
        // The position moves only once the whole number is read, so a failed call leaves it where
        // it was.
        at += count;
        return value;
    };
    const auto literal = [&](char16_t expected) {
        if (at < size && c[at] == expected) {
            ++at;
            return true;
        }
        return false;
    };

    // YYYY-MM-DDTHH:MM:SS: each number's width and the character that follows it (none after the seconds).
    static constexpr struct {
        int width;
        char16_t after;
    } kFields[] = {{4, u'-'}, {2, u'-'}, {2, u'T'}, {2, u':'}, {2, u':'}, {2, u'\0'}};
    int field[6];
    for (int i = 0; i < 6; ++i) {
        field[i] = digits(kFields[i].width);
        if (field[i] < 0 || (kFields[i].after != u'\0' && !literal(kFields[i].after))) {
            return std::nullopt;
        }
    }
    const auto [year, month, day, hour, minute, second] = field;
    int millisecond = 0;
    if (literal(u'.')) {
        int read = 0;
        while (at < size && c[at] >= u'0' && c[at] <= u'9') {
            // Digits past the third are consumed but not counted, matching the cut in
            // readDateText. The loop further down scales short fractions: ".5" goes from 5 to 50
            // to 500.
            if (read < 3) {
                millisecond = millisecond * 10 + (c[at] - u'0');
            }
            ++read;
            ++at;
        }
        for (int i = read; i < 3; ++i) {
            millisecond *= 10;
        }
        // A fraction holding digits of other scripts is left to the complete reader.
        if (at < size && QChar(c[at]).isNumber()) {
            return std::nullopt;
        }
    }
    int offset = 0;  // no zone, or "Z": UTC
    if (at < size && c[at] == u'Z') {
        if (at + 1 != size) {
            return std::nullopt;
        }
    } else if (at < size && (c[at] == u'+' || c[at] == u'-')) {
        const int sign = c[at] == u'-' ? -1 : 1;
        ++at;
        const int hours = digits(2);
        if (hours < 0 || !literal(u':')) {
            return std::nullopt;
        }
        const int minutes = digits(2);
        if (minutes < 0 || at != size) {
            return std::nullopt;
        }
        if (hours > 23 || minutes > 59) {
            // An engaged outer optional around an empty inner one: the text was understood and is
            // no date. A plain std::nullopt here would mean "not recognised" and send it to the
            // complete reader.
            return std::optional<QDateTime>();
        }
        offset = sign * (hours * 3600 + minutes * 60);
    } else if (at != size) {
        return std::nullopt;
    }
    if (!QDate::isValid(year, month, day) || !QTime::isValid(hour, minute, second, millisecond)) {
        return std::optional<QDateTime>();
    }
    // Counts from the start of 1970 and subtracts the offset to reach UTC. For
    // 1970-01-02T01:00:00+01:00, one day and one hour make 90000000 ms, less 3600000 leaves
    // 86400000, midnight of January 2.
    const qint64 days = QDate(year, month, day).toJulianDay() - QDate(1970, 1, 1).toJulianDay();
    const qint64 milliseconds = ((days * 24 + hour) * 60 + minute) * 60'000 + qint64(second) * 1000 +
                                millisecond - qint64(offset) * 1000;
    return std::optional<QDateTime>(QDateTime::fromMSecsSinceEpoch(milliseconds, Qt::UTC));
}

}  // namespace kestrune::detail
