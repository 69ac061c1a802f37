#include <signal.h>

#include <atomic>

#include "tools/quarnelctl/interrupt_watch.hpp"

namespace quarnel::ctl {

namespace {

std::atomic<bool> g_interrupted{false};
struct sigaction g_previous {};

extern "C" void on_interrupt(int) {
  g_interrupted.store(true);
  signal(SIGINT, SIG_DFL);
}

}  // namespace

void catch_interrupt() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &g_previous);
}

void release_interrupt() { sigaction(SIGINT, &g_previous, nullptr); }

bool interrupt_seen() { return g_interrupted.load(); }

}  // namespace quarnel::ctl
