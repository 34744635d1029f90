// What the peer session needs from the phone's offer: its ICE user fragment,
// the video section (mid, m-line index, first H.264 payload type at 90 kHz)
// and whether audio (Opus at 48 kHz) was offered. A plain line scan: the
// offer comes from outside, so nothing here trusts its shape.
#pragma once

#include <string>

struct offer_info_t {
    std::string ufrag;
    std::string video_mid;
    int video_mline = -1;
    int h264_pt = -1;
    bool has_audio = false;
    std::string audio_mid;
    int opus_pt = -1;
};

offer_info_t parse_offer(const std::string& sdp);
// Video with H.264, a mid and a ufrag.
bool offer_usable(const offer_info_t& offer);

// The ICE user fragment inside a candidate line (the token after " ufrag "), or "".
std::string candidate_ufrag(const std::string& candidate);

// A copy of an SDP for the log: the a=ice-pwd value replaced by "***".
std::string sdp_for_log(const std::string& sdp);

// The answer as the phone receives it: the camera's SPS/PPS added after the
// first profile-level-id (when known and not yet present), and an msid
// semantic line before the first m= when missing. Sets the flags it applied.
struct answer_patch_t {
    bool sprop_added = false;
    bool sprop_no_profile = false;
    bool msid_added = false;
};
std::string patch_answer(const std::string& sdp, const std::string& sprop, answer_patch_t& applied);
