/*
 * Rewrites an SDP answer as text in two passes. The first drops transport-wide congestion control
 * lines and notes which wanted feedback lines already exist. The second rejoins the lines with
 * CRLF and adds the missing ones after each rtpmap line of the payload type.
 */
#include "streaming/rtc/sdp_answer.h"

#include <sstream>
#include <vector>

namespace {

std::vector<std::string> split_lines(const std::string& sdp) {
    std::vector<std::string> lines;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::string sdp_answer_edit_feedback(const std::string& sdp, int payload_type) {
    const std::string pt = std::to_string(payload_type);
    const std::string rtpmap = "a=rtpmap:" + pt + " ";
    const std::string fb = "a=rtcp-fb:" + pt + " ";
    const char* wanted[] = {"nack", "nack pli", "goog-remb"};
    std::vector<std::string> lines = split_lines(sdp);
    std::vector<std::string> out;
    bool present[3] = {false, false, false};
    for (const std::string& line : lines) {
        // Both removals match these lines for every payload type, not only payload_type.
        if (line.find("transport-cc") != std::string::npos && starts_with(line, "a=rtcp-fb:")) continue;
        if (starts_with(line, "a=extmap:") && line.find("transport-wide-cc") != std::string::npos) continue;
        for (int i = 0; i < 3; ++i)
            if (line == fb + wanted[i]) present[i] = true;
        out.push_back(line);
    }
    std::string text;
    for (const std::string& line : out) {
        // Blank lines are dropped from the output, including the one a trailing newline would
        // leave.
        if (line.empty()) continue;
        text += line + "\r\n";
        if (!starts_with(line, rtpmap)) continue;
        for (int i = 0; i < 3; ++i)
            if (!present[i]) text += fb + wanted[i] + "\r\n";
    }
    return text;
}
