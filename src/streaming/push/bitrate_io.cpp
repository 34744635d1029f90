// The rate logic's outputs on the real system: the WebRTC layer's pacing
// functions and data channel, and the camera source's bitrate mailbox (an
// atomic the pull thread applies between frames, so any thread may post).
#include "streaming/push/bitrate_control.h"
#include "streaming/push/camera_source.h"
#include "streaming/rtc/rtc.h"

namespace {

class RtcBitrateIo final : public BitrateIo {
public:
    explicit RtcBitrateIo(CameraSource* source) : source_(source) {}
    int set_pacing_bitrate(int track, uint32_t bits_per_second) override {
        return rtcSetPacingBitrate(track, bits_per_second);
    }
    int pacing_queue_stats(int track, unsigned& packets, unsigned& bytes) override {
        return rtcGetPacingQueueStats(track, &packets, &bytes);
    }
    int clear_pacing_queue(int track) override { return rtcClearPacingQueue(track); }
    void set_encoder_bitrate(uint32_t bits_per_second) override {
        if (source_ != nullptr) source_->set_bitrate(bits_per_second);
    }
    bool channel_open(int channel) override { return rtcIsOpen(channel) == 1; }
    int send_channel_text(int channel, const std::string& text) override {
        return rtcSendMessage(channel, text.c_str(), -1);
    }

private:
    CameraSource* source_;
};

}  // namespace

std::unique_ptr<BitrateIo> make_rtc_bitrate_io(CameraSource* source) {
    return std::make_unique<RtcBitrateIo>(source);
}
