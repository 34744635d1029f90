/*
 * Reads the phone's SDP offer line by line into offer_info_t, checks that it holds what a session
 * needs, takes the ufrag out of a trickled candidate, masks the ICE password for logs and patches
 * the local answer before it goes out. parse_offer tracks which m= section each line belongs to,
 * so rtpmap_pt matches codec lines only inside video or audio sections. patch_answer works by
 * plain string search and insertion.
 */
#include "streaming/push/sdp_offer.h"

#include <cctype>
#include <cstdio>
#include <sstream>
#include <strings.h>

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// "a=rtpmap:PT NAME/RATE": the payload type when NAME matches (any case) at RATE.
int rtpmap_pt(const std::string& line, const char* codec, const char* rate) {
    int pt = -1;
    char name[32] = {0};
    // The format ends with the literal rate, e.g. "a=rtpmap:%d %31[^/]/90000"; %31[^/] reads the
    // codec name up to the first slash and stops at 31 characters, so name cannot overflow.
    const std::string format = std::string("a=rtpmap:%d %31[^/]/") + rate;
    if (std::sscanf(line.c_str(), format.c_str(), &pt, name) != 2) return -1;
    // sscanf stops matching the literal rate at the first difference; check it whole.
    const std::string tail = std::string("/") + rate;
    const size_t slash = line.find('/');
    if (slash == std::string::npos || line.compare(slash, tail.size(), tail) != 0) return -1;
    // After the rate only the line end or another slash may follow: "opus/48000/2" passes, while
    // "H264/900001" is refused here even though sscanf returned 2.
    if (line.size() > slash + tail.size() && line[slash + tail.size()] != '/') return -1;
    return strcasecmp(name, codec) == 0 && pt >= 0 && pt <= 127 ? pt : -1;
}

}  // namespace

offer_info_t parse_offer(const std::string& sdp) {
    offer_info_t info;
    enum { none, video, audio } section = none;
    int mline = -1;
    bool audio_has_mid = false;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (starts_with(line, "m=")) {
            ++mline;
            // Any other media kind sets section to none, so its a=mid and rtpmap lines are
            // ignored; mline still counts it, keeping indexes in m= order.
            section = starts_with(line, "m=video ") ? video : starts_with(line, "m=audio ") ? audio : none;
            if (section == video) {
                // Without an a=mid line the section's index stands in.
                info.video_mline = mline;
                info.video_mid = std::to_string(mline);
            }
            if (section == audio) info.has_audio = true;
            continue;
        }
        if (info.ufrag.empty() && starts_with(line, "a=ice-ufrag:")) info.ufrag = line.substr(12);
        if (section == video && starts_with(line, "a=mid:")) info.video_mid = line.substr(6);
        // Only the first matching H.264 rtpmap is kept; later payload types, even in a later video
        // section, are not consulted.
        if (section == video && info.h264_pt < 0) info.h264_pt = rtpmap_pt(line, "H264", "90000");
        if (section == audio && starts_with(line, "a=mid:")) {
            info.audio_mid = line.substr(6);
            audio_has_mid = true;
        }
        if (section == audio && info.opus_pt < 0) info.opus_pt = rtpmap_pt(line, "opus", "48000");
    }
    if (info.has_audio && !audio_has_mid) info.audio_mid = std::to_string(info.video_mline + 1);
    return info;
}

bool offer_usable(const offer_info_t& offer) {
    return offer.h264_pt >= 0 && !offer.video_mid.empty() && offer.video_mline >= 0 && !offer.ufrag.empty();
}

std::string candidate_ufrag(const std::string& candidate) {
    const size_t at = candidate.find(" ufrag ");
    if (at == std::string::npos) return "";
    const size_t begin = at + 7;
    // When no space follows the fragment, the count runs past the end and substr takes the rest of
    // the string.
    return candidate.substr(begin, candidate.find(' ', begin) - begin);
}

std::string sdp_for_log(const std::string& sdp) {
    std::string out;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (starts_with(line, "a=ice-pwd:")) line = "a=ice-pwd:***" + std::string(line.back() == '\r' ? "\r" : "");
        out += line + "\n";
    }
    return out;
}

std::string patch_answer(const std::string& sdp, const std::string& sprop, answer_patch_t& applied) {
    std::string out = sdp;
    applied = {};
    if (!sprop.empty() && out.find("sprop-parameter-sets") == std::string::npos) {
        const std::string key = "profile-level-id=";
        const size_t at = out.find(key);
        if (at == std::string::npos) {
            applied.sprop_no_profile = true;
        } else {
            // The insertion point is just past the hex profile value:
            // "profile-level-id=42e01f;packetization-mode=1" gets ";sprop-parameter-sets=..."
            // right after "42e01f".
            size_t end = at + key.size();
            while (end < out.size() && std::isxdigit(static_cast<unsigned char>(out[end]))) ++end;
            out.insert(end, ";sprop-parameter-sets=" + sprop);
            applied.sprop_added = true;
        }
    }
    if (out.find("a=msid-semantic:") == std::string::npos) {
        const size_t m = out.find("\nm=");
        if (m != std::string::npos) {
            // Inserted at m+1, just after the newline, so the new line precedes the first m= line;
            // an answer whose only m= starts the text gets no msid line.
            out.insert(m + 1, "a=msid-semantic: WMS car-stream\r\n");
            applied.msid_added = true;
        }
    }
    return out;
}
