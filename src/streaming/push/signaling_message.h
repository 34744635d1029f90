// Signaling messages as text: what the server sent, parsed into one event,
// and what the device sends, printed. Pure functions, fuzzed.
#pragma once

#include <string>

#include "core/json.h"

enum class signal_kind { ignore, invalid, id, num, offer, leave, candidate };

struct signal_event_t {
    signal_kind kind = signal_kind::ignore;
    std::string text;        // id: the member id; offer: the SDP; invalid: the parser's message
    long number = 0;         // num: peers in the room
    JsonPtr candidate;       // candidate: {"candidate","sdpMid"?,"sdpMLineIndex"?,"usernameFragment"?|"ufrag"?}
};

signal_event_t parse_signal_message(const std::string& payload);

// The device's messages.
std::string signal_ping_text();  // {"type":"ping","message":"keeplive"}
std::string signal_answer_text(const std::string& member_id, const std::string& sdp);
std::string signal_candidate_text(const std::string& member_id, const std::string& candidate, int mline,
                                  const std::string& mid);
