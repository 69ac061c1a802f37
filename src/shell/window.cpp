// The main window: its creation from the definition, the move-drag from the
// last pointer press, closing, and the permitted window queries.
#include <fmt/core.h>

#include "gtk_handles.hpp"
#include "shell_state.hpp"

namespace quarnel::shell {

namespace {

Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// GTK works in logical pixels and the page in device pixels; this whole-number factor converts
// between them. The window must exist, which window_operation checks first.
int scale() { return gtk_widget_get_scale_factor(state().window); }

// The geometry is in logical pixels and is multiplied by the monitor's own factor: 1280x720 at
// factor 2 is reported as 2560x1440. A null monitor becomes JSON null, so callers pass on lookups
// that found nothing.
Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return Json(nullptr);
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  int factor = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model != nullptr ? Json(model) : Json(nullptr)},
              {"size", size_json(area.width * factor, area.height * factor)},
              {"position", position_json(area.x * factor, area.y * factor)},
              {"scaleFactor", factor}};
}

// A window that is not yet realized has no GdkWindow, so the primary monitor is used. That may be
// null too, which monitor_json accepts.
GdkMonitor* current_monitor() {
  GdkWindow* window = gtk_widget_get_window(state().window);
  GdkDisplay* display = gtk_widget_get_display(state().window);
  return window != nullptr ? gdk_display_get_monitor_at_window(display, window)
                           : gdk_display_get_primary_monitor(display);
}

// Answers exactly once on each path. A missing press is an error, while a button already released
// counts as success with nothing to do.
void start_dragging(const Responder& respond) {
  auto& shell = state();
  GdkEvent* press = shell.last_press.get();
  GdkWindow* window = gtk_widget_get_window(shell.window);
  if (press == nullptr || window == nullptr) {
    respond(fail("no pointer press to start dragging from"));
    return;
  }
  // A quick click is over before the request arrives; starting a drag then
  // would leave the window following the pointer.
  GdkDevice* pointer = gdk_event_get_device(press);
  // Without a device the mask stays zero, so the press is treated as released and no drag begins.
  GdkModifierType mask{};
  if (pointer != nullptr) gdk_window_get_device_position(window, pointer, nullptr, nullptr, &mask);
  if ((mask & GDK_BUTTON1_MASK) == 0) {
    respond(Answer("null"));
    return;
  }
  gdouble x = 0, y = 0;
  gdk_event_get_root_coords(press, &x, &y);
  // Stays 1 if the event carries no button.
  guint button = 1;
  gdk_event_get_button(press, &button);
  // The window manager is given the button, root position and time of the original press, not
  // those of the request.
  gtk_window_begin_move_drag(GTK_WINDOW(shell.window), static_cast<gint>(button),
                             static_cast<gint>(x), static_cast<gint>(y),
                             gdk_event_get_time(press));
  respond(Answer("null"));
}

// Answers from the live GTK state, with sizes and positions in device pixels. Names are matched in
// turn, and one that matches nothing ends in an error.
Outcome query(std::string_view operation, const Json& args) {
  auto& shell = state();
  auto* window = GTK_WINDOW(shell.window);
  GdkWindow* gdk = gtk_widget_get_window(shell.window);
  int factor = scale();
  // Reads false for each flag while the window has no GdkWindow.
  auto state_has = [&](GdkWindowState flag) {
    return gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0;
  };
  if (operation == "title") return Json(gtk_window_get_title(window));
  if (operation == "inner_size") {
    GtkAllocation area;
    // The inner size is the web view's allocation, while the outer size below comes from the
    // window.
    gtk_widget_get_allocation(GTK_WIDGET(shell.view), &area);
    return size_json(area.width * factor, area.height * factor);
  }
  if (operation == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return size_json(width * factor, height * factor);
  }
  // Both names give the same value, the position GTK reports for the window.
  if (operation == "inner_position" || operation == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    return position_json(x * factor, y * factor);
  }
  if (operation == "scale_factor") return Json(factor);
  if (operation == "is_focused") return Json(gtk_window_is_active(window) == TRUE);
  if (operation == "is_visible") return Json(gtk_widget_get_visible(shell.window) == TRUE);
  if (operation == "is_decorated") return Json(gtk_window_get_decorated(window) == TRUE);
  if (operation == "is_resizable") return Json(gtk_window_get_resizable(window) == TRUE);
  if (operation == "is_maximized") return Json(state_has(GDK_WINDOW_STATE_MAXIMIZED));
  if (operation == "is_minimized") return Json(state_has(GDK_WINDOW_STATE_ICONIFIED));
  if (operation == "is_fullscreen") return Json(state_has(GDK_WINDOW_STATE_FULLSCREEN));
  if (operation == "is_always_on_top") return Json(state_has(GDK_WINDOW_STATE_ABOVE));
  if (operation == "is_enabled") return Json(gtk_widget_get_sensitive(shell.window) == TRUE);
  // Constant answers; no window state is consulted.
  if (operation == "is_maximizable" || operation == "is_minimizable" || operation == "is_closable") {
    return Json(true);
  }
  if (operation == "get_all_windows") return Json::array({shell.context->window.label});
  if (operation == "theme") {
    gboolean dark = FALSE;
    // Reflects only this GTK setting; the theme's name is not examined.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Json(dark ? "dark" : "light");
  }
  if (operation == "current_monitor") return monitor_json(current_monitor());
  if (operation == "primary_monitor") {
    return monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(shell.window)));
  }
  if (operation == "available_monitors") {
    GdkDisplay* display = gtk_widget_get_display(shell.window);
    Json list = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return list;
  }
  if (operation == "monitor_from_point") {
    // The order matters: on a const Json, reading a missing key with [] is undefined, so the
    // object and key checks come first.
    if (!args.is_object() || !args.contains("x") || !args.contains("y") ||
        !args["x"].is_number() || !args["y"].is_number()) {
      return fail("invalid args `x` for command `monitor_from_point`: expected numbers x and y");
    }
    GdkDisplay* display = gtk_widget_get_display(shell.window);
    // Converts device pixels back to logical ones, cutting the fraction before an integer
    // division: x = 1925.7 at factor 2 becomes 1925, then 962.
    return monitor_json(gdk_display_get_monitor_at_point(
        display, static_cast<int>(args["x"].get<double>()) / factor,
        static_cast<int>(args["y"].get<double>()) / factor));
  }
  if (operation == "cursor_position") {
    GdkDisplay* display = gtk_widget_get_display(shell.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return position_json(x * factor, y * factor);
  }
  // Unlike the other operations here, this one changes the window. The direction follows the
  // current state flag, and the answer does not wait for the window manager to act.
  if (operation == "internal_toggle_maximize") {
    if (state_has(GDK_WINDOW_STATE_MAXIMIZED)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
    return Json(nullptr);
  }
  return fail(fmt::format("window.{} is not supported", operation));
}

// Runs once, as G_SOURCE_REMOVE drops the idle source. The window is tested again because it may
// have gone since the close was requested.
gboolean destroy_window(gpointer) {
  if (state().window != nullptr) gtk_widget_destroy(state().window);
  return G_SOURCE_REMOVE;
}

}  // namespace

// Entry point for the page's window calls. The null check must stay first, because the helpers use
// the window unchecked. Closing and dragging respond themselves; the rest goes through query.
void window_operation(std::string_view operation, const Json& args, const Responder& respond) {
  auto& shell = state();
  if (shell.window == nullptr) {
    respond(fail("the main window is gone"));
    return;
  }
  if (operation == "close") {
    // Answer first; the window goes on the next idle turn and the loop ends.
    respond(Answer("null"));
    g_idle_add(destroy_window, nullptr);
    return;
  }
  if (operation == "start_dragging") {
    start_dragging(respond);
    return;
  }
  respond(to_answer(query(operation, args)));
}

}  // namespace quarnel::shell
