// Feeds arbitrary bytes to every decoder of server answers (including the answer head a connection of its
// own reads) and of the stored account, and to the date and path rules. Decoders may only return a value or
// throw the decoding error; nothing else may happen. The quick date reader is checked against the complete
// one, and so is the listing scanner.
#include "access/Account.h"
#include "access/KestruneAPI.h"
#include "access/ServerPaths.h"
#include "access/ServerRecords.h"
#include "access/detail/DateText_p.h"
#include "access/detail/DirectHttp_p.h"
#include "access/detail/ListingScanner_p.h"
#include "base/Error.h"

#include <cstdlib>

namespace {

template <typename Decode>
void decodeOrFailCleanly(Decode decode, const QByteArray& bytes) {
    try {
        decode(bytes);
    } catch (const kestrune::Error& error) {
        if (!error.inDomain(kestrune::ErrorDomain::kDecoding)) {
            std::abort();
        }
    }
}

bool isEncodedPathCharacter(QChar c) {
    static const QString allowed = QStringLiteral("-._~!$&'()*+,=:@%/");
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || allowed.contains(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    decodeOrFailCleanly([](const QByteArray& b) { kestrune::decodeServerInfo(b); }, bytes);
    decodeOrFailCleanly([](const QByteArray& b) { kestrune::decodeShares(b); }, bytes);
    decodeOrFailCleanly([](const QByteArray& b) { kestrune::decodeListing(b); }, bytes);
    // Where the listing scanner answers, the complete parser gives the same entries.
    if (const auto scanned = kestrune::detail::ListingScanner::scan(bytes)) {
        if (*scanned != kestrune::detail::decodeListingDocument(bytes)) {
            std::abort();
        }
    }
    decodeOrFailCleanly([](const QByteArray& b) { kestrune::decodeTunnels(b); }, bytes);
    {
        // A head is taken whole off the front, with a real status and lower-case names, or nothing is taken.
        QByteArray buffer = bytes;
        bool malformed = false;
        if (const auto head = kestrune::detail::takeAnswerHead(buffer, malformed)) {
            if (malformed || head->status < 100 || head->status > 599 || buffer.size() >= bytes.size() ||
                !bytes.endsWith(buffer)) {
                std::abort();
            }
            for (const auto& header : head->headers) {
                if (header.first.isEmpty() || header.first != header.first.toLower()) {
                    std::abort();
                }
            }
        } else if (!malformed && buffer != bytes) {
            std::abort();
        }
    }

    if (const auto account = kestrune::Account::fromJson(bytes)) {
        if (kestrune::Account::fromJson(account->toJson()) != account) {
            std::abort();
        }
    }

    const QString text = QString::fromUtf8(bytes);
    if (const auto date = kestrune::KestruneAPI::parseDate(text)) {
        if (!date->isValid() || date->timeSpec() != Qt::UTC) {
            std::abort();
        }
    }
    // The quick reader of the plain spelling must answer as the complete one wherever it answers.
    if (const auto plain = kestrune::detail::readPlainDateText(text)) {
        const auto complete = kestrune::detail::readDateText(text);
        if (plain->has_value() != complete.has_value() ||
            (complete && (**plain != *complete || (*plain)->timeSpec() != Qt::UTC))) {
            std::abort();
        }
    }
    const QString encoded = kestrune::ServerPaths::encode(text);
    for (const QChar c : encoded) {
        if (!isEncodedPathCharacter(c)) {
            std::abort();
        }
    }
    if (encoded.startsWith(QLatin1Char('/')) || encoded.endsWith(QLatin1Char('/')) ||
        encoded.contains(QStringLiteral("//"))) {
        std::abort();
    }
    return 0;
}
