// The primitive that plays one local MP3 file or one http(s) URL on the
// speaker: the ALSA device lock is held for the whole playback, the PulseAudio
// default sink (the browser's output) is suspended meanwhile so the player can
// open the card directly, and the player is killed when it runs longer than
// the playback_limit_s setting. Every player runs through the command runner
// with an argument vector, so a name with quotes or spaces is one argument.
#pragma once

#include <string>

// Longest path or URL handed to a player; longer input is refused, not cut.
constexpr size_t kMaxPlayInputBytes = 1023;

// Each returns the player's exit status, 128 + signal when a signal ended it
// (137 when the time limit killed it), -1 when the input was refused, the
// player could not be run or the agent is stopping. Volume is clamped to 0..2.
int audioplay_file_with_browser_preempt(const std::string& path, double volume);
// Only http:// and https:// URLs are played; anything else (an option-like
// "-...", "file:", "concat:") is refused with -1.
int audioplay_url_with_browser_preempt(const std::string& url, double volume);

// Suspends (1) or resumes (0) the PulseAudio default sink; 0 on success, else
// the pactl status (128 + signal, or -1) after a warning.
int pulse_suspend_default_output(int suspend);

// True for an http:// or https:// URL with a host (scheme in any case).
bool audio_url_playable(const std::string& url);
// Clamps a gain to 0..2 (NaN gives 0).
double audio_clamp_volume(double volume);
