/*
 * Reads and writes the shared record's member id, each under its mutex, handing back a copy so
 * callers never hold the lock.
 */
#include "streaming/push/stream_context.h"

std::string stream_member_id(stream_context_t& app) {
    std::lock_guard<std::mutex> lock(app.lock);
    return app.member_id;
}

void stream_set_member_id(stream_context_t& app, const std::string& id) {
    std::lock_guard<std::mutex> lock(app.lock);
    app.member_id = id;
}
