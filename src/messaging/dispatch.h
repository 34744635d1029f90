// Message envelope and dispatch: {"head":{"message_type":N},"body":{...}}
// from any broker or the local socket, checked, the control-loss watchdog
// reset, and the body handed to the handler of its type. The table of types
// belongs to the app, which installs it before any transport starts.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

using message_handler_fn = void (*)(const cJSON* body);
// Takes the body of any kind, or nullptr when there is none; 0 when handled.
using message_raw_handler_fn = int (*)(const cJSON* body);

// Checks a gated command's body before its token is asked for; false drops
// the message (the check logs why).
using message_precheck_fn = bool (*)(const cJSON* body);
// Runs after a gated command, whether it was executed or refused.
using message_after_fn = void (*)();

// One row per accepted message type. Gated commands move the vehicle and are
// subject to token verification when the cloud switches it on. A row with a
// raw handler takes bodies that are not objects (the encrypted switch is a
// string), so its handler does all the checking.
struct dispatch_row_t {
    int type;                            // "message_type" of the envelope
    message_handler_fn handler;          // receives the "body" object
    bool gated;                          // drive/pin/steering command
    message_raw_handler_fn raw_handler;  // instead of handler: any body; dispatch returns 1 unless it gives 0
    message_precheck_fn precheck;        // gated rows: body check before the token (null: none)
    message_after_fn after;              // gated rows: after the command, executed or refused (null: none)
};

// Installs the table (kept by address: a static table of the app).
void dispatch_install(const dispatch_row_t* rows, size_t count);

// 0 handled or ignored, 1 body missing or of the wrong kind, 3 envelope invalid.
int device_message_receive(const cJSON* root);

// Parses one envelope of `length` bytes (not necessarily NUL-terminated) and
// dispatches it; text that is not JSON is dropped. Every transport ends here.
void dispatch_envelope_text(const char* text, size_t length);

// Last message type accepted.
int dispatch_last_message_type();
