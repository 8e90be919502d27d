/*
 * Stores and deletes network logins in the Secret Service under a schema shared with other
 * programs. Both operations run on a worker through runBounded and start by connecting. Adding
 * describes the login entirely by attributes, while removing searches by server alone and then
 * compares labels itself, because a label is not an attribute and cannot be part of the search.
 */
#include "platform/credentials/NetworkPasswords.h"

#include "platform/credentials/detail/SecretCall_p.h"

namespace kestrune::credentials {

using namespace detail;

namespace {

// As the schema name takes part in matching, remove() sees only items stored under this name.
// Eight attributes are declared, but an item need not carry them all: add() never sets "object".
const SecretSchema* networkSchema() {
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = "org.gnome.keyring.NetworkPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"domain", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[2] = {"object", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[3] = {"protocol", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[4] = {"port", SECRET_SCHEMA_ATTRIBUTE_INTEGER};
        s.attributes[5] = {"server", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[6] = {"authtype", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[7] = {"comment", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &instance;
}

// The attribute table borrows its texts, which therefore live beside it.
struct Table {
    QList<QByteArray> texts;
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    ~Table() { g_hash_table_unref(table); }
    void put(const char* key, const QString& value) {
        // The table stores a bare pointer into the text just appended, so the text must stay in
        // the list, unmodified, for as long as the table is used. Putting the same key twice would
        // replace the pointer and leave the older text unused in the list.
        texts.append(value.toUtf8());
        g_hash_table_insert(table, const_cast<char*>(key), texts.last().data());
    }
    Table() { texts.reserve(8); }
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
};

}  // namespace

QCoro::Task<int> NetworkPasswords::add(NetworkPassword item, QByteArray secret) {
    return runBounded<int>([item, secret](GCancellable* cancel) {
        int result = status::kSuccess;
        ServicePtr service = connect(cancel, &result);
        if (!service) {
            return result;
        }
        Table attributes;
        attributes.put("server", item.server);
        attributes.put("protocol", item.protocol);
        // libsecret takes integer attributes as decimal text in the table, so port 8080 goes in as
        // "8080".
        attributes.put("port", QString::number(item.port));
        attributes.put("authtype", item.authtype);
        attributes.put("user", item.user);
        if (!item.domain.isEmpty()) {
            attributes.put("domain", item.domain);
        }
        attributes.put("comment", item.comment);
        SecretValue* value = secret_value_new(secret.constData(), secret.size(), "text/plain");
        GError* error = nullptr;
        const QByteArray label = item.label.toUtf8();
        if (!secret_service_store_sync(service.get(), networkSchema(), attributes.table,
                                       SECRET_COLLECTION_DEFAULT, label.constData(), value, cancel, &error)) {
            // A false return without an error still has to count as a failure, otherwise the
            // caller would be told that the login was stored.
            result = error ? consume(error) : status::kInternalComponent;
        }
        secret_value_unref(value);
        return result;
    });
}

QCoro::Task<int> NetworkPasswords::remove(QString server, QString label) {
    return runBounded<int>([server, label](GCancellable* cancel) {
        int result = status::kSuccess;
        ServicePtr service = connect(cancel, &result);
        if (!service) {
            return result;
        }
        Table attributes;
        attributes.put("server", server);
        GError* error = nullptr;
        // Asks for all matches, since several logins may exist for one server, but does not load
        // their secrets: only the labels are needed.
        GList* items = secret_service_search_sync(service.get(), networkSchema(), attributes.table,
                                                  SECRET_SEARCH_ALL, cancel, &error);
        if (error) {
            return consume(error);
        }
        const QByteArray wanted = label.toUtf8();
        // Holds until a deletion succeeds. With labels "A", "B", "A" and "A" wanted, the first and
        // third items go and the answer is kSuccess; if deleting the third fails, its status is
        // returned although the first is already gone.
        result = status::kItemNotFound;
        for (GList* it = items; it; it = it->next) {
            auto* item = SECRET_ITEM(it->data);
            gchar* itemLabel = secret_item_get_label(item);
            const bool matches = itemLabel && wanted == itemLabel;
            // The label is a fresh copy owned by the caller, so it is freed before either branch
            // is taken.
            g_free(itemLabel);
            if (!matches) {
                continue;
            }
            GError* deleteError = nullptr;
            if (secret_item_delete_sync(item, cancel, &deleteError)) {
                result = status::kSuccess;
            } else {
                result = deleteError ? consume(deleteError) : status::kInternalComponent;
                break;
            }
        }
        g_list_free_full(items, g_object_unref);
        return result;
    });
}

}  // namespace kestrune::credentials
