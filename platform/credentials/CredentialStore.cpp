#include "platform/credentials/CredentialStore.h"

#include <QCoro/QCoroFuture>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

// GLib names a struct field "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <memory>

namespace kestrune::credentials {

namespace {

const SecretSchema* schema() {
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = "de.halvorn-it.KestruneMac.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &instance;
}

// The attribute table borrows the UTF-8 texts, which therefore live beside it.
class Attributes {
public:
    explicit Attributes(const ItemKey& key)
        : service_(key.service.toUtf8()),
          account_(key.account.toUtf8()),
          group_(key.accessGroup.toUtf8()),
          table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"), service_.data());
        g_hash_table_insert(table_, const_cast<char*>("account"), account_.data());
        g_hash_table_insert(table_, const_cast<char*>("accessGroup"), group_.data());
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table() const { return table_; }

private:
    QByteArray service_, account_, group_;
    GHashTable* table_;
};

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectDeleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ServicePtr = std::unique_ptr<SecretService, ObjectDeleter>;

int statusOf(const GError* error) {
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

int consume(GError* error) {
    const std::unique_ptr<GError, ErrorDeleter> owned(error);
    return statusOf(error);
}

// The process's connection to the Secret Service; nothing (with the status) when none can be reached.
ServicePtr connect(GCancellable* cancel, int* result) {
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

// The matching items, unlocked ones first as the service orders them; locked ones are included.
int search(SecretService* service, const Attributes& attributes, SecretSearchFlags flags,
           GCancellable* cancel, GList** items) {
    GError* error = nullptr;
    *items = secret_service_search_sync(service, schema(), attributes.table(), flags, cancel, &error);
    if (error) {
        return consume(error);
    }
    return *items ? status::kSuccess : status::kItemNotFound;
}

void freeItems(GList* items) {
    g_list_free_full(items, g_object_unref);
}

// Secret-store calls get threads of their own, so that they never queue behind long work (hashing, copying)
// on the global pool while their time-out is already running.
QThreadPool* pool() {
    static QThreadPool* const instance = [] {
        auto* threads = new QThreadPool;
        threads->setMaxThreadCount(4);
        return threads;
    }();
    return instance;
}

// Runs `work` on a worker and cancels it after the time-out; the libsecret calls return once cancelled.
template <typename Result, typename Work>
QCoro::Task<Result> runBounded(Work work) {
    std::shared_ptr<GCancellable> cancel(g_cancellable_new(), g_object_unref);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [cancel] { g_cancellable_cancel(cancel.get()); });
    timer.start(CredentialStore::kTimeout);
    // Named, not a temporary inside the co_await expression: GCC 12 destroys such temporaries twice.
    QFuture<Result> future =
        QtConcurrent::run(pool(), [cancel, work]() -> Result { return work(cancel.get()); });
    co_await future;
    co_return future.result();
}

}  // namespace

QCoro::Task<ReadResult> CredentialStore::read(ItemKey key) {
    return runBounded<ReadResult>([key](GCancellable* cancel) {
        ReadResult out;
        ServicePtr service = connect(cancel, &out.status);
        if (!service) {
            return out;
        }
        const Attributes attributes(key);
        GList* items = nullptr;
        out.status = search(service.get(), attributes, SECRET_SEARCH_LOAD_SECRETS, cancel, &items);
        if (out.status != status::kSuccess) {
            return out;
        }
        auto* item = SECRET_ITEM(items->data);
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            out.data = QByteArray(bytes, qsizetype(length));
            secret_value_unref(value);
        } else {
            // A locked item hands out no secret; it is there but may not be read without a prompt.
            out.status = status::kInteractionNotAllowed;
        }
        freeItems(items);
        return out;
    });
}

QCoro::Task<int> CredentialStore::update(ItemKey key, QByteArray secret) {
    return runBounded<int>([key, secret](GCancellable* cancel) {
        int result = status::kSuccess;
        ServicePtr service = connect(cancel, &result);
        if (!service) {
            return result;
        }
        const Attributes attributes(key);
        GList* items = nullptr;
        result = search(service.get(), attributes, SECRET_SEARCH_ALL, cancel, &items);
        if (result != status::kSuccess) {
            return result;
        }
        SecretValue* value = secret_value_new(secret.constData(), secret.size(), "text/plain");
        for (GList* it = items; it && result == status::kSuccess; it = it->next) {
            GError* error = nullptr;
            if (!secret_item_set_secret_sync(SECRET_ITEM(it->data), value, cancel, &error)) {
                result = error ? consume(error) : status::kInternalComponent;
            }
        }
        secret_value_unref(value);
        freeItems(items);
        return result;
    });
}

QCoro::Task<int> CredentialStore::add(ItemKey key, QByteArray secret, QString label) {
    return runBounded<int>([key, secret, label](GCancellable* cancel) {
        int result = status::kSuccess;
        ServicePtr service = connect(cancel, &result);
        if (!service) {
            return result;
        }
        const Attributes attributes(key);
        SecretValue* value = secret_value_new(secret.constData(), secret.size(), "text/plain");
        GError* error = nullptr;
        const QByteArray labelText = label.toUtf8();
        if (!secret_service_store_sync(service.get(), schema(), attributes.table(), SECRET_COLLECTION_DEFAULT,
                                       labelText.constData(), value, cancel, &error)) {
            result = error ? consume(error) : status::kInternalComponent;
        }
        secret_value_unref(value);
        return result;
    });
}

QCoro::Task<int> CredentialStore::remove(ItemKey key) {
    return runBounded<int>([key](GCancellable* cancel) {
        int result = status::kSuccess;
        ServicePtr service = connect(cancel, &result);
        if (!service) {
            return result;
        }
        const Attributes attributes(key);
        GError* error = nullptr;
        if (!secret_service_clear_sync(service.get(), schema(), attributes.table(), cancel, &error) &&
            error) {
            result = consume(error);
        }
        return result;
    });
}

}  // namespace kestrune::credentials
