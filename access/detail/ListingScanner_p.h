#pragma once

#include "access/ServerRecords.h"

#include <QByteArray>
#include <QList>

#include <optional>

namespace kestrune::detail {

// Any thread, not shared. Reads a folder listing in the one shape the server writes it — an object with only
// "items", each item an object with exactly "name", "type", "size" and "modified", strings and a plain
// integer — straight from the bytes, without building a JSON document first. Anything else, valid or not
// (another key, a null, a fraction, an escape it does not take, a byte sequence it does not vouch for), gives
// no answer, and the caller reads the text with the complete parser, which also words the error. What it does
// answer is what the complete parser gives (checked by the server-records fuzzer).
class ListingScanner {
public:
    static std::optional<QList<RemoteEntry>> scan(const QByteArray& json);
};

// The complete reading of a listing, through the JSON document (what decodeListing does when the scanner has
// no answer), and the one rule both use to turn an item's fields into an entry.
QList<RemoteEntry> decodeListingDocument(const QByteArray& json);
RemoteEntry listedEntry(QString name, QString type, qint64 size, const QString& modified);

}  // namespace kestrune::detail
