// libsecret, opened on first use: the libsecret, GLib, GObject and GIO
// functions the keychain calls, each handing the call to the real one (see
// loader.h). The GLib family comes with libsecret (its dependencies), so all
// of them are looked up through libsecret's handle.
#include <libsecret/secret.h>

#include "libs/loader.h"

namespace {

// The spelling `lib` matters beyond this file: the ExecutablesExportNoStubs test collects the stub
// names by searching this source for the text `PINGOLO_REAL(lib, name)`. A stub that passed its
// library in another form would go unnoticed there, and so would its export.
constexpr auto lib = libs::library::secret;

}  // namespace

extern "C" {

// GLib (names in parentheses: GLib also has macros of those names)
void g_error_free(GError* error) {
  PINGOLO_REAL(lib, g_error_free)(error);
}
// Where this name is passed as a hash table's hash function, the address taken is this stub's, so
// GLib's own call comes back through here and on to the real function.
guint g_str_hash(gconstpointer v) {
  return PINGOLO_REAL(lib, g_str_hash)(v);
}
// Without the parentheses the preprocessor would take this line for a use of GLib's function-like
// macro and rewrite the definition.
gboolean(g_str_equal)(gconstpointer v1, gconstpointer v2) {
  return PINGOLO_REAL(lib, g_str_equal)(v1, v2);
}
gboolean g_utf8_validate(const gchar* str, gssize max_len, const gchar** end) {
  return PINGOLO_REAL(lib, g_utf8_validate)(str, max_len, end);
}
// A table made this way has no destroy functions for its contents: keys and values stay the
// caller's and must outlive it.
GHashTable* g_hash_table_new(GHashFunc hash_func, GEqualFunc key_equal_func) {
  return PINGOLO_REAL(lib, g_hash_table_new)(hash_func, key_equal_func);
}
gboolean g_hash_table_insert(GHashTable* hash_table, gpointer key, gpointer value) {
  return PINGOLO_REAL(lib, g_hash_table_insert)(hash_table, key, value);
}
void g_hash_table_unref(GHashTable* hash_table) {
  PINGOLO_REAL(lib, g_hash_table_unref)(hash_table);
}
void g_list_free_full(GList* list, GDestroyNotify free_func) {
  PINGOLO_REAL(lib, g_list_free_full)(list, free_func);
}
GMainContext* g_main_context_new() {
  return PINGOLO_REAL(lib, g_main_context_new)();
}
void g_main_context_unref(GMainContext* context) {
  PINGOLO_REAL(lib, g_main_context_unref)(context);
}
// Asynchronous calls started between this push and the matching pop deliver their callbacks on
// `context`. Both must happen on the same thread, in nested order.
void g_main_context_push_thread_default(GMainContext* context) {
  PINGOLO_REAL(lib, g_main_context_push_thread_default)(context);
}
void g_main_context_pop_thread_default(GMainContext* context) {
  PINGOLO_REAL(lib, g_main_context_pop_thread_default)(context);
}
// Pending callbacks run inside this call, on the calling thread. With `may_block` true it waits
// until some source is ready, so a timeout source attached to the same context bounds the wait.
gboolean g_main_context_iteration(GMainContext* context, gboolean may_block) {
  return PINGOLO_REAL(lib, g_main_context_iteration)(context, may_block);
}
GSource* g_timeout_source_new_seconds(guint interval) {
  return PINGOLO_REAL(lib, g_timeout_source_new_seconds)(interval);
}
void g_source_set_callback(GSource* source, GSourceFunc func, gpointer data,
                           GDestroyNotify notify) {
  PINGOLO_REAL(lib, g_source_set_callback)(source, func, data, notify);
}
// Attaching gives the context a reference of its own; the creator's reference remains and still
// has to be dropped.
guint g_source_attach(GSource* source, GMainContext* context) {
  return PINGOLO_REAL(lib, g_source_attach)(source, context);
}
// This detaches the source from its context but leaves the caller's reference, which
// g_source_unref releases.
void g_source_destroy(GSource* source) {
  PINGOLO_REAL(lib, g_source_destroy)(source);
}
void g_source_unref(GSource* source) {
  PINGOLO_REAL(lib, g_source_unref)(source);
}

// GObject
gpointer(g_object_ref)(gpointer object) {
  return PINGOLO_REAL(lib, g_object_ref)(object);
}
void g_object_unref(gpointer object) {
  PINGOLO_REAL(lib, g_object_unref)(object);
}
// GObject's checked cast macros can expand to this call, so it may be needed where no caller
// writes its name.
GTypeInstance* g_type_check_instance_cast(GTypeInstance* instance, GType iface_type) {
  return PINGOLO_REAL(lib, g_type_check_instance_cast)(instance, iface_type);
}

// GIO
GType g_async_result_get_type() {
  // Reached through macros too: G_TYPE_ASYNC_RESULT stands for a call of this function.
  return PINGOLO_REAL(lib, g_async_result_get_type)();
}
GType g_cancellable_get_type() {
  return PINGOLO_REAL(lib, g_cancellable_get_type)();
}
GCancellable* g_cancellable_new() {
  return PINGOLO_REAL(lib, g_cancellable_new)();
}
// Cancelling only asks: the pending operation still ends through its callback, so its context has
// to be iterated until that has run.
void g_cancellable_cancel(GCancellable* cancellable) {
  PINGOLO_REAL(lib, g_cancellable_cancel)(cancellable);
}

// libsecret
SecretValue* secret_value_new(const gchar* secret, gssize length, const gchar* content_type) {
  return PINGOLO_REAL(lib, secret_value_new)(secret, length, content_type);
}
// The bytes returned belong to `value` and are gone once its last reference is.
const gchar* secret_value_get(SecretValue* value, gsize* length) {
  return PINGOLO_REAL(lib, secret_value_get)(value, length);
}
// The untyped parameter lets this function serve directly as a GDestroyNotify.
void secret_value_unref(gpointer value) {
  PINGOLO_REAL(lib, secret_value_unref)(value);
}

// Returns before there is a service; the callback gets the result, which secret_service_get_finish
// turns into the object or an error.
void secret_service_get(SecretServiceFlags flags, GCancellable* cancellable,
                        GAsyncReadyCallback callback, gpointer user_data) {
  PINGOLO_REAL(lib, secret_service_get)(flags, cancellable, callback, user_data);
}
SecretService* secret_service_get_finish(GAsyncResult* result, GError** error) {
  return PINGOLO_REAL(lib, secret_service_get_finish)(result, error);
}
void secret_service_search(SecretService* service, const SecretSchema* schema,
                           GHashTable* attributes, SecretSearchFlags flags,
                           GCancellable* cancellable, GAsyncReadyCallback callback,
                           gpointer user_data) {
  // The macro and both its arguments stay on one line, as the test's pattern allows exactly one
  // space after the comma; only the call's arguments move down.
  PINGOLO_REAL(lib, secret_service_search)
  (service, schema, attributes, flags, cancellable, callback, user_data);
}
// An empty list is a null pointer, as is a failure, so only `error` tells "no match" from "search
// failed".
GList* secret_service_search_finish(SecretService* service, GAsyncResult* result, GError** error) {
  return PINGOLO_REAL(lib, secret_service_search_finish)(service, result, error);
}
void secret_service_store(SecretService* service, const SecretSchema* schema,
                          GHashTable* attributes, const gchar* collection, const gchar* label,
                          SecretValue* value, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
  PINGOLO_REAL(lib, secret_service_store)
  (service, schema, attributes, collection, label, value, cancellable, callback, user_data);
}
gboolean secret_service_store_finish(SecretService* service, GAsyncResult* result, GError** error) {
  return PINGOLO_REAL(lib, secret_service_store_finish)(service, result, error);
}
void secret_item_set_secret(SecretItem* self, SecretValue* value, GCancellable* cancellable,
                            GAsyncReadyCallback callback, gpointer user_data) {
  PINGOLO_REAL(lib, secret_item_set_secret)(self, value, cancellable, callback, user_data);
}
gboolean secret_item_set_secret_finish(SecretItem* self, GAsyncResult* result, GError** error) {
  return PINGOLO_REAL(lib, secret_item_set_secret_finish)(self, result, error);
}
void secret_password_lookupv(const SecretSchema* schema, GHashTable* attributes,
                             GCancellable* cancellable, GAsyncReadyCallback callback,
                             gpointer user_data) {
  PINGOLO_REAL(lib, secret_password_lookupv)(schema, attributes, cancellable, callback, user_data);
}
// Null again means either nothing stored or a failed lookup, told apart by `error`; a value
// returned is the caller's to release with secret_value_unref.
SecretValue* secret_password_lookup_binary_finish(GAsyncResult* result, GError** error) {
  return PINGOLO_REAL(lib, secret_password_lookup_binary_finish)(result, error);
}

}  // extern "C"
