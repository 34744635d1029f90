#include "streaming/push/tls_database.h"

#include <libsoup/soup.h>

#include <mutex>

#include "core/settings.h"

namespace {

// GLib registers a type the first time it is used, and two threads doing
// that at once can deadlock: one inside a class initialiser (holding the
// type system's class lock) waits for a type the other is registering, and
// the other needs that lock to add the type's interfaces. The signaling
// connect and the volume poll make their first HTTPS requests at the same
// moment, so the types those requests meet are registered here, on one
// thread, before either runs.
void register_network_types() {
    const GType instantiable[] = {
        G_TYPE_TASK, G_TYPE_CANCELLABLE, G_TYPE_SOCKET_CLIENT, G_TYPE_SOCKET, G_TYPE_SOCKET_CONNECTION,
        G_TYPE_TCP_CONNECTION, G_TYPE_NETWORK_ADDRESS, G_TYPE_NETWORK_SERVICE, G_TYPE_INET_ADDRESS,
        G_TYPE_INET_SOCKET_ADDRESS, G_TYPE_PROXY_ADDRESS, G_TYPE_MEMORY_INPUT_STREAM, G_TYPE_MEMORY_OUTPUT_STREAM,
        G_TYPE_BUFFERED_INPUT_STREAM, G_TYPE_DATA_INPUT_STREAM, G_TYPE_CONVERTER_INPUT_STREAM, G_TYPE_TLS_CERTIFICATE,
        G_TYPE_TLS_DATABASE, G_TYPE_TLS_INTERACTION, G_TYPE_TLS_PASSWORD, G_TYPE_TLS_CONNECTION,
        SOUP_TYPE_SESSION, SOUP_TYPE_MESSAGE, SOUP_TYPE_WEBSOCKET_CONNECTION, SOUP_TYPE_CONTENT_DECODER,
        SOUP_TYPE_CONTENT_SNIFFER, SOUP_TYPE_AUTH_MANAGER, SOUP_TYPE_COOKIE_JAR, SOUP_TYPE_LOGGER,
    };
    for (GType type : instantiable) g_type_class_unref(g_type_class_ref(type));
    const GType interfaces[] = {G_TYPE_ASYNC_RESULT, G_TYPE_SOCKET_CONNECTABLE, G_TYPE_POLLABLE_INPUT_STREAM,
                                G_TYPE_POLLABLE_OUTPUT_STREAM, G_TYPE_TLS_CLIENT_CONNECTION,
                                G_TYPE_TLS_FILE_DATABASE, G_TYPE_PROXY_RESOLVER, SOUP_TYPE_SESSION_FEATURE};
    for (GType type : interfaces) g_type_ensure(type);
    // The TLS backend, resolver and proxy resolver are loaded once, with
    // their own types.
    g_tls_backend_get_default();
    g_object_unref(g_resolver_get_default());
    g_proxy_resolver_get_default();
}

}  // namespace

void push_network_types_init() {
    static std::once_flag once;
    std::call_once(once, register_network_types);
}

GTlsDatabase* push_tls_database(std::string& error) {
    push_network_types_init();
    const std::string& ca = settings().ca_file;
    if (ca.empty()) return g_tls_backend_get_default_database(g_tls_backend_get_default());
    GError* gerror = nullptr;
    GTlsDatabase* db = g_tls_file_database_new(ca.c_str(), &gerror);
    if (db == nullptr) {
        error = "cannot read ca_file " + ca + ": " + (gerror != nullptr ? gerror->message : "?");
        g_clear_error(&gerror);
    }
    return db;
}
