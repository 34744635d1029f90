// The local socket: the bytes one connection writes, handled as the server
// does (first 4095 bytes, up to the first NUL, parsed and dispatched), with
// model 102 selected once so the steering-wheel message has a handler too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "messaging/dispatch.h"
#include "messaging/ipc_socket.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    fuzzsupport::message_table_install();
    fuzzsupport::model_select(102);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int rc = ipc_handle_message(reinterpret_cast<const char*>(data), size);
    // -1 not JSON, else what the dispatcher answered: 0 handled, 1 no body, 3 no type.
    fuzzsupport::check(rc == -1 || rc == 0 || rc == 1 || rc == 3, "unexpected result", std::to_string(rc));
    fuzzsupport::board_root_restore();
    return 0;
}
