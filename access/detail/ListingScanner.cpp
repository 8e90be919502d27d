/*
 * Reads a folder listing in one pass over the bytes and gives up at the first thing outside the
 * expected shape. scan() drives a Cursor through the outer object and the list; scanItem reads one
 * object and hands its values to listedEntry, as the document reader does. A false travels
 * straight up, and scan() then drops the entries read so far, so no partial list gets out.
 * Refusing text costs only the slower reading, whereas accepting text that the complete parser
 * reads differently would give a wrong listing, so doubtful input must be refused.
 */
#include "access/detail/ListingScanner_p.h"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace kestrune::detail {

namespace {

using namespace std::string_view_literals;

// Whether [s, e) is UTF-8 the complete parser takes as it is: shortest forms only, no surrogates, nothing
// beyond U+10FFFF and no noncharacters (whatever a parser makes of those, the scanner leaves them to it).
bool isPlainUtf8(const unsigned char* s, const unsigned char* e) {
    while (s < e) {
        const unsigned lead = *s;
        if (lead < 0x80) {
            ++s;
            continue;
        }
        int more = 0;
        std::uint32_t point = 0;
        // C0 and C1 could only begin overlong two-byte forms, so starting at C2 rules those out
        // without a later test.
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            point = lead & 0x07;
        } else {
            return false;
        }
        if (e - s <= more) {
            return false;
        }
        for (int i = 1; i <= more; ++i) {
            if ((s[i] & 0xC0) != 0x80) {
                return false;
            }
            // Each following byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
            // 0x20AC.
            point = (point << 6) | (s[i] & 0x3F);
        }
        // Refuses what the lead byte alone lets through: E0 80 80 is an overlong zero, ED A0 80
        // the surrogate D800. The last mask matches the final two code points of a plane, such as
        // U+FFFE and U+1FFFF.
        if ((more == 2 && point < 0x800) || (more == 3 && (point < 0x10000 || point > 0x10FFFF)) ||
            (point >= 0xD800 && point <= 0xDFFF) || (point >= 0xFDD0 && point <= 0xFDEF) ||
            (point & 0xFFFE) == 0xFFFE) {
            return false;
        }
        s += more + 1;
    }
    return true;
}

// Any thread, not shared. Reads forward through the text; every reader returns false where the scanner gives
// up, and the position is then of no further use.
class Cursor {
public:
    explicit Cursor(const QByteArray& text) : p_(text.constData()), end_(text.constData() + text.size()) {}

    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }
    // Space is skipped even when the character does not match, but only a match is consumed, so a
    // caller can try ',' and then ask for '}' at the same place.
    bool take(char c) {
        skipSpace();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool atEnd() {
        skipSpace();
        return p_ == end_;
    }

    // A key: plain ASCII up to its quote, nothing escaped.
    bool key(std::string_view& out) {
        if (!take('"')) {
            return false;
        }
        const char* start = p_;
        while (p_ < end_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c < 0x20 || c >= 0x80 || c == '\\') {
                return false;
            }
            ++p_;
        }
        if (p_ == end_) {
            return false;
        }
        // The view points into the listing's own bytes, so a key costs no copy but must not
        // outlive them.
        out = std::string_view(start, std::size_t(p_ - start));
        ++p_;
        return take(':');
    }

    bool string(QString& out) {
        if (!take('"')) {
            return false;
        }
        out.clear();
        // `run` marks the start of the stretch not yet in `out`. For a\nb, the "a" is added at the
        // backslash, escape() adds the line feed, and the run starts again at "b".
        const char* run = p_;
        bool escaped = false;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\') {
                if (!appendRun(out, run, escaped)) {
                    return false;
                }
                if (c == '"') {
                    ++p_;
                    return true;
                }
                // Set after the first run, which appendRun assigns to `out`; later runs must be
                // appended, or the text before them would be lost.
                escaped = true;
                if (!escape(out)) {
                    return false;
                }
                run = p_;
                continue;
            }
            if (c < 0x20) {
                return false;
            }
            ++p_;
        }
        return false;
    }

    // An integer as the complete parser keeps it exactly: no fraction, no exponent, no leading zero, no
    // "-0", at most 18 digits (so it fits 64 bits).
    bool integer(qint64& out) {
        skipSpace();
        const bool negative = p_ < end_ && *p_ == '-';
        if (negative) {
            ++p_;
        }
        const char* start = p_;
        qint64 value = 0;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
            // Stops at a nineteenth digit, before the multiplication could overflow; the largest
            // value read is 999999999999999999.
            if (p_ - start == 18) {
                return false;
            }
            value = value * 10 + (*p_ - '0');
            ++p_;
        }
        const auto digits = p_ - start;
        // The count is tested first because `start` may be the end of the text, where there is no
        // digit to look at.
        if (digits == 0 || (*start == '0' && (digits > 1 || negative))) {
            return false;
        }
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
            return false;
        }
        out = negative ? -value : value;
        return true;
    }

private:
    bool appendRun(QString& out, const char* run, bool escaped) {
        const auto* s = reinterpret_cast<const unsigned char*>(run);
        const auto* e = reinterpret_cast<const unsigned char*>(p_);
        if (!isPlainUtf8(s, e)) {
            return false;
        }
        if (!escaped) {
            out = QString::fromUtf8(run, p_ - run);
        } else if (p_ > run) {
            out += QString::fromUtf8(run, p_ - run);
        }
        return true;
    }

    // After the backslash; surrogates (and so characters beyond the first plane) are left to the parser.
    bool escape(QString& out) {
        ++p_;
        if (p_ == end_) {
            return false;
        }
        const char c = *p_++;
        static constexpr std::string_view kEscaped = "\"\\/bfnrt";
        static constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
        // The two strings are paired by index: 'n' stands at 5 in the first and the line feed at 5
        // in the second, so they have to change together.
        if (const auto at = kEscaped.find(c); at != std::string_view::npos) {
            out += QLatin1Char(kMeant[at]);
            return true;
        }
        if (c != 'u' || end_ - p_ < 4) {
            return false;
        }
        unsigned unit = 0;
        const auto [end, error] = std::from_chars(p_, p_ + 4, unit, 16);
        // from_chars stops at the first character that is not a hex digit without reporting an
        // error; 12g4 is caught only because the end lies two characters in.
        if (error != std::errc() || end != p_ + 4) {
            return false;
        }
        p_ += 4;
        if ((unit >= 0xD800 && unit <= 0xDFFF) || (unit >= 0xFDD0 && unit <= 0xFDEF) || unit >= 0xFFFE) {
            return false;
        }
        out += QChar(char16_t(unit));
        return true;
    }

    const char* p_;
    const char* end_;
};

// One item: exactly the four keys, in any order, each once.
bool scanItem(Cursor& cursor, QList<RemoteEntry>& entries) {
    // The two types the server writes share one string each instead of one per item.
    static const QString kFile = QStringLiteral("file");
    static const QString kFolder = QStringLiteral("folder");
    if (!cursor.take('{')) {
        return false;
    }
    QString name, type, modified;
    qint64 size = 0;
    unsigned seen = 0;
    do {
        std::string_view key;
        if (!cursor.key(key)) {
            return false;
        }
        unsigned bit = 0;
        bool read = false;
        if (key == "name"sv) {
            bit = 1;
            read = cursor.string(name);
        } else if (key == "type"sv) {
            bit = 2;
            read = cursor.string(type);
        } else if (key == "size"sv) {
            bit = 4;
            read = cursor.integer(size);
        } else if (key == "modified"sv) {
            bit = 8;
            read = cursor.string(modified);
        }
        // An unknown key leaves `read` false, and a repeated one finds its bit already set.
        if (!read || (seen & bit) != 0) {
            return false;
        }
        seen |= bit;
    } while (cursor.take(','));
    // The four bits add up to 15; an item without "modified" reaches only 7 and is refused.
    if (seen != 15 || !cursor.take('}')) {
        return false;
    }
    // The texts are equal, but the assignment replaces the buffer just made with the shared one.
    if (type == kFile) {
        type = kFile;
    } else if (type == kFolder) {
        type = kFolder;
    }
    entries.append(listedEntry(std::move(name), std::move(type), size, modified));
    return true;
}

}  // namespace

std::optional<QList<RemoteEntry>> ListingScanner::scan(const QByteArray& json) {
    Cursor cursor(json);
    std::string_view key;
    if (!cursor.take('{') || !cursor.key(key) || key != "items"sv || !cursor.take('[')) {
        return std::nullopt;
    }
    QList<RemoteEntry> entries;
    // An empty list is tested first because the loop expects an item at once. It expects one after
    // a comma too, so a trailing comma is refused.
    if (!cursor.take(']')) {
        do {
            if (!scanItem(cursor, entries)) {
                return std::nullopt;
            }
        } while (cursor.take(','));
        if (!cursor.take(']')) {
            return std::nullopt;
        }
    }
    // Another key beside "items", or text after the closing brace, is noticed only here, and the
    // finished entries are then given up.
    if (!cursor.take('}') || !cursor.atEnd()) {
        return std::nullopt;
    }
    return entries;
}

}  // namespace kestrune::detail
