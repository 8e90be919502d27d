#pragma once

#include <QString>
#include <QtGlobal>

#include <exception>
#include <optional>
#include <type_traits>

namespace kestrune {

// The error domains. Each subsystem's error enumeration produces values of its own domain; platform errors
// (transport, file system, decoding, secret store) keep theirs so that callers can tell them apart. Each
// domain has one code space, named beside it; domainName() is the domain as logs and the platform spell it.
enum class ErrorDomain {
    kApi,            // "KestruneAPI": APIError (access/APIError.h)
    kNetwork,        // "Network": QNetworkReply::NetworkError, plus the transfer codes of access/detail
    kDecoding,       // "Decoding": DecodingCode
    kPosix,          // "Posix": errno, of the file system and every other system call
    kOSStatus,       // "OSStatus": the secret store's status numbers
    kMetadataStore,  // "MetadataStore": SQLite result codes
    kJournal,        // "de.halvorn-it.Kestrune.Journal": the drive's unsent edits, SQLite codes
    kFileProvider,   // "NSFileProviderErrorDomain": the codes of platform/fileprovider
    kCocoa,          // "NSCocoaErrorDomain": 513, 3328
    kLogin,          // "LoginError": LoginError
    kUpdate,         // "UpdateError": UpdateError
    kProcess,        // "Process": ProcessCode
    kHelper,         // "Helper": HelperCode
    kInternal,       // "Internal": InternalCode
};
QString domainName(ErrorDomain domain);

// Codes of the Decoding domain, as the platform's JSON decoder reports them.
enum class DecodingCode : qint64 {
    kCorrupted = 4864,     // wrong type, not JSON, too long, unreadable
    kValueMissing = 4865,  // a required value is absent
};

// Codes of the Process domain: work of other processes and of the app's own flows that is refused or fails.
// A failed system call is a Posix error instead, with its errno.
enum class ProcessCode : qint64 {
    kFailed = 1,                 // a program could not be started or did not do its work
    kDomainUnreachable = 11,     // drive process: no control socket, refused, or closed without an answer
    kDomainTimedOut = 12,        // drive process: no answer in time
    kDomainRefused = 13,         // drive process: answered "not ok", or not with a reply
    kDomainStuck = 14,           // drive process: does not end
    kDomainProgramMissing = 15,  // the drive's program is missing or not executable
    kUnmountRefused = 16,        // the drive folder could not be unmounted
    kSignOutRisk = 21,           // signing out now would lose unsent edits (the caller may force it)
    kSwitchRisk = 22,            // signing in as someone else would lose unsent edits
};

// Codes of the Helper domain.
enum class HelperCode : qint64 {
    kRefused = 1,  // the privileged helper refused the request or failed to do it
};

// Codes of the Internal domain: what a catch-all caught that was not an Error.
enum class InternalCode : qint64 {
    kException = 1,  // a std::exception
    kUnknown = 2,    // anything else
};

// Why an error happened, where its domain and code alone do not tell. Set by the boundary that maps an
// error (it knows the original), read by the one that acts on it (it must not know every original domain).
enum class ErrorReason {
    kNone,
    kLocked,  // the item is held open or locked elsewhere: a retry later may succeed
    // The server no longer holds the version a change was based on: someone else saved or deleted the file
    // meanwhile. The drive keeps both versions instead of overwriting or deleting the other one.
    kVersionConflict,
};

// Any thread, not shared. The error another one was mapped from, kept as data (never parsed from text).
struct ErrorCause {
    ErrorDomain domain = ErrorDomain::kInternal;
    qint64 code = 0;

    bool is(ErrorDomain d, qint64 c) const { return domain == d && code == c; }
    friend bool operator==(const ErrorCause&, const ErrorCause&) = default;
};

// Any thread, not shared. The one error value of the project: a domain, a code and the user-facing (German)
// description. Fallible operations throw it (also through QCoro::Task, whose co_await rethrows); every entry
// point (FUSE callback, timer slot, socket handler, extension entry point) catches it and turns it into its
// reply, state or log line.
class Error : public std::exception {
public:
    Error(ErrorDomain domain, qint64 code, QString description)
        : domain_(domain), code_(code), description_(std::move(description)), what_(description_.toUtf8()) {}
    template <typename Code>
    requires std::is_enum_v<Code> Error(ErrorDomain domain, Code code, QString description)
        : Error(domain, static_cast<qint64>(code), std::move(description)) {}

    ErrorDomain domain() const noexcept { return domain_; }
    QString domainName() const { return kestrune::domainName(domain_); }
    qint64 code() const noexcept { return code_; }
    const QString& description() const noexcept { return description_; }
    bool is(ErrorDomain domain, qint64 code) const { return domain_ == domain && code_ == code; }
    template <typename Code>
    requires std::is_enum_v<Code>
    bool is(ErrorDomain domain, Code code) const { return is(domain, static_cast<qint64>(code)); }
    bool inDomain(ErrorDomain domain) const { return domain_ == domain; }

    ErrorReason reason() const noexcept { return reason_; }
    // This error with `reason` as why it happened.
    Error withReason(ErrorReason reason) const {
        Error copy = *this;
        copy.reason_ = reason;
        return copy;
    }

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
               a.cause_ == b.cause_ && a.reason_ == b.reason_;
    }

    // A file-system error from an errno value, described by strerror.
    static Error fromErrno(int err, const QString& context = {});

private:
    ErrorDomain domain_;
    qint64 code_;
    QString description_;
    std::optional<ErrorCause> cause_;
    ErrorReason reason_ = ErrorReason::kNone;
    QByteArray what_;
};

// The decoding error with the decoder's German text for `code`.
Error decodingError(DecodingCode code);

// Turns whatever a catch-all caught into an Error, so entry points have one shape to report.
Error currentExceptionAsError(std::exception_ptr e);

}  // namespace kestrune
