// Timers and hand-overs on one run's GLib main context. Each native-push run
// has its own context, destroyed when the run ends, so a timer or idle call
// of one run can never fire in the next. The callbacks are std::functions
// owned by their GSource and freed with it.
#pragma once

#include <glib.h>

#include <functional>

// Calls `fn` every `interval_ms` on `ctx` while it returns true; the source id.
guint ctx_timeout(GMainContext* ctx, unsigned interval_ms, std::function<bool()> fn);
// Calls `fn` once on `ctx` (from any thread); runs at once when the caller
// already owns `ctx`.
void ctx_invoke(GMainContext* ctx, std::function<void()> fn);
// Destroys the source `id` of `ctx` when it still exists; sets id to 0.
void ctx_remove(GMainContext* ctx, guint& id);
