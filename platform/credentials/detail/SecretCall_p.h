#pragma once

// Shared by the credential store's item kinds: status mapping, the bounded worker call and the service
// connection. Include only from platform/credentials.

#include "platform/credentials/CredentialStore.h"
#include "platform/credentials/detail/SecretWorkers_p.h"

#include <QTimer>

// GLib names a struct field "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <memory>
#include <type_traits>

namespace kestrune::credentials::detail {

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectDeleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectDeleter>;

inline int statusOf(const GError* error) {
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) {
        return status::kInteractionNotAllowed;
    }
    if (error->domain == SECRET_ERROR) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED:
                return status::kInteractionNotAllowed;
            case SECRET_ERROR_NO_SUCH_OBJECT:
                return status::kItemNotFound;
            case SECRET_ERROR_ALREADY_EXISTS:
                return status::kDuplicateItem;
            default:
                return status::kInternalComponent;
        }
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
                return status::kNotAvailable;
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_NO_REPLY:
                return status::kInteractionNotAllowed;
            case G_DBUS_ERROR_AUTH_FAILED:
            case G_DBUS_ERROR_ACCESS_DENIED:
                return status::kAuthFailed;
            default:
                return status::kInternalComponent;
        }
    }
    return status::kInternalComponent;
}

inline int consume(GError* error) {
    const std::unique_ptr<GError, ErrorDeleter> owned(error);
    return statusOf(error);
}

// The process's connection to the Secret Service; nothing (with the status) when none can be reached.
inline ServicePtr connect(GCancellable* cancel, int* result) {
    GError* error = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &error));
    if (!service) {
        const bool cancelled = error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED;
        if (error) {
            g_error_free(error);
        }
        *result = cancelled ? status::kInteractionNotAllowed : status::kNotAvailable;
    }
    return service;
}

// Runs `work` on a worker and cancels it after the time-out; the libsecret calls return once cancelled. The
// coroutine stays on the caller's thread and resumes there.
template <typename Result, typename Work>
QCoro::Task<Result> runBounded(Work work) {
    auto call = std::make_shared<Completion<Result>>();
    if (!call->valid()) {
        // No file descriptor left to be woken through: the store counts as failed.
        Result failed{};
        if constexpr (std::is_same_v<Result, int>) {
            failed = status::kInternalComponent;
        } else {
            failed.status = status::kInternalComponent;
        }
        co_return failed;
    }
    std::shared_ptr<GCancellable> cancel(g_cancellable_new(), g_object_unref);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [cancel] { g_cancellable_cancel(cancel.get()); });
    timer.start(CredentialStore::kTimeout);
    SecretWorkers::instance().post([call, cancel, work] {
        try {
            call->finish(work(cancel.get()));
        } catch (...) {
            call->fail(std::current_exception());
        }
    });
    // Named, not a temporary inside the co_await expression: GCC 12 destroys such temporaries twice.
    EventFdWait wait(call->fd());
    EventFdWait::Awaiter done = wait.awaiter();
    co_await done;
    co_return call->take();
}

}  // namespace kestrune::credentials::detail
