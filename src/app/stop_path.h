// How the agent ends: SIGTERM, SIGINT and SIGHUP become a stop request, and
// one sequence puts the vehicle at rest and winds every part down, whether
// the agent was asked to end or a fatal start-up step failed.
//
// The order is the vehicle's, not the code's: (1) no transport's command is
// taken any more; (2) every task that can write an output ends and is
// joined; (3) the outputs are sealed and the model's rest values written, so
// they are the last writes to every output; only then (4) the slow teardown
// (video, audio, network, maintenance, log), which is abandoned when it
// cannot finish within the exit budget.
#pragma once

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every
// thread started after it) and starts the thread that turns them into a stop
// request and puts the vehicle at rest at once. Call first thing in main,
// before any other thread exists. 0, or -1 when the signal thread cannot start.
int stop_path_install_signals();

// Steps 1 to 3: requests the stop, joins what can move the vehicle, seals the
// outputs and writes the rest values. Idempotent and safe from any thread; a
// second caller waits until the first has finished. Runs on the signal thread
// as soon as a signal arrives, so a start-up step that is slow to return
// cannot hold the vehicle up.
void stop_path_rest();

// The whole stop: stop_path_rest, then the teardown. True when everything
// ended within the exit budget (about 1 s after the stop request). False
// when the teardown was abandoned: the rest is written and the log closed,
// and the caller must leave at once with _exit, since threads still run.
bool stop_path_run();
