#pragma once

#include <QString>
#include <QtGlobal>

#include <exception>
#include <optional>

namespace kestrune {

// Error domains. Each subsystem's error enumeration produces values of its own domain; platform errors
// (transport, file system, decoding, secret store) keep theirs so that callers can tell them apart.
namespace ErrorDomain {
inline constexpr const char* kApi = "KestruneAPI";    // APIError: code = case, see APIError.h
inline constexpr const char* kNetwork = "Network";    // transport: code = QNetworkReply::NetworkError
inline constexpr const char* kDecoding = "Decoding";  // malformed JSON bodies and records
inline constexpr const char* kPosix = "Posix";        // file system: code = errno
inline constexpr const char* kOSStatus = "OSStatus";  // secret store: code = status number
inline constexpr const char* kMetadataStore = "MetadataStore";
inline constexpr const char* kFileProvider = "NSFileProviderErrorDomain";  // codes of platform/fileprovider
inline constexpr const char* kCocoa = "NSCocoaErrorDomain";                // 513, 3328
inline constexpr const char* kLogin = "LoginError";
inline constexpr const char* kUpdate = "UpdateError";
inline constexpr const char* kProcess = "Process";
inline constexpr const char* kHelper = "Helper";  // privileged helper: code 1 = refused/failed

// The server's "locked" answer (HTTP 423) as the API domain codes it. The one server answer that a layer
// below server access must recognise: the drive turns a change refused for it into EBUSY. access/APIError.cpp
// checks that the two agree.
inline constexpr qint64 kApiLockedCode = 5000;
}  // namespace ErrorDomain

// Any thread, not shared. The error another one was mapped from, kept as data (never parsed from text).
struct ErrorCause {
    QString domain;
    qint64 code = 0;

    bool is(const char* d, qint64 c) const { return domain == QLatin1String(d) && code == c; }
    friend bool operator==(const ErrorCause&, const ErrorCause&) = default;
};

// Any thread, not shared. The one error value of the project: a domain, a code and the user-facing (German)
// description. Fallible operations throw it (also through QCoro::Task, whose co_await rethrows); every entry
// point (FUSE callback, timer slot, socket handler, extension entry point) catches it and turns it into its
// reply, state or log line.
class Error : public std::exception {
public:
    Error(QString domain, qint64 code, QString description)
        : domain_(std::move(domain)),
          code_(code),
          description_(std::move(description)),
          what_(description_.toUtf8()) {}

    const QString& domain() const noexcept { return domain_; }
    qint64 code() const noexcept { return code_; }
    const QString& description() const noexcept { return description_; }
    bool is(const char* domain, qint64 code) const {
        return domain_ == QLatin1String(domain) && code_ == code;
    }
    bool inDomain(const char* domain) const { return domain_ == QLatin1String(domain); }

    // What this error was mapped from (a boundary's table keeps the original's domain and code); nothing for
    // an error that is itself the original.
    const std::optional<ErrorCause>& cause() const noexcept { return cause_; }
    // This error with `cause` as what it was mapped from.
    Error causedBy(ErrorCause cause) const {
        Error copy = *this;
        copy.cause_ = std::move(cause);
        return copy;
    }
    // The original behind this error: its cause when it has one, else itself.
    ErrorCause origin() const { return cause_.value_or(ErrorCause{domain_, code_}); }

    const char* what() const noexcept override { return what_.constData(); }

    friend bool operator==(const Error& a, const Error& b) {
        return a.domain_ == b.domain_ && a.code_ == b.code_ && a.description_ == b.description_ &&
               a.cause_ == b.cause_;
    }

    // A file-system error from an errno value, described by strerror.
    static Error fromErrno(int err, const QString& context = {});

private:
    QString domain_;
    qint64 code_;
    QString description_;
    std::optional<ErrorCause> cause_;
    QByteArray what_;
};

// Codes of the Decoding domain, as the platform's JSON decoder reports them: a missing value, and everything
// else (wrong type, not JSON, too long).
inline constexpr qint64 kDecodingValueMissing = 4865;
inline constexpr qint64 kDecodingCorrupted = 4864;
// The decoding error with the decoder's German text for `code`.
Error decodingError(qint64 code);

// Turns whatever a catch-all caught into an Error, so entry points have one shape to report.
Error currentExceptionAsError(std::exception_ptr e);

}  // namespace kestrune
