#include <windows.h>

#include <atomic>

#include "tools/quarnelctl/interrupt_watch.hpp"

namespace quarnel::ctl {

namespace {

std::atomic<bool> g_interrupted{false};

// Runs on a thread the console starts. TRUE keeps the process for the
// watcher to stop the run; a second Ctrl-C (or Ctrl-Break, or closing the
// console) goes on to the default handler, which ends the process.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT) return FALSE;
  return g_interrupted.exchange(true) ? FALSE : TRUE;
}

}  // namespace

void catch_interrupt() { SetConsoleCtrlHandler(on_console_event, TRUE); }

void release_interrupt() { SetConsoleCtrlHandler(on_console_event, FALSE); }

bool interrupt_seen() { return g_interrupted.load(); }

}  // namespace quarnel::ctl
