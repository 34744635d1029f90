#include "streaming/push/tls_database.h"

#include "core/settings.h"

GTlsDatabase* push_tls_database(std::string& error) {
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
