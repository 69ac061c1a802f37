// The platform services the shell registers: URL opener, process control,
// native dialogs, and its own window, webview, event and app services.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gtk_handles.hpp"
#include "shell/identity.hpp"
#include "shell/shell.hpp"
#include "shell_state.hpp"
#include "sys/proc.hpp"

namespace quarnel::shell {

namespace {

Result<std::string> string_arg(const Json& args, std::string_view operation, const char* key) {
  // When args is not an object the end iterator stands in for the lookup, so null args, a missing
  // key and a non-string value all share the one error below.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string()) {
    return fail(fmt::format("invalid args `{}` for command `{}`: expected a string", key, operation));
  }
  return it->get<std::string>();
}

// --- URL opener ----------------------------------------------------------

void launch_uri(const std::string& uri, Responder respond) {
  // The launch finishes after this function has returned, and the C callback carries a single
  // pointer, so the responder moves to the heap and travels as the callback's data.
  auto* held = new Responder(std::move(respond));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes ownership back from the raw pointer, so the responder is freed after either
        // answer.
        std::unique_ptr<Responder> done(static_cast<Responder*>(data));
        GError* raw = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &raw)) {
          (*done)(Answer("null"));
        } else {
          // The owner frees the error at the end of this block; the message is formatted into the
          // answer before that.
          GErrorPtr error(raw);
          (*done)(fail(fmt::format("failed to open {}", error ? error.get()->message : "the address")));
        }
      },
      held);
}

void opener(const AppHandle&, std::string_view operation, const Json& args, Responder respond) {
  if (operation == "open_url") {
    // The bridge has already limited the address to http, https, mailto and tel.
    auto url = string_arg(args, operation, "url");
    if (!url) return respond(fail(url.error()));
    return launch_uri(*url, std::move(respond));
  }
  if (operation == "reveal_item_in_dir") {
    auto path = string_arg(args, operation, "path");
    if (!path) return respond(fail(path.error()));
    GObjectPtr<GFile> file(g_file_new_for_path(path->c_str()));
    GObjectPtr<GFile> parent(g_file_get_parent(file.get()));
    // g_file_get_parent returns null for a root such as "/", which has no folder to open.
    if (!parent) return respond(fail(fmt::format("{} has no parent folder", *path)));
    GCharPtr uri(g_file_get_uri(parent.get()));
    return launch_uri(uri.get(), std::move(respond));
  }
  respond(fail(fmt::format("opener.{} is not supported", operation)));
}

// --- Process control -----------------------------------------------------

// --- Native dialogs ------------------------------------------------------

void message_dialog(std::string_view operation, const Json& args, Responder respond) {
  auto text = string_arg(args, operation, "message");
  if (!text) return respond(fail(text.error()));
  // string_arg has succeeded by now, so args is known to be an object, which value() requires. A
  // missing title falls back to the product name.
  std::string title = args.value("title", std::string(kProductName));
  // dialogs passes just three operations here, so the last branch is "confirm".
  GtkButtonsType buttons = operation == "message" ? GTK_BUTTONS_OK
                           : operation == "ask"   ? GTK_BUTTONS_YES_NO
                                                  : GTK_BUTTONS_OK_CANCEL;
  // The text goes through "%s" so that a percent sign in it is shown as it is and not read as a
  // format directive.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(state().window), GTK_DIALOG_MODAL,
                                             GTK_MESSAGE_INFO, buttons, "%s", text->c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto* held = new Responder(std::move(respond));
  // Answered from the response signal, so the loop keeps running meanwhile.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint id, gpointer data) {
                     std::unique_ptr<Responder> done(static_cast<Responder*>(data));
                     // Closing the dialog without a button gives another response id, so it counts
                     // as false, the same as No or Cancel.
                     bool yes = id == GTK_RESPONSE_OK || id == GTK_RESPONSE_YES;
                     gtk_widget_destroy(GTK_WIDGET(self));
                     (*done)(Answer(yes ? "true" : "false"));
                   }),
                   held);
  // Returns at once; the answer comes later from the response handler, which owns the responder by
  // then.
  gtk_widget_show(dialog);
}

void dialogs(const AppHandle&, std::string_view operation, const Json& args, Responder respond) {
  // Checked before the operation name, since message_dialog uses the window as its parent. With no
  // window, an unknown operation gets this error too.
  if (state().window == nullptr) return respond(fail("the main window is gone"));
  if (operation == "message" || operation == "ask" || operation == "confirm") {
    return message_dialog(operation, args, std::move(respond));
  }
  respond(fail(fmt::format("dialog.{} is not available in this build", operation)));
}

// --- The shell's own services -------------------------------------------

void webview(const AppHandle&, std::string_view operation, const Json&, Responder respond) {
  auto& shell = state();
  if (shell.view == nullptr) return respond(fail("the main window is gone"));
  // GTK measures in logical pixels, and the answers below are multiplied up to device pixels: a
  // 960 by 680 view at factor 2 reports 1920 by 1360.
  int factor = gtk_widget_get_scale_factor(GTK_WIDGET(shell.view));
  GtkAllocation area;
  gtk_widget_get_allocation(GTK_WIDGET(shell.view), &area);
  if (operation == "get_all_webviews") {
    // There is one view in one window, so the same label serves for both.
    const auto& label = shell.context->window.label;
    return respond(to_answer(Json::array({Json{{"label", label}, {"windowLabel", label}}})));
  }
  if (operation == "webview_size") {
    return respond(to_answer(Json{{"width", area.width * factor}, {"height", area.height * factor}}));
  }
  if (operation == "webview_position") {
    return respond(to_answer(Json{{"x", area.x * factor}, {"y", area.y * factor}}));
  }
  respond(fail(fmt::format("webview.{} is not available in this build", operation)));
}

void events(const AppHandle& app, std::string_view operation, const Json& args, Responder respond) {
  // Both operations broadcast: a target given to "emit_to" is not read.
  if (operation == "emit" || operation == "emit_to") {
    auto name = string_arg(args, operation, "event");
    if (!name) return respond(fail(name.error()));
    // A missing payload is sent as JSON null. contains() and the index are usable because
    // string_arg has already shown args to be an object.
    OrderedJson payload = args.contains("payload") ? OrderedJson(args["payload"]) : OrderedJson();
    auto sent = emit(app, *name, payload);
    return respond(sent ? Answer("null") : Answer(fail(sent.error())));
  }
  if (operation == "listen") {
    // The page keeps its own listener table; native delivery is a broadcast.
    static int next_id = 0;
    // Ids start at 1 and keep rising; "unlisten" hands none back for reuse.
    return respond(to_answer(Json(++next_id)));
  }
  if (operation == "unlisten") return respond(Answer("null"));
  respond(fail(fmt::format("event.{} is not supported", operation)));
}

void application(const AppHandle&, std::string_view operation, const Json&, Responder respond) {
  if (operation == "name") return respond(to_answer(Json(kProductName)));
  if (operation == "version") return respond(to_answer(Json(kVersion)));
  if (operation == "identifier") return respond(to_answer(Json(kIdentifier)));
  // These functions report the WebKitGTK library loaded at run time, which can differ from the
  // headers the program was built with.
  if (operation == "shell_version") {
    return respond(to_answer(Json(fmt::format("webkitgtk {}.{}.{}", webkit_get_major_version(),
                                              webkit_get_minor_version(),
                                              webkit_get_micro_version()))));
  }
  // Accepted so that the page's call succeeds; nothing is recorded here.
  if (operation == "register_listener" || operation == "remove_listener") {
    return respond(Answer("null"));
  }
  respond(fail(fmt::format("app.{} is not available in this build", operation)));
}

}  // namespace

EventSink event_sink() {
  return [](const std::string& event, const std::string& payload_json) {
    // The event name is quoted and escaped by dump(), but the payload is pasted in as it stands,
    // so it must already be valid JSON. Event "done" with payload 1 gives
    // {"event":"done","payload":1}.
    std::string detail = "{\"event\":" + Json(event).dump() + ",\"payload\":" + payload_json + "}";
    // The job owns its text, because the sink's reference arguments may be gone when the main
    // thread runs it.
    post(state().queue, [detail = std::move(detail)] { send_to_page("quarnel:event", detail); });
  };
}

ChannelSink channel_sink() {
  return [](std::int64_t channel, const std::string& message_json) {
    // Doubled braces are fmt's escape for literal ones: channel 7 with message "ok" in JSON quotes
    // gives {"channel":7,"message":"ok"}. It goes on the same queue as events, so the order
    // between the two kinds is kept.
    std::string detail = fmt::format("{{\"channel\":{},\"message\":{}}}", channel, message_json);
    post(state().queue, [detail = std::move(detail)] { send_to_page("quarnel:channel", detail); });
  };
}

Service opener_service() { return Service{"opener", opener}; }

Service process_service(std::function<void()> before_exit) {
  // The program's path as started. After a self-update /proc/self/exe names
  // the replaced, deleted file; the path itself holds the new program.
  char buf[4096];
  // readlink writes no terminator, so the string is built from the returned length. This runs
  // once, when the service is made, and the handler keeps the result.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  std::string program = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "/proc/self/exe";
  return Service{"process", [before_exit, program](const AppHandle&, std::string_view operation,
                                                   const Json& args, Responder respond) {
                   // A missing or non-integer code means status 0.
                   if (operation == "exit") {
                     int code = args.is_object() && args.contains("code") &&
                                        args["code"].is_number_integer()
                                    ? args["code"].get<int>()
                                    : 0;
                     if (before_exit) before_exit();
                     // _exit skips exit handlers, static destructors and stdio flushing, so
                     // before_exit and this flush must come first or buffered output is lost.
                     std::fflush(nullptr);
                     ::_exit(code);
                   }
                   if (operation == "restart") {
                     if (before_exit) before_exit();
                     // A successful execv discards this process's memory, unflushed stdio buffers
                     // included.
                     std::fflush(nullptr);
                     // The installed program, new or not, starts again from the top.
                     auto arguments = sys::self_arguments();
                     std::vector<char*> argv;
                     // argv holds pointers into the strings of arguments, so that vector must stay
                     // alive and unchanged until execv.
                     for (auto& a : arguments) argv.push_back(a.data());
                     // Gives the new program a name in argv[0] when no arguments were recovered.
                     if (argv.empty()) argv.push_back(const_cast<char*>("quarnel-launcher"));
                     // execv finds the end of the list by this null pointer.
                     argv.push_back(nullptr);
                     ::execv(program.c_str(), argv.data());
                     // Reached only when execv fails, since success never returns; before_exit has
                     // already run by this point.
                     return respond(fail(fmt::format("failed to restart: {}", std::strerror(errno))));
                   }
                   respond(fail(fmt::format("process.{} is not supported", operation)));
                 }};
}

Service dialog_service() { return Service{"dialog", dialogs}; }

// window_operation takes no AppHandle, so a lambda adapts it to the handler signature that the
// other three already have.
std::vector<Service> builtin_services() {
  return {
      Service{"window", [](const AppHandle&, std::string_view operation, const Json& args,
                           Responder respond) { window_operation(operation, args, respond); }},
      Service{"webview", webview},
      Service{"event", events},
      Service{"app", application},
  };
}

}  // namespace quarnel::shell
