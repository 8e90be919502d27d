/*
 * Reads, replaces, creates and deletes secrets in the Secret Service through libsecret's blocking
 * calls. Each operation hands runBounded a lambda for a worker thread, which connects, turns the
 * key into an attribute table and passes the call's cancellable on, so that the time-out can end
 * whichever request is waiting. The lambdas capture their arguments by value because the public
 * function may return before the work is done. Failures come back as status numbers; consume frees
 * the GError it maps.
 */
#include "platform/credentials/CredentialStore.h"

#include "platform/credentials/detail/SecretCall_p.h"

// GLib names a struct field "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <memory>

namespace kestrune::credentials {

using namespace detail;

namespace {

// Built once on first use; initialising a function-local static is thread-safe, which matters
// because several workers may get here together. The zeroed struct leaves a null name after the
// third attribute, and that ends the list for libsecret.
const SecretSchema* schema() {
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = "de.halvorn-it.KestruneMac.GenericPassword";
        // Without flags libsecret matches the schema name too, so items of another schema with the
        // same three attributes are not found.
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
        // The table has no destroy functions and frees neither keys nor values: the keys are
        // literals, the values belong to the members. A copied object would unref the same table
        // twice, hence the deleted copy operations.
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

// The matching items, unlocked ones first as the service orders them; locked ones are included.
int search(SecretService* service, const Attributes& attributes, SecretSearchFlags flags,
           GCancellable* cancel, GList** items) {
    GError* error = nullptr;
    *items = secret_service_search_sync(service, schema(), attributes.table(), flags, cancel, &error);
    // A null list alone is no failure, since a search without matches gives one too; only the
    // error tells them apart.
    if (error) {
        return consume(error);
    }
    return *items ? status::kSuccess : status::kItemNotFound;
}

void freeItems(GList* items) {
    g_list_free_full(items, g_object_unref);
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
        // Without SECRET_SEARCH_ALL at most one item comes back, and without SECRET_SEARCH_UNLOCK
        // a locked one stays locked.
        out.status = search(service.get(), attributes, SECRET_SEARCH_LOAD_SECRETS, cancel, &items);
        if (out.status != status::kSuccess) {
            return out;
        }
        auto* item = SECRET_ITEM(items->data);
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            // Copies the bytes, which belong to `value` and may go with the unref below. The
            // explicit length keeps zero bytes inside a secret.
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
        // Stops at the first failure and reports it; items already rewritten keep the new secret.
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
        // An item with the same attributes in the default collection is updated rather than
        // reported as a duplicate.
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
        // A false return without an error means that nothing matched, which counts as success
        // here.
        if (!secret_service_clear_sync(service.get(), schema(), attributes.table(), cancel, &error) &&
            error) {
            result = consume(error);
        }
        return result;
    });
}

}  // namespace kestrune::credentials
