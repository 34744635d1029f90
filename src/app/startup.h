// The start-up table: initialisation steps run in order on the main thread,
// stage by stage. A fatal step that fails ends start-up with its exit code.
#pragma once

struct init_step_t {
    int stage;            // 0..5, announced when it changes
    const char* name;     // documentation only
    int (*function)();    // 0 = success
    bool fatal;           // failure stops start-up
    int exit_code;        // process exit code of a fatal failure (0 = stop the table only)
    const char* message;  // logged on failure (error if fatal, else warning)
};

// Runs `steps` in order; returns the exit code of a failed fatal step, or 0
// when the table completed. A stop request ends it after the current step
// (returns 0; the caller sees the request).
int startup_run_table(const init_step_t* steps, int count);

// Runs the agent's own table.
int startup_run();
// The agent's own table (`count` rows), for its tests.
const init_step_t* startup_steps(int& count);

// Stage name of a stage number ("unknown" outside 0..5).
const char* startup_stage_name(int stage);
