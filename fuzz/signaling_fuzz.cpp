// Text frames from the signaling server (parse_signal_message) and the
// candidate lines inside them (candidate_ufrag); RTCP feedback parsing of
// the same bytes (REMB and NACK FCI).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streaming/push/sdp_offer.h"
#include "streaming/push/signaling_message.h"
#include "streaming/rtc/rtcp_feedback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    signal_event_t ev = parse_signal_message(text);
    if (ev.kind == signal_kind::candidate) {
        // Every candidate handed on is an object with a string "candidate".
        if (ev.candidate == nullptr || json_get_string(ev.candidate.get(), "candidate") == nullptr) std::abort();
        const std::string ufrag = candidate_ufrag(json_get_string(ev.candidate.get(), "candidate"));
        if (ufrag.find(' ') != std::string::npos) std::abort();
    }
    const std::string ufrag = candidate_ufrag(text);
    if (ufrag.find(' ') != std::string::npos) std::abort();
    remb_t remb;
    if (rtcp_parse_remb(data, size, remb) && size < 8 + 4 * remb.ssrcs.size()) std::abort();
    if (rtcp_parse_nack(data, size).size() > (size / 4) * 17) std::abort();
    return 0;
}
