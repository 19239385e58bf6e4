// The keychain on Linux: the freedesktop Secret Service through libsecret.
// Items carry the attributes service and account, the names secret-tool uses,
// so `secret-tool lookup service Pingolo account ID` finds what we store and
// we find what it stores.
#include <libsecret/secret.h>

#include <cstdio>

#include "account/keychain.h"
#include "data_folder.h"

namespace {

// Every call to the service, connecting to the bus included, ends within this
// time. The synchronous libsecret calls may wait forever on a bus that never
// answers or on an unlock prompt nobody sees; the program must not.
constexpr guint call_limit_seconds = 10;

// Named after us, but lookups ignore the name (DONT_MATCH_NAME): items that
// secret-tool or another program stored under the same attributes count too.
const SecretSchema* password_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.pingolo.Password";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Both attributes, always: the service matches by subset, so a lookup by
// service alone would hand out another account's password.
GHashTable* item_attributes(const std::string& apple_id) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"),
                      const_cast<char*>(KEYCHAIN_SERVICE.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"),
                      const_cast<char*>(apple_id.c_str()));
  return attributes;
}

// D-Bus carries only UTF-8 without NUL; an Apple ID cut at a NUL would name
// another account.
bool usable_apple_id(const std::string& apple_id) {
  return g_utf8_validate(apple_id.data(), static_cast<gssize>(apple_id.size()), nullptr);
}

// Runs asynchronous libsecret calls one after another on a main context of our
// own, as the synchronous calls do, but with a deadline: when it passes, the
// running call and every later one are cancelled and finish with an error.
// `what` names the work for the line on standard error when a call fails.
class bounded_calls {
 public:
  explicit bounded_calls(const char* what)
      : what_(what),
        context_(g_main_context_new()),
        cancellable_(g_cancellable_new()),
        timer_(g_timeout_source_new_seconds(call_limit_seconds)) {
    g_main_context_push_thread_default(context_);
    g_source_set_callback(timer_, cancel_all, this, nullptr);
    g_source_attach(timer_, context_);
  }
  ~bounded_calls() {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    // Proxies made during a call finish setting up after it has answered;
    // dropping those events with the context would leak their state.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_object_unref(cancellable_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  bounded_calls(const bounded_calls&) = delete;
  bounded_calls& operator=(const bounded_calls&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // The error of a finished call is a reason to give up, never the caller's
  // failure; the first one is told as one line on standard error.
  void drop(GError* error) {
    if (!error) return;
    if (!told_) {
      told_ = true;
      if (timed_out_)
        std::fprintf(stderr, "pingolo: %s: keine Antwort des Schlüsselbunds nach %u s\n", what_,
                     call_limit_seconds);
      else
        std::fprintf(stderr, "pingolo: %s: %s\n", what_,
                     error->message ? error->message : "unbekannter Fehler");
    }
    g_error_free(error);
  }

  // Starts a call through `start(callback, user_data)` and waits for its
  // result, which the caller hands to the call's finish function and unrefs.
  template <class Start>
  GAsyncResult* wait(Start start) {
    GAsyncResult* result = nullptr;
    start(&keep_result, &result);
    while (!result) g_main_context_iteration(context_, TRUE);
    return result;
  }

 private:
  static void keep_result(GObject*, GAsyncResult* result, gpointer slot) {
    *static_cast<GAsyncResult**>(slot) = G_ASYNC_RESULT(g_object_ref(result));
  }
  static gboolean cancel_all(gpointer self) {
    auto* calls = static_cast<bounded_calls*>(self);
    calls->timed_out_ = true;
    g_cancellable_cancel(calls->cancellable_);
    return G_SOURCE_REMOVE;
  }

  const char* what_;
  bool timed_out_ = false;
  bool told_ = false;
  GMainContext* context_;
  GCancellable* cancellable_;
  GSource* timer_;
};

}  // namespace

void save_password(const std::string& apple_id, const std::string& password) {
  if (!usable_apple_id(apple_id)) return;
  bounded_calls calls("Passwort konnte nicht gespeichert werden");
  GError* error = nullptr;

  GAsyncResult* got = calls.wait([&](GAsyncReadyCallback done, gpointer slot) {
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, calls.cancellable(), done, slot);
  });
  SecretService* service = secret_service_get_finish(got, &error);
  g_object_unref(got);
  if (!service) return calls.drop(error);

  GHashTable* attributes = item_attributes(apple_id);
  SecretValue* value =
      secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");

  // Existing items get the new password in place. Storing blindly would add a
  // second item beside one whose attributes differ only in the schema name
  // (secret-tool's items have none), and a later lookup could read the old one.
  GAsyncResult* searched = calls.wait([&](GAsyncReadyCallback done, gpointer slot) {
    secret_service_search(service, password_schema(), attributes,
                          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                          calls.cancellable(), done, slot);
  });
  GList* items = secret_service_search_finish(service, searched, &error);
  g_object_unref(searched);

  if (error) {
    calls.drop(error);
  } else if (items) {
    for (GList* i = items; i; i = i->next) {
      auto* item = static_cast<SecretItem*>(i->data);
      GAsyncResult* set = calls.wait([&](GAsyncReadyCallback done, gpointer slot) {
        secret_item_set_secret(item, value, calls.cancellable(), done, slot);
      });
      secret_item_set_secret_finish(item, set, &error);
      g_object_unref(set);
      calls.drop(error);
      error = nullptr;
    }
  } else {
    std::string label = KEYCHAIN_SERVICE + " (" + apple_id + ")";
    GAsyncResult* stored = calls.wait([&](GAsyncReadyCallback done, gpointer slot) {
      secret_service_store(service, password_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                           label.c_str(), value, calls.cancellable(), done, slot);
    });
    secret_service_store_finish(service, stored, &error);
    g_object_unref(stored);
    calls.drop(error);
  }

  g_list_free_full(items, g_object_unref);
  secret_value_unref(value);  // its copy of the password sits in secure memory
  g_hash_table_unref(attributes);
  g_object_unref(service);
}

std::optional<std::string> load_password(const std::string& apple_id) {
  if (!usable_apple_id(apple_id)) return std::nullopt;
  bounded_calls calls("Passwort konnte nicht gelesen werden");
  GHashTable* attributes = item_attributes(apple_id);
  GAsyncResult* found = calls.wait([&](GAsyncReadyCallback done, gpointer slot) {
    secret_password_lookupv(password_schema(), attributes, calls.cancellable(), done, slot);
  });
  GError* error = nullptr;
  // The binary form: the bytes as stored, whatever their content type, and
  // with their length rather than up to the first NUL.
  SecretValue* value = secret_password_lookup_binary_finish(found, &error);
  g_object_unref(found);
  g_hash_table_unref(attributes);
  calls.drop(error);
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string password = length > 0 ? std::string(bytes, length) : std::string();
  secret_value_unref(value);
  return password;
}
