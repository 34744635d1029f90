// The start-up table: initialisation steps run in order on the main thread,
// stage by stage. A fatal step that fails ends start-up with its exit code.
#pragma once

// Runs the table; returns the exit code of a failed fatal step, or 0 when the
// table completed (the caller then idles for ever).
int startup_run();

// Stage name of a stage number ("unknown" outside 0..5).
const char* startup_stage_name(int stage);
