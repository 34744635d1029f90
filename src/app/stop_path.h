// How the agent ends: SIGTERM and SIGINT become a stop request, and one
// sequence puts the vehicle at rest and winds every part down, whether the
// agent was asked to end or a fatal start-up step failed.
#pragma once

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (and so in every
// thread started after it) and starts the thread that turns them into a stop
// request. Call first thing in main, before any other thread exists.
// 0, or -1 when the signal thread cannot start.
int stop_path_install_signals();

// Stops transports, workers and tasks, writes the model's rest values, and
// closes the logger. Idempotent.
void stop_path_run();
