#include "commands/bridge.hpp"

#include <fmt/core.h>

#include <memory>

#include "commands/permissions.hpp"
#include "sys/runtime.hpp"

namespace quarnel {

bool is_service_operation(std::string_view name) {
  return name.find('.') != std::string_view::npos;
}

Answer to_answer(const Outcome& outcome) {
  if (!outcome) return fail(outcome.error());
  try {
    return outcome->dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

namespace {

void call_service(const Bridge& bridge, const std::string& name, const CallArgs& args,
                  const Responder& respond) {
  auto dot = name.find('.');
  std::string service = name.substr(0, dot);
  std::string operation = name.substr(dot + 1);
  if (!is_permitted(service, operation)) {
    respond(fail(fmt::format("Command {} not allowed by ACL", name)));
    return;
  }
  const Json empty = Json::object();
  const Json& json_args =
      std::holds_alternative<Json>(args) ? std::get<Json>(args) : empty;
  if (auto scoped = check_scope(service, operation, json_args); !scoped) {
    respond(fail(scoped.error()));
    return;
  }
  for (const auto& s : bridge.services) {
    if (s.name == service) {
      s.handler(bridge.app, operation, json_args, respond);
      return;
    }
  }
  respond(fail(fmt::format("plugin {} not found", service)));
}

}  // namespace

void spawn_answering(const AppHandle& app, std::function<Outcome()> work, Responder respond) {
  if (app.tasks == nullptr) {
    // A front end that wired no pool: the caller still gets its one answer.
    respond(fail("no task pool to run the command on"));
    return;
  }
  app.tasks->post([work = std::move(work), respond = std::move(respond)] {
    // A task must answer even if a library below it throws.
    Outcome outcome;
    try {
      outcome = work();
    } catch (const std::exception& e) {
      outcome = fail(e.what());
    } catch (...) {
      outcome = fail("command failed");
    }
    respond(to_answer(outcome));
  });
}

void handle_call(const Bridge& bridge, const Caller& caller, std::string name, CallArgs args,
                 Responder respond) {
  // The permission set is bound to the main window and the embedded page;
  // nothing else is granted anything, application commands included.
  if (caller.window_label != kMainWindowLabel || !caller.embedded_origin) {
    respond(fail(fmt::format("Command {} not allowed by ACL", name)));
    return;
  }
  if (is_service_operation(name)) {
    call_service(bridge, name, args, respond);
    return;
  }
  for (const auto& command : bridge.commands) {
    if (command.name != name) continue;
    if (command.execution == Execution::Sync) {
      // Runs on the main thread: nothing a handler throws may end the window.
      Outcome outcome;
      try {
        outcome = command.handler(bridge.app, args);
      } catch (const std::exception& e) {
        outcome = fail(e.what());
      } catch (...) {
        outcome = fail("command failed");
      }
      respond(to_answer(outcome));
      return;
    }
    spawn_answering(bridge.app, [handler = command.handler, app = bridge.app, args = std::move(args)] {
      return handler(app, args);
    }, std::move(respond));
    return;
  }
  respond(fail(fmt::format("Command {} not found", name)));
}

}  // namespace quarnel
