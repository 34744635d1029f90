// Voice prompts: the catalogue of prompt files, the prompt language (saved in
// the audio folder's "offline_lang.txt") and the player of one prompt with its
// fallbacks (the language's file, then the Chinese one, then a system sound).
#pragma once

#include <string>

// The catalogue: six named prompts and "DrivingLevel1.mp3" … "DrivingLevel30.mp3".
constexpr int kDrivingLevels = 30;
// Every prompt file name in download order (36 names).
const char* const* prompt_file_names(int& count);

// Plays the prompt in the current language with its fallbacks; blocks until done.
void play_audio_file(const std::string& name);

// Loads the language from the file ("zh" when missing or invalid).
void audio_init_offline_language();
// Sets and saves a known code ("zh"/"cn", "EN"/"en", "ja", "ko", "es"); others are refused.
void audio_set_language(const char* code);
std::string audio_get_language();
void audio_toggle_cn_en();
void audio_save_offline_language();

// The audio folder (board path resolved under root_dir) and its language file.
std::string audio_dir();
std::string audio_language_file();
// Where a prompt of this language lies: "<dir>/<name>" for Chinese, else "<dir>/<code>/<name>".
std::string audio_prompt_path(const std::string& code, const std::string& name);
bool audio_language_is_chinese(const std::string& code);
