#pragma once
// The command bridge: every page call, whatever the transport, goes through
// `handle_call`. It checks the permission set for platform-service
// operations, refuses unknown names, decodes nothing itself (handlers decode
// their own arguments first thing) and answers exactly once.
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/args.hpp"
#include "sys/events.hpp"
#include "sys/result.hpp"

namespace quarnel {

// A command's or operation's outcome: the success value, or the failure text.
using Outcome = Result<Json>;

// The answer as it crosses the transport: the success value serialised to
// JSON text, or the failure string.
using Answer = Result<std::string>;
using Responder = std::function<void(Answer)>;

enum class Execution {
  Sync,  // answered on the calling (main) thread before the dispatcher returns
  Task,  // run as a task of its own on the runtime
};

struct Command {
  std::string name;
  Execution execution = Execution::Task;
  std::function<Outcome(const AppHandle&, const CallArgs&)> handler;
};

// A platform service answers its operations through the responder, possibly
// later and from another thread.
using ServiceHandler = std::function<void(const AppHandle& app, std::string_view operation,
                                          const Json& args, Responder respond)>;

struct Service {
  std::string name;
  ServiceHandler handler;
};

struct Bridge {
  AppHandle app;
  std::vector<Command> commands;
  std::vector<Service> services;  // in registration order
};

// Who is calling: only the window labelled "main", showing a page of the
// embedded origin, may call anything.
struct Caller {
  std::string window_label;
  bool embedded_origin = false;
};

// Platform-service operations are named "service.operation" on the channel.
bool is_service_operation(std::string_view name);

// Runs `work` as a task of its own on `app`'s task pool and answers with its
// outcome exactly once, a thrown exception's message included.
void spawn_answering(const AppHandle& app, std::function<Outcome()> work, Responder respond);

void handle_call(const Bridge& bridge, const Caller& caller, std::string name, CallArgs args,
                 Responder respond);

// Serialises a success value; a value that cannot be serialised becomes a
// failure carrying the serialiser's message.
Answer to_answer(const Outcome& outcome);

}  // namespace quarnel
