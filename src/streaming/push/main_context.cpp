/*
 * Runs std::functions as callbacks of GSources on a chosen GLib main context, each owned by its
 * source and deleted with it.
 */
#include "streaming/push/main_context.h"

namespace {

using Task = std::function<bool()>;

// Returning false removes the source, which frees the task through free_task.
gboolean run_task(gpointer data) { return (*static_cast<Task*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; }
void free_task(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

guint ctx_timeout(GMainContext* ctx, unsigned interval_ms, std::function<bool()> fn) {
    GSource* source = g_timeout_source_new(interval_ms);
    g_source_set_callback(source, run_task, new Task(std::move(fn)), free_task);
    const guint id = g_source_attach(source, ctx);
    // The context keeps its own reference from attach.
    g_source_unref(source);
    return id;
}

void ctx_invoke(GMainContext* ctx, std::function<void()> fn) {
    auto* task = new Task([fn = std::move(fn)] {
        fn();
        return false;
    });
    g_main_context_invoke_full(ctx, G_PRIORITY_DEFAULT, run_task, task, free_task);
}

void ctx_remove(GMainContext* ctx, guint& id) {
    if (id == 0) return;
    // A source already gone is not found; resetting id makes repeat calls harmless.
    if (GSource* source = g_main_context_find_source_by_id(ctx, id)) g_source_destroy(source);
    id = 0;
}
