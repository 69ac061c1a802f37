// The web view: the embedded scheme, the injected shim, the message handler
// that carries page calls to the bridge, and delivery of events to the page.
#include <fmt/core.h>

#include <cstring>
#include <memory>

#include "platform/dirs.hpp"
#include "shell/assets.hpp"
#include "gtk_handles.hpp"
#include "shell/identity.hpp"
#include "shell/origin.hpp"
#include "page_scripts.hpp"
#include "shell_state.hpp"

namespace quarnel::shell {

// A heap object behind a static pointer has no destructor at exit, so a late GTK callback can
// still read it.
ShellState& state() {
  static ShellState* shell = new ShellState();  // lives until the process ends
  return *shell;
}

namespace {

// Dispatches the event in the script world kWorld. Without a view, or while the view shows a page
// that is not embedded, the event is dropped and the caller is not told, so its detail never
// reaches a foreign document.
void evaluate_in_shim(const std::string& dom_event, const std::string& detail) {
  auto& shell = state();
  if (shell.view == nullptr) return;
  const char* uri = webkit_web_view_get_uri(shell.view);
  if (uri == nullptr || !is_embedded_uri(uri)) return;
  // Json::dump of a string is a valid script string literal.
  std::string script = fmt::format(
      "window.dispatchEvent(new CustomEvent({}, {{ detail: {} }}));", Json(dom_event).dump(),
      Json(detail).dump());
  // No completion callback is passed, so a script error or result is not seen here.
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(),
                                      static_cast<gssize>(script.size()), kWorld, nullptr,
                                      nullptr, nullptr, nullptr);
}

// --- The embedded scheme -------------------------------------------------

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  // The pointer given to webkit_web_context_register_uri_scheme in create_web_view.
  const auto* context = static_cast<const AppContext*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = nullptr;
  // An address that is not embedded leaves `asset` null and so ends in the same error as an
  // unknown path.
  if (uri != nullptr && is_embedded_uri(uri)) {
    asset = find_asset(context->assets, path != nullptr ? path : "/");
  }
  // A missing asset and a failed decompression both finish the request as G_IO_ERROR_NOT_FOUND;
  // only the text differs.
  Result<std::string> body = asset != nullptr ? decompress(*asset) : fail("not found");
  if (!body) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, body.error().text.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  // The length has to be taken before the body is moved from.
  auto length = static_cast<gint64>(body->size());
  // The GBytes points into this string without copying it. The string must outlive this function,
  // as WebKit reads the stream later, so the free function deletes it when the last reference to
  // the bytes goes.
  auto* owned = new std::string(std::move(*body));
  GBytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), length));
  // A body exists only when an asset was found, so `asset` is not null here.
  std::string type(content_type(asset->path));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  // Setting headers replaces them all; Content-Type must be among them or the
  // page sees none.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// --- Page calls ----------------------------------------------------------

void answer(WebKitScriptMessageReply* reply, const std::string& text) {
  // Values are serialised when they cross to the page, so one context serves all.
  static JSCContext* js = jsc_context_new();
  GObjectPtr<JSCValue> value(jsc_value_new_string(js, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

// Builds the envelope the page receives. A success already holds JSON text and is spliced in
// unparsed: "null" becomes {"ok":null}. A failure becomes {"error":"..."} with its text escaped.
std::string answer_text(const Answer& outcome) {
  if (outcome) return "{\"ok\":" + *outcome + "}";
  // Invalid UTF-8 in an error text, such as a raw file name, is replaced rather than making dump
  // throw.
  return Json{{"error", outcome.error().text}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Returning TRUE tells WebKit that the message is handled and that the reply may follow later,
// which is why a reference to the reply is taken.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  auto& shell = state();
  // Shared: the responder may be copied before one of the copies answers.
  auto held = std::make_shared<ReplyPtr>(webkit_script_message_reply_ref(reply));
  // A value that is not a string gives a null Json, and text that fails to parse gives a discarded
  // one. Neither is an object, so one check below refuses both.
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  Json message = text ? Json::parse(text.get(), nullptr, false) : Json();
  if (!message.is_object() || !message.contains("kind")) {
    answer(held->get(), Json{{"error", "malformed message"}}.dump());
    return TRUE;
  }
  if (message["kind"] == "ready") {
    answer(held->get(), "{\"ok\":null}");
    // Opens the gate for events and flushes those held since the last page_reset.
    page_became_ready();
    return TRUE;
  }
  // The caller's origin comes from the address the view shows, not from the message, so a page
  // cannot claim another one.
  const char* uri = webkit_web_view_get_uri(shell.view);
  Caller caller = caller_for(shell.context->window.label, uri != nullptr ? uri : "");
  std::string name = message.value("cmd", std::string());
  Json args = message.contains("args") ? message["args"] : Json::object();
  // Answers may come from any thread; the reply is only touched on the main one.
  Responder respond = [held](Answer outcome) {
    // The text is built on the answering thread; the posted job owns it and shares the reply,
    // which stays alive until the job has run.
    post(state().queue, [held, text = answer_text(outcome)] { answer(held->get(), text); });
  };
  handle_call(*shell.bridge, caller, std::move(name), CallArgs(std::move(args)), respond);
  return TRUE;
}

// --- Navigation ----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision to WebKit's default handling; TRUE means it was settled here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // New windows are refused whatever their address.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The other two decision types have returned above, so the cast fits.
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (uri == nullptr || !is_allowed_navigation(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Resetting at both events matters: a "ready" from the old document that arrives after the load
// started is undone at the commit.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // Script evaluated before the new document commits is lost: hold events
  // until its shim says it is ready.
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) page_reset();
}

// --- Automation (test builds only) ----------------------------------------

#ifdef QUARNEL_AUTOMATION
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return state().view; }

// The session is handed the existing view instead of a new one, which is why create_web_view marks
// that view as controlled by automation.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  AppInfoPtr info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), "quarnel-launcher");
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}
#endif

// For "webview" the result is <base>/<kIdentifier>/webview. The temporary directory stands in when
// no local data directory is known.
std::string data_folder(const char* kind) {
  auto env = platform::system_env();
  auto base = platform::local_data_dir(config::kBuildPlatform, env);
  std::string root = base ? base->string() : std::string(g_get_tmp_dir());
  return root + "/" + std::string(kIdentifier) + "/" + kind;
}

}  // namespace

// Events sent before the page is ready are queued in order; later ones go straight to
// evaluate_in_shim.
void send_to_page(const std::string& dom_event, const std::string& detail) {
  auto& shell = state();
  if (!shell.page_ready) {
    shell.held.emplace_back(dom_event, detail);
    return;
  }
  evaluate_in_shim(dom_event, detail);
}

void page_became_ready() {
  auto& shell = state();
  // The flag is set and the queue moved out before the loop, so an event sent during the flush is
  // delivered directly and does not alter the list being walked.
  shell.page_ready = true;
  auto held = std::move(shell.held);
  // A moved-from container has no specified content, so it is emptied explicitly.
  shell.held.clear();
  for (const auto& [dom_event, detail] : held) evaluate_in_shim(dom_event, detail);
}

// Held events are kept and go to the next document that reports ready.
void page_reset() { state().page_ready = false; }

// `context` must outlive the web context, since the scheme handler keeps its address. The view is
// returned but not stored in ShellState, yet the handlers read `shell.view`, so the caller has to
// set it.
WebKitWebView* create_web_view(const AppContext& context) {
  auto& shell = state();
  // WebKit would otherwise write below ~/.cache/<program> and ~/.local/share/<program>.
  std::string data = data_folder("webview");
  std::string cache = data_folder("webview-cache");
  GObjectPtr<WebKitWebsiteDataManager> manager(WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
      "base-cache-directory", cache.c_str(), nullptr)));
  GObjectPtr<WebKitWebContext> web_context(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  webkit_web_context_register_uri_scheme(web_context.get(), std::string(kScheme).c_str(), serve_asset,
                                         const_cast<AppContext*>(&context), nullptr);
#ifdef QUARNEL_AUTOMATION
  if (shell.automation) {
    webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
    g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#endif

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // The handler is visible only in kWorld, not to the page's own scripts. The signal detail after
  // "::" must match the name registered here.
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "quarnel",
                                                                         kWorld);
  g_signal_connect(content.get(), "script-message-with-reply-received::quarnel", G_CALLBACK(on_message),
                   nullptr);
  // The shim is a function expression, called at once with the link-click script as its argument.
  std::string script = "(" + std::string(shim_script()) + ")(" + std::string(link_click_script()) + ");";
  // Only top-level documents under this pattern get the shim; without it a page never reports
  // ready and its events stay held.
  const gchar* allow[] = {"app://localhost/*", nullptr};
  UserScriptPtr user_script(webkit_user_script_new_for_world(
      script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, allow, nullptr));
  webkit_user_content_manager_add_script(content.get(), user_script.get());

  // The view takes its own references to the context and the content manager.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                            "user-content-manager", content.get(),
                                            "is-controlled-by-automation",
                                            shell.automation ? TRUE : FALSE, nullptr));

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Zero alpha leaves the view transparent wherever the page paints no background.
  GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  return view;
}

}  // namespace quarnel::shell
