// The certificate authorities the native push trusts for its HTTPS and WSS
// connections: the ca_file setting when set (the maker's own CA, or a test
// run's), else the system store. libsoup 3 verifies the server's certificate
// and host name against it on every connection.
#pragma once

#include <gio/gio.h>

#include <string>

// A new reference to the database, or nullptr with `error` set when ca_file
// cannot be read (callers must then not connect: an empty database would
// either refuse every server or, worse, fall back to another store).
GTlsDatabase* push_tls_database(std::string& error);

// Registers, once and on the calling thread, the GLib types the push's HTTPS
// and WebSocket clients use (see the .cpp for the deadlock this avoids).
void push_network_types_init();
