// MQTT envelopes and every handler of the message table, on the simulated
// board. The first byte picks the model ('0' none, '1'..'6' models 101..106,
// '7' 403, '8' 501, '9' 107, ':' ';' '<' '=' '>' tanks 202, 203, 204, 206,
// 207, '?' '@' boats 301, 302, 'A'..'D' gimbals 401, 404, 405, 406, 'E' the
// arm 502; every byte value maps to one of them, in the order of
// fuzzsupport::kModels), the rest is the
// envelope exactly as a broker delivers it. After each message the periodic
// tasks run once, as they would next on the vehicle: two steering ticks, the
// 5 ms input poll and one control-loss tick.
#include <cstddef>
#include <cstdint>

#include "actuation/actuation.h"
#include "actuation/drive_commands.h"
#include "core/control_watchdog.h"
#include "fuzz_support.h"
#include "messaging/dispatch.h"

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzzsupport::board_root_init();
    fuzzsupport::message_table_install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned count = static_cast<unsigned>(fuzzsupport::kModelCount);
    // Offset by '0' so that a seed file starts with a readable digit.
    const unsigned index = (data[0] + 256u * count - '0') % count;
    fuzzsupport::model_select(fuzzsupport::kModels[index]);

    dispatch_envelope_text(reinterpret_cast<const char*>(data + 1), size - 1);

    steering_control_process();
    steering_control_process();
    device_fast_read();
    control_watchdog_tick(actuation_silence_tick);
    fuzzsupport::board_root_restore();
    return 0;
}
