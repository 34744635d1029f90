// Microphone choice from the ALSA lists (works in every build: it is plain
// text processing).
#include <cstdio>
#include <sstream>

#include "streaming/webrtcpush.h"

std::string pick_alsa_capture_hw(const std::string& cards_text, const std::string& pcm_text, bool pcm_present) {
    int usb_card = -1;
    std::istringstream cards(cards_text);
    std::string line;
    while (std::getline(cards, line)) {
        int card = -1;
        // Card header lines start with a number and a bracket; the last such line that mentions
        // USB or usb sets usb_card.
        if (std::sscanf(line.c_str(), " %d [", &card) == 1 &&
            (line.find("USB") != std::string::npos || line.find("usb") != std::string::npos))
            usb_card = card;
    }
    if (!pcm_present) return "";
    std::string fallback;
    std::istringstream pcm(pcm_text);
    while (std::getline(pcm, line)) {
        int card = -1, device = -1;
        // A line such as "01-00: ... capture 1" gives card 1 and device 0, hence hw:1,0. Lines
        // without "capture" are skipped.
        if (std::sscanf(line.c_str(), "%d-%d:", &card, &device) != 2 || line.find("capture") == std::string::npos)
            continue;
        const std::string hw = "hw:" + std::to_string(card) + "," + std::to_string(device);
        if (fallback.empty()) fallback = hw;
        // The first capture line on the USB card returns at once. Otherwise the first capture line
        // of any card is returned after the scan.
        if (usb_card >= 0 && card == usb_card) return hw;
    }
    return fallback;
}
