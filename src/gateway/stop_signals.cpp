#include "stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <thread>

#include "log.h"

namespace skyrelay {
namespace {

// The handler only records the signal and wakes the main thread's wait through a pipe, whichever thread it
// ran on.
std::atomic<int> requestedStop{0};
int stopPipe[2] = {-1, -1};

extern "C" void requestStop(int signal) {
  requestedStop = signal;
  const char wake = 0;
  [[maybe_unused]] const ssize_t written = ::write(stopPipe[1], &wake, 1);
}

std::atomic<bool> requestedReload{false};
bool hadTerminal = false;  // the process began with a controlling terminal

// A HUP is a reload, unless the terminal the program was started from has gone: a closed terminal ends it, as
// it ends any program run from one. (The kernel takes the terminal from the session before the HUP comes.)
extern "C" void requestReload(int signal) {
  if (hadTerminal) {
    const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
      requestStop(signal);
      return;
    }
    ::close(terminal);
  }
  requestedReload = true;
}

}  // namespace

void catchReloadSignal() {
  const int terminal = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  hadTerminal = terminal >= 0;
  if (terminal >= 0) {
    ::close(terminal);
  }
  struct sigaction action {};
  action.sa_handler = requestReload;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &action, nullptr);
}

bool reloadRequested() { return requestedReload.exchange(false); }

void catchStopSignals() {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return;  // without the pipe a wait could not be cut short: the signals keep their usual effect
  }
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  for (const int signal : {SIGTERM, SIGINT}) {
    struct sigaction previous {};
    // A signal ignored at start (INT for a job in the background of a script) stays ignored.
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      ::sigaction(signal, &action, nullptr);
    }
  }
}

bool stopping() { return requestedStop != 0; }

int stopSignal() { return requestedStop; }

void sleepUnlessStopped(std::chrono::steady_clock::duration duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!stopping()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return;
    }
    if (stopPipe[0] < 0) {
      std::this_thread::sleep_for(left);
      return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{
        static_cast<time_t>(seconds.count()),
        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    pollfd wake{stopPipe[0], POLLIN, 0};
    ::ppoll(&wake, 1, &timeout, nullptr);
  }
}

void endBySignal() {
  if (const int signal = stopSignal()) {
    log::info(std::string("stopped by ") + (signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "SIGINT"));
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  }
}

void endNow(int status) {
  endBySignal();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace skyrelay
