// The device API's status answer as the volume poll reads it
// (volume_from_answer).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streaming/volume_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const volume_answer_t a = volume_from_answer(std::string(reinterpret_cast<const char*>(data), size));
    // A volume is only ever a finite number >= 0, and a found one has no problem text.
    if (a.found && (!std::isfinite(a.volume) || a.volume < 0 || !a.problem.empty())) std::abort();
    if (!a.problem.empty() && a.problem.rfind("parse ", 0) != 0) std::abort();
    return 0;
}
