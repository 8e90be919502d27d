#include "Error.h"

#include <cstring>

namespace kestrune {

Error Error::fromErrno(int err, const QString& context) {
    QString text = QString::fromLocal8Bit(std::strerror(err));
    if (!context.isEmpty()) {
        text = context + QStringLiteral(": ") + text;
    }
    return Error(QString::fromLatin1(ErrorDomain::kPosix), err, text);
}

Error decodingError(qint64 code) {
    return Error(
        QString::fromLatin1(ErrorDomain::kDecoding), code,
        code == kDecodingValueMissing
            ? QStringLiteral("Die Daten konnten nicht gelesen werden, da sie fehlen.")
            : QStringLiteral(
                  "Die Daten konnten nicht gelesen werden, da sie nicht das richtige Format haben."));
}

Error currentExceptionAsError(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        return Error(QStringLiteral("Internal"), 1, QString::fromUtf8(other.what()));
    } catch (...) {
        return Error(QStringLiteral("Internal"), 2, QStringLiteral("Unbekannter Fehler."));
    }
}

}  // namespace kestrune
