/*
 * Reads, adds, replaces and deletes byte strings in the desktop's Secret Service through
 * libsecret's blocking calls. Each operation opens its own connection and returns that
 * connection's status when there is none. Finding, adding and updating then share one search,
 * whose status decides whether they go on; removing clears by attributes without searching. GLib
 * errors are turned into a status and code at one place, and small local holder types release the
 * connection, attribute table, found item and error when an operation returns.
 */
#include "HarbinodePlatform/System/SecretStore.hpp"

#include <libsecret/secret.h>

namespace harbinode {

namespace {

// Items carry the two attributes of a generic password; the schema name keeps them apart from other programs'.
const SecretSchema kGenericPasswordSchema = {
    "com.quarn.harbinode.GenericPassword",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Marks the stored value as bytes; libsecret hands out a value as text only when its type is
// text/plain.
constexpr const char* kBinaryContentType = "application/octet-stream";

// Give &error to one GLib call per holder, since GLib expects the pointer to be null on entry.
// Clearing a null error does nothing, so a call that succeeded needs no special case.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() { g_clear_error(&error); }
};

// A service that cannot be reached at all is "unavailable"; every other error is a failure with its code.
bool meansUnavailable(const GError* error) {
    // An error code has a meaning only within its domain, so the domain is settled before any code
    // is compared.
    if (error->domain != G_DBUS_ERROR && error->domain != G_IO_ERROR && error->domain != G_SPAWN_ERROR) return false;
    if (error->domain == G_SPAWN_ERROR) return true;
    if (error->domain == G_IO_ERROR) return error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CLOSED ||
                                            error->code == G_IO_ERROR_TIMED_OUT;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_NOT_SUPPORTED:
        return true;
    default:
        return false;
    }
}

// The error must not be null, as it is dereferenced at once; callers test it first. Only the code
// is kept, not its domain, so equal numbers can come from different kinds of error.
SecretStatus statusFor(const GError* error) {
    if (meansUnavailable(error)) return {SecretStatus::Kind::unavailable, error->code};
    return {SecretStatus::Kind::failure, error->code};
}

// The lookup table libsecret matches against the schema, with keys spelled as the schema spells
// them. It is made without destroy functions and holds the strings' own pointers, so both strings
// must outlive this object and stay unchanged meanwhile.
class Attributes {
public:
    Attributes(const std::string& service, const std::string& account)
        : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
        g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

private:
    GHashTable* table_;
};

// Holds one reference to libsecret's service proxy. Test get() before use: when it is null,
// status() tells why, and otherwise status() is a plain success.
class SecretServiceConnection {
public:
    SecretServiceConnection() {
        ErrorHolder holder;
        // Asking for the session here makes a failure to set up the transfer of secrets show now
        // rather than in a later call.
        service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &holder.error);
        // Any failure to connect counts as unavailable, whatever its domain, so meansUnavailable
        // is not consulted. Code 0 stands for a failure that left no error.
        if (!service_) status_ = {SecretStatus::Kind::unavailable, holder.error ? holder.error->code : 0};
    }
    ~SecretServiceConnection() {
        if (service_) g_object_unref(service_);
    }
    SecretServiceConnection(const SecretServiceConnection&) = delete;
    SecretServiceConnection& operator=(const SecretServiceConnection&) = delete;
    SecretService* get() const { return service_; }
    const SecretStatus& status() const { return status_; }

private:
    SecretService* service_ = nullptr;
    SecretStatus status_;
};

// The first unlocked item matching service and account; absent with a status when none could be found.
struct Search {
    SecretStatus status;
    SecretItem* item = nullptr;  // owned
    ~Search() {
        if (item) g_object_unref(item);
    }
};

// Fills `result` with a status and, on success only, an item that `result` then owns. The
// connection must hold a service. With two matches, the first locked and the second unlocked, the
// second is chosen.
void searchItem(SecretServiceConnection& connection, const std::string& service, const std::string& account,
                bool loadSecret, Search& result) {
    Attributes attributes(service, account);
    ErrorHolder holder;
    // Without this flag libsecret returns a single match, which might be a locked one hiding an
    // unlocked one.
    int flags = SECRET_SEARCH_ALL;
    // Only find needs the secret itself; add and update just want to know whether the item exists.
    if (loadSecret) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GList* items = secret_service_search_sync(connection.get(), &kGenericPasswordSchema, attributes.get(),
                                              static_cast<SecretSearchFlags>(flags), nullptr, &holder.error);
    if (holder.error) {
        g_list_free_full(items, g_object_unref);
        result.status = statusFor(holder.error);
        return;
    }
    if (!items) {
        result.status = {SecretStatus::Kind::itemNotFound, 0};
        return;
    }
    // Prefer an unlocked item; a locked one cannot be read without a prompt, which a headless caller cannot answer.
    SecretItem* chosen = nullptr;
    for (GList* node = items; node; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (!secret_item_get_locked(item)) {
            chosen = item;
            break;
        }
    }
    if (chosen) {
        // Takes its own reference before the list is freed below, which drops the list's
        // references and could otherwise destroy the chosen item.
        result.item = static_cast<SecretItem*>(g_object_ref(chosen));
        result.status = {SecretStatus::Kind::success, 0};
    } else {
        // Matches exist but all are locked. Reporting this as a failure and not as itemNotFound
        // keeps add from storing over them. The code here is from libsecret's own error domain.
        result.status = {SecretStatus::Kind::failure, SECRET_ERROR_IS_LOCKED};
    }
    g_list_free_full(items, g_object_unref);
}

// The caller owns the returned value and must unref it. The length is passed explicitly, so zero
// bytes inside the data survive; a negative length would mean text ending at the first zero.
SecretValue* binaryValue(const Bytes& data) {
    return secret_value_new(reinterpret_cast<const gchar*>(data.data()), static_cast<gssize>(data.size()),
                            kBinaryContentType);
}

}  // namespace

SecretLookup LibsecretStore::find(const std::string& service, const std::string& account) {
    SecretServiceConnection connection;
    if (!connection.get()) return {connection.status(), std::nullopt};
    Search search;
    searchItem(connection, service, account, true, search);
    if (search.status.kind != SecretStatus::Kind::success) return {search.status, std::nullopt};
    SecretValue* value = secret_item_get_secret(search.item);
    // The item was found but its secret did not come with it: success without data, which callers
    // must tell apart from an empty secret.
    if (!value) return {{SecretStatus::Kind::success, 0}, std::nullopt};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The buffer belongs to `value`, so the bytes are copied out before it is released.
    Bytes data(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return {{SecretStatus::Kind::success, 0}, std::move(data)};
}

// Searches first because libsecret's store call replaces an item with the same attributes instead
// of refusing it.
SecretStatus LibsecretStore::add(const std::string& service, const std::string& account, const Bytes& data) {
    SecretServiceConnection connection;
    if (!connection.get()) return connection.status();
    Search search;
    searchItem(connection, service, account, false, search);
    if (search.status.kind == SecretStatus::Kind::success) return {SecretStatus::Kind::duplicateItem, 0};
    // Only a clear itemNotFound leads on to storing; a locked match or a search error is returned
    // as it is.
    if (search.status.kind != SecretStatus::Kind::itemNotFound) return search.status;

    Attributes attributes(service, account);
    SecretValue* value = binaryValue(data);
    ErrorHolder holder;
    // The item goes into the default collection, with the service name as the label that password
    // managers show.
    const gboolean stored = secret_service_store_sync(connection.get(), &kGenericPasswordSchema, attributes.get(),
                                                      SECRET_COLLECTION_DEFAULT, service.c_str(), value, nullptr,
                                                      &holder.error);
    secret_value_unref(value);
    if (!stored) return holder.error ? statusFor(holder.error) : SecretStatus{SecretStatus::Kind::failure, 0};
    return {SecretStatus::Kind::success, 0};
}

SecretStatus LibsecretStore::update(const std::string& service, const std::string& account, const Bytes& data) {
    SecretServiceConnection connection;
    if (!connection.get()) return connection.status();
    Search search;
    searchItem(connection, service, account, false, search);
    if (search.status.kind != SecretStatus::Kind::success) return search.status;

    SecretValue* value = binaryValue(data);
    ErrorHolder holder;
    // Writes into the very item the search found, so its label and attributes stay as they are.
    const gboolean set = secret_item_set_secret_sync(search.item, value, nullptr, &holder.error);
    secret_value_unref(value);
    if (!set) return holder.error ? statusFor(holder.error) : SecretStatus{SecretStatus::Kind::failure, 0};
    return {SecretStatus::Kind::success, 0};
}

SecretStatus LibsecretStore::remove(const std::string& service, const std::string& account) {
    SecretServiceConnection connection;
    if (!connection.get()) return connection.status();
    Attributes attributes(service, account);
    ErrorHolder holder;
    const gboolean removed =
        secret_service_clear_sync(connection.get(), &kGenericPasswordSchema, attributes.get(), nullptr, &holder.error);
    // The call returns false both for an error and for no match, so the error is tested first to
    // tell them apart.
    if (holder.error) return statusFor(holder.error);
    if (!removed) return {SecretStatus::Kind::itemNotFound, 0};
    return {SecretStatus::Kind::success, 0};
}

// The store has no fields, so separate instances are interchangeable.
std::shared_ptr<SecretStore> systemSecretStore() { return std::make_shared<LibsecretStore>(); }

}  // namespace harbinode
