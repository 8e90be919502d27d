#pragma once

#include <QString>
#include <QtGlobal>

#include <exception>

namespace kestrune {

// Error domains. Each subsystem's error enumeration produces values of its own domain; platform errors
// (transport, file system, decoding, secret store) keep theirs so that callers can tell them apart.
namespace ErrorDomain {
inline constexpr const char* kApi = "KestruneAPI";           // APIError: code = case, see APIError.h
inline constexpr const char* kNetwork = "Network";           // transport: code = QNetworkReply::NetworkError
inline constexpr const char* kDecoding = "Decoding";         // malformed JSON bodies and records
inline constexpr const char* kPosix = "Posix";               // file system: code = errno
inline constexpr const char* kOSStatus = "OSStatus";         // secret store: code = status number
inline constexpr const char* kMetadataStore = "MetadataStore";
inline constexpr const char* kFileProvider = "NSFileProviderErrorDomain";  // codes of platform/fileprovider
inline constexpr const char* kCocoa = "NSCocoaErrorDomain";                // 513, 3328
inline constexpr const char* kLogin = "LoginError";
inline constexpr const char* kUpdate = "UpdateError";
inline constexpr const char* kProcess = "Process";
inline constexpr const char* kHelper = "Helper";            // privileged helper: code 1 = refused/failed
}  // namespace ErrorDomain

// Any thread, not shared. The one error value of the project: a domain, a code and the user-facing (German)
// description. Fallible operations throw it (also through QCoro::Task, whose co_await rethrows); every entry
// point (FUSE callback, timer slot, socket handler, extension entry point) catches it and turns it into its
// reply, state or log line.
class Error : public std::exception {
public:
    Error(QString domain, qint64 code, QString description)
        : domain_(std::move(domain)), code_(code), description_(std::move(description)),
          what_(description_.toUtf8()) {}

    const QString& domain() const noexcept { return domain_; }
    qint64 code() const noexcept { return code_; }
    const QString& description() const noexcept { return description_; }
    bool is(const char* domain, qint64 code) const { return domain_ == QLatin1String(domain) && code_ == code; }
    bool inDomain(const char* domain) const { return domain_ == QLatin1String(domain); }

    const char* what() const noexcept override { return what_.constData(); }

    friend bool operator==(const Error& a, const Error& b) {
        return a.domain_ == b.domain_ && a.code_ == b.code_ && a.description_ == b.description_;
    }

    // A file-system error from an errno value, described by strerror.
    static Error fromErrno(int err, const QString& context = {});

private:
    QString domain_;
    qint64 code_;
    QString description_;
    QByteArray what_;
};

// Turns whatever a catch-all caught into an Error, so entry points have one shape to report.
Error currentExceptionAsError(std::exception_ptr e);

}  // namespace kestrune
