// The phone's offer SDP as the peer session reads it (parse_offer), the
// answer edits applied to the same text (feedback lines, sprop and msid
// patches) and the log masking of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "streaming/push/sdp_offer.h"
#include "streaming/rtc/sdp_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string sdp(reinterpret_cast<const char*>(data), size);
    const offer_info_t offer = parse_offer(sdp);
    if (offer.h264_pt > 127 || offer.opus_pt > 127) std::abort();
    if (offer_usable(offer) && (offer.ufrag.empty() || offer.video_mid.empty() || offer.video_mline < 0)) std::abort();
    const std::string edited = sdp_answer_edit_feedback(sdp, offer.h264_pt < 0 ? 96 : offer.h264_pt);
    if (edited.find("transport-cc") != std::string::npos && edited.find("a=rtcp-fb:") != std::string::npos) {
        // Only feedback lines are removed; the text may still name it elsewhere.
        for (size_t at = edited.find("a=rtcp-fb:"); at != std::string::npos; at = edited.find("a=rtcp-fb:", at + 1)) {
            if (at > 0 && edited[at - 1] != '\n') continue;  // not a line of its own
            const size_t end = edited.find('\n', at);
            if (edited.substr(at, end - at).find("transport-cc") != std::string::npos) std::abort();
        }
    }
    answer_patch_t applied;
    const std::string patched = patch_answer(sdp, "Z0IAH6tA,aM48gA==", applied);
    if (applied.msid_added && patched.find("a=msid-semantic: WMS car-stream") == std::string::npos) std::abort();
    const std::string logged = sdp_for_log(sdp);
    for (size_t at = logged.find("\na=ice-pwd:"); at != std::string::npos; at = logged.find("\na=ice-pwd:", at + 1))
        if (logged.compare(at + 11, 3, "***") != 0) std::abort();
    return 0;
}
