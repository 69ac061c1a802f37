#include "commands/permissions.hpp"

#include <fmt/core.h>

#include <array>

namespace quarnel {

namespace {

// One service and its operations, written as a space-separated list split
// when compiling; a list longer than the capacity does not compile.
struct Ops {
  std::string_view service;
  std::array<std::string_view, 32> names{};
  std::size_t count = 0;

  consteval Ops(std::string_view service_name, std::string_view list) : service(service_name) {
    while (!list.empty()) {
      const auto space = list.find(' ');
      if (space != 0) {
        if (count == names.size()) throw "too many operations";
        names[count++] = list.substr(0, space);
      }
      if (space == std::string_view::npos) break;
      list.remove_prefix(space + 1);
    }
  }
  constexpr ServicePermissions permissions() const { return {service, {names.data(), count}}; }
};

constexpr Ops kWindow("window",
    "close start_dragging available_monitors current_monitor cursor_position "
    "get_all_windows inner_position inner_size internal_toggle_maximize is_always_on_top "
    "is_closable is_decorated is_enabled is_focused is_fullscreen is_maximizable "
    "is_maximized is_minimizable is_minimized is_resizable is_visible monitor_from_point "
    "outer_position outer_size primary_monitor scale_factor theme title");
static_assert(kWindow.count == 28);
constexpr Ops kWebview("webview",
    "get_all_webviews internal_toggle_devtools webview_position webview_size");
constexpr Ops kEvent("event", "emit emit_to listen unlisten");
constexpr Ops kApp("app",
    "bundle_type identifier name register_listener remove_listener version shell_version");
constexpr Ops kPath("path",
    "basename dirname extname is_absolute join normalize resolve resolve_directory");
constexpr Ops kImage("image", "from_bytes from_path new rgba size");
constexpr Ops kMenu("menu",
    "append create_default get insert is_checked is_enabled items new popup prepend remove "
    "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp "
    "set_as_window_menu set_as_windows_menu_for_nsapp set_checked set_enabled set_icon "
    "set_text text");
constexpr Ops kTray("tray",
    "get_by_id new remove_by_id set_icon set_icon_as_template set_menu "
    "set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible");
constexpr Ops kResources("resources", "close");
constexpr Ops kDialog("dialog", "ask confirm message open save");
constexpr Ops kOpener("opener", "open_url reveal_item_in_dir");
constexpr Ops kProcess("process", "exit restart");
constexpr Ops kStore("store",
    "clear delete entries get get_store has keys length load reload reset save set values");
constexpr Ops kUpdater("updater", "check download download_and_install install");

const std::array kPermissionSet = {
    kWindow.permissions(), kWebview.permissions(), kEvent.permissions(),     kApp.permissions(),
    kPath.permissions(),   kImage.permissions(),   kMenu.permissions(),      kTray.permissions(),
    kResources.permissions(), kDialog.permissions(), kOpener.permissions(), kProcess.permissions(),
    kStore.permissions(),  kUpdater.permissions(),
};

constexpr std::array<std::string_view, 4> kOpenableSchemes = {"http://", "https://", "mailto:",
                                                              "tel:"};

}  // namespace

std::span<const ServicePermissions> permission_set() { return kPermissionSet; }

bool is_permitted(std::string_view service, std::string_view operation) {
  for (const auto& entry : kPermissionSet) {
    if (entry.service != service) continue;
    for (auto op : entry.operations) {
      if (op == operation) return true;
    }
  }
  return false;
}

Result<void> check_scope(std::string_view service, std::string_view operation, const Json& args) {
  if (service == "opener" && operation == "open_url") {
    auto it = args.is_object() ? args.find("url") : args.end();
    if (it != args.end() && it->is_string()) {
      const auto& url = it->get_ref<const std::string&>();
      for (auto scheme : kOpenableSchemes) {
        if (url.starts_with(scheme)) return {};
      }
      return fail(fmt::format("Not allowed to open url {}", url));
    }
    return fail("invalid args `url` for command `open_url`: command open_url missing required key url");
  }
  return {};
}

}  // namespace quarnel
