// Text edits of the answer webrtcbin writes, before it is set as the local
// description: webrtcbin 1.22 never writes "goog-remb" and always offers
// transport-wide congestion control when the phone does, so without these
// edits Chromium sends no REMB and the bitrate controller is blind.
#pragma once

#include <string>

// In the section carrying `payload_type`: "nack", "nack pli" and "goog-remb"
// feedback lines present (added after the rtpmap line when missing), every
// "transport-cc" feedback line and the transport-wide-cc header extension
// removed. Line ends are kept as CRLF.
std::string sdp_answer_edit_feedback(const std::string& sdp, int payload_type);
