#include "app/run.hpp"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include <fmt/core.h>

#include "app/application.hpp"
#include "platform/config.hpp"
#include "sys/fatal.hpp"
#include "sys/memory.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"

namespace quarnel {

void run() {
  sys::use_one_malloc_arena();
  // The configuration comes first, before any window or worker thread exists.
  config::init_config();

  std::optional<Result<shell::AppContext>> context;
  auto started = shell::run_on_startup_thread(
      [&context] { context = shell::build_context(shell::embedded_assets()); });
  if (!started) fatal(started.error().text);
  if (!context || !*context) {
    fatal(fmt::format("failed to build the generated application context: {}",
                      context ? context->error().text : "no result"));
  }

  // Never destroyed: the process ends below with worker threads still alive.
  auto* application = new app::Application(std::move(**context));
  auto host = shell::start_host(application->bridge(), application->context());
  host->create_window();
  host->run();
  // The window has closed: a running download is cancelled, not waited out.
  application->shut_down();
  std::fflush(nullptr);
  // Worker threads may still run abandoned tasks; static destructors must
  // not race with them.
  ::_exit(0);
}

}  // namespace quarnel
