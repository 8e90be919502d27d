/*
 * Finds the stored account items through libsecret and either copies them out or renames them.
 * Both entry points pass a callback to one search helper, which opens the service, runs the search
 * and releases everything after the last callback. An item is therefore borrowed for the length of
 * its callback, and accountItems copies label, secret and group into Qt values.
 */
#include "tests/access/SecretProbe.h"

#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <functional>

namespace kestrune::test {

namespace {

void forEachAccountItem(const std::function<void(SecretItem*)>& visit) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    // Without a reachable service no item is visited, and accountItems returns the same empty list
    // as when nothing matches.
    if (!service) {
        g_clear_error(&error);
        return;
    }
    SecretSchema schema{};
    schema.name = "any";
    // With this flag the attributes alone decide, and the name above has no effect.
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>("de.halvorn-it.KestruneMac.account"));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("default"));
    // SECRET_SEARCH_ALL returns duplicates too, not just one match; LOAD_SECRETS fetches the
    // values that accountItems reads.
    GList* items = secret_service_search_sync(
        service, &schema, attributes, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &error);
    g_clear_error(&error);
    for (GList* it = items; it; it = it->next) {
        visit(SECRET_ITEM(it->data));
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(service);
}

}  // namespace

QList<StoredItem> accountItems() {
    QList<StoredItem> result;
    forEachAccountItem([&](SecretItem* item) {
        StoredItem stored;
        gchar* label = secret_item_get_label(item);
        stored.label = QString::fromUtf8(label);
        g_free(label);
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            // The explicit length keeps zero bytes inside the secret.
            stored.secret = QByteArray(bytes, qsizetype(length));
            secret_value_unref(value);
        }
        GHashTable* attributes = secret_item_get_attributes(item);
        // An item without this attribute gives a null pointer here, which fromUtf8 turns into a
        // null string.
        stored.accessGroup =
            QString::fromUtf8(static_cast<const char*>(g_hash_table_lookup(attributes, "accessGroup")));
        g_hash_table_unref(attributes);
        result.append(stored);
    });
    return result;
}

void relabelAccountItems(const QString& label) {
    const QByteArray text = label.toUtf8();
    forEachAccountItem(
        [&](SecretItem* item) { secret_item_set_label_sync(item, text.constData(), nullptr, nullptr); });
}

}  // namespace kestrune::test
