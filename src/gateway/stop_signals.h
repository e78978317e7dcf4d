// A TERM or INT asks the gateway to finish the pass it is in, so that the reading in flight is either
// accepted or kept in the reading queue, and then to end; a second one ends it at once.
#pragma once

#include <chrono>

namespace skyrelay {

// Catches TERM and INT (a signal ignored at start stays ignored). Without the pipe that wakes a wait, which
// this opens, the signals keep their usual effect.
void catchStopSignals();

// Catches HUP: a request to read the settings again, taken by the main loop between passes. In a program
// started from a terminal, a HUP that comes with the terminal gone (closed) is a stop instead, as TERM's.
void catchReloadSignal();

// True once if a reload was asked for since the last call.
bool reloadRequested();

// True once a stop was asked for.
bool stopping();

// The signal that asked for the stop, or 0.
int stopSignal();

// Sleeps for the duration, or less when a stop is asked for.
void sleepUnlessStopped(std::chrono::steady_clock::duration duration);

// After a stop signal, ends the process by that signal, as its sender expects; otherwise returns.
void endBySignal();

// Ends the process at once, without running any destructor: by the stop signal if one came, else with the
// status.
[[noreturn]] void endNow(int status);

}  // namespace skyrelay
