// The phone's clips over the data channel: chunks and end markers, the 2 MiB
// bound, and the session's message callback numbering clips for the play
// queue.
#if VA_NATIVE_PUSH
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/mylog.h"
#include "streaming/push/phone_clip.h"
#include "streaming/push/rtc_audio.h"
#include "streaming/push/rtc_client.h"
#include "streaming/push/stream_context.h"
#include "support/test_support.h"

namespace {

// One data-channel message for the tests: a text message carries its characters in bytes, a binary
// one its raw bytes.
struct Msg {
    bool text;
    std::string bytes;  // a binary message's bytes, or the text
};

Msg text(const std::string& t) { return {true, t}; }
Msg bin(const std::string& b) { return {false, b}; }
Msg bin(size_t n, char fill = 'x') { return {false, std::string(n, fill)}; }

clip_feed_t feed(PhoneClipBuffer& buffer, const Msg& m) {
    // Text is handed over as a NUL-terminated string with length -1 and binary with its exact
    // size. So a text "EOF" and a 3-byte binary "EOF" reach the buffer by different paths.
    return m.text ? buffer.feed(m.bytes.c_str(), -1) : buffer.feed(m.bytes.data(), static_cast<int>(m.bytes.size()));
}

// Each row sends its messages and expects the event of the last one and the
// clip it produced (its size), or the overflow's figures.
TEST(PhoneClipBuffer, ChunksAndEndMarkers) {
    // With the 2097152-byte bound, each half is 1048576 bytes. Two halves fill the buffer exactly,
    // so a single extra byte overflows it.
    const size_t kHalf = kPhoneClipMaxBytes / 2;
    struct Case {
        const char* what;
        std::vector<Msg> messages;
        clip_event last;
        size_t clip_bytes;
    } cases[] = {
        {"text EOF ends the clip", {bin(10), bin(5), text("EOF")}, clip_event::eof_clip, 15},
        {"3-byte binary EOF ends the clip", {bin(10), bin("EOF")}, clip_event::eof_clip, 10},
        {"EOF and a line feed is audio", {bin(10), bin("EOF\n")}, clip_event::appended, 0},
        {"other text is ignored", {bin(10), text("eof"), text("EOF ")}, clip_event::ignored, 0},
        {"an empty binary message is ignored", {bin(10), bin(0)}, clip_event::ignored, 0},
        {"EOF with nothing buffered", {text("EOF")}, clip_event::eof_empty, 0},
        {"exactly 2 MiB plays", {bin(kHalf), bin(kHalf), text("EOF")}, clip_event::eof_clip, kPhoneClipMaxBytes},
        {"one byte more drops the whole buffer", {bin(kHalf), bin(kHalf), bin(1), text("EOF")}, clip_event::eof_empty,
         0},
        {"the rest of a dropped clip never plays", {bin(kHalf), bin(kHalf + 1), bin(100), bin("EOF")},
         clip_event::eof_empty, 0},
        {"the clip after a dropped one plays", {bin(kPhoneClipMaxBytes + 1), text("EOF"), bin(7), text("EOF")},
         clip_event::eof_clip, 7},
    };
    // Each case starts with a fresh buffer, and only the result of its final message is checked.
    // The events of earlier messages are not checked.
    for (const Case& c : cases) {
        PhoneClipBuffer buffer;
        clip_feed_t last;
        for (const Msg& m : c.messages) last = feed(buffer, m);
        EXPECT_EQ(last.event, c.last) << c.what;
        EXPECT_EQ(last.clip.size(), c.clip_bytes) << c.what;
        // A played clip must leave the buffer empty, so the next clip starts from nothing.
        if (c.last == clip_event::eof_clip) {
            EXPECT_EQ(buffer.size(), 0u) << c.what;
        }
    }
}

TEST(PhoneClipBuffer, OverflowReportsWhatWasBufferedAndTheChunk) {
    PhoneClipBuffer buffer;
    // 2097149 bytes buffered plus a 4-byte chunk comes to 2097153, one byte past the bound. The
    // overflow reports the 2097149 already held and the rejected 4, not their sum, and empties the
    // buffer.
    feed(buffer, bin(kPhoneClipMaxBytes - 3));
    const clip_feed_t over = feed(buffer, bin(4));
    EXPECT_EQ(over.event, clip_event::overflow);
    EXPECT_EQ(over.buffered, kPhoneClipMaxBytes - 3);
    EXPECT_EQ(over.chunk, 4u);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(PhoneClipBuffer, BytesArriveInOrder) {
    PhoneClipBuffer buffer;
    feed(buffer, bin("ID3"));
    // The explicit length of 2 keeps the NUL byte, so the clip must come back byte for byte,
    // including the NUL and 0xff.
    feed(buffer, bin(std::string("\0\xff", 2)));
    const clip_feed_t end = feed(buffer, bin("EOF"));
    EXPECT_EQ(std::string(end.clip.begin(), end.clip.end()), std::string("ID3\0\xff", 5));
}

// The session's callback: clips are numbered 1, 2, … and handed to the play
// queue; the log lines name each outcome.
TEST(PhoneClipCallback, NumbersClipsAndLogsOutcomes) {
    testsupport::LoggedBoardRoot board;
    ASSERT_EQ(board.open(), 0);
    stream_context_t app;
    RtcClient client(app);
    std::mutex played_mutex;
    std::vector<std::string> played;  // file names, in the order played
    // Records each played file as its name after the last '/', then ':', then its contents. The
    // mutex guards the list because the test thread polls it while the callback appends to it.
    client.player = std::make_unique<PhoneClipPlayer>(board.scratch() / "clips", nullptr, [&](const std::string& path) {
        std::lock_guard<std::mutex> lock(played_mutex);
        played.push_back(path.substr(path.find_last_of('/') + 1) + ":" + testsupport::read_file(path));
        return CommandResult{0, false, false, {}, ""};
    });
    auto send = [&](const Msg& m) {
        if (m.text) {
            rtc_audio_on_message(7, m.bytes.c_str(), -1, &client);
        } else {
            rtc_audio_on_message(7, m.bytes.data(), static_cast<int>(m.bytes.size()), &client);
        }
    };
    // Trace: EOF on an empty buffer logs the first empty EOF. "abc"+"de" become clip 1 of 5 bytes.
    // 2 MiB plus 1 byte overflows and is dropped. The following binary EOF finds nothing and logs
    // the second empty EOF. "xyz!" becomes clip 2 of 4 bytes, so a dropped clip takes no number.
    send(text("EOF"));
    send(bin("abc"));
    send(bin("de"));
    send(text("EOF"));
    send(bin(kPhoneClipMaxBytes));
    send(bin(1));
    send(bin("EOF"));
    send(bin("xyz!"));
    send(bin("EOF"));
    // Playing happens away from this thread, so the test waits up to 10 s for both clips before
    // checking anything.
    ASSERT_TRUE(testsupport::wait_until([&] {
        std::lock_guard<std::mutex> lock(played_mutex);
        return played.size() == 2;
    }, std::chrono::seconds(10)));
    // Stops the player before the list and the log are read.
    client.player->stop();
    EXPECT_EQ(played, (std::vector<std::string>{"phone_1.bin:abcde", "phone_2.bin:xyz!"}));
    const std::string log = testsupport::read_file(mylog_file_path());
    EXPECT_EQ(testsupport::count_of(log, "libdatachannel: DataChannel MP3 EOF with empty buffer"), 2);
    EXPECT_EQ(testsupport::count_of(log, "libdatachannel: DataChannel MP3 too large (2097152 + 1), drop buffer"), 1);
    EXPECT_EQ(testsupport::count_of(log, "libdatachannel: DataChannel MP3 EOF, playback 5 bytes"), 1);
    EXPECT_EQ(testsupport::count_of(log, "libdatachannel: playing 4 bytes (seq=2)"), 1);
}

}  // namespace
#endif
