// Shared set-up of the fuzz targets: a temporary board root with the fake
// system programs first on PATH, the simulated board behind a checker that
// stops the run on a pin write no vehicle should see, and model selection
// that can change between inputs.
#pragma once

#include <string>

#include "messaging/dispatch.h"

namespace fuzzsupport {

// Once per process, before any input: a fresh board root under $TMPDIR (or
// /tmp) installed as root_dir with skip_startup_waits, the fakes of
// tests/fakes first on PATH (FAKE_SUDO_STATUS 0 unless set, FAKE_LOG kept
// when set), and a device number file. Everything is removed at exit, after
// the selected model was stopped and closed.
void board_root_init();
const std::string& board_root();

// Installs a fresh checked simulated board (no threads may be using the old one).
void board_install_checked();

// The models the actuation tables know, 0 meaning "none selected".
extern const int kModels[];
extern const int kModelCount;

// Makes `model` the selected one (0: none). A change stops and closes the
// previous model first (joining its background task), clears the tables and
// installs a fresh board, so each model starts as it does on a vehicle.
void model_select(int model);
int model_selected();

// Installs the agent's message table for dispatch, as the fuzz targets use
// it: message 5 is left out. It ignores its body and only asks the sound
// server for its devices (half a second of fake pactl runs per message),
// which would slow every run down without testing any parsing. So are the
// WiFi messages 2003, 2007, 2008 and 2009: the first two ignore their bodies
// and only run nmcli, the others queue nmcli work on the WiFi worker; their
// body parsing has a target of its own (wifi_body_fuzz).
void message_table_install();

// Puts the board root back as board_root_init left it when a message changed
// it (message 2002 moves the device file into a backup folder).
void board_root_restore();

// Stops the run (abort, which libFuzzer reports with the input) after a
// message that reaches the fuzzer's log even when the agent's own standard
// error is discarded (-close_fd_mask=2): the descriptor is taken in
// board_root_init, before libFuzzer closes anything.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// fail("<what> (<detail>)") unless ok.
void check(bool ok, const char* what, const std::string& detail);

// Writes `size` bytes to `path`, replacing it; aborts on failure.
void write_file(const std::string& path, const char* data, size_t size);

}  // namespace fuzzsupport
