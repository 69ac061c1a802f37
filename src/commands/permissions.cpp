#include "commands/permissions.hpp"

#include <fmt/core.h>

#include <array>

namespace quarnel {

namespace {

using Ops = std::string_view;

constexpr std::array kWindow = {
    Ops{"close"},           Ops{"start_dragging"},   Ops{"available_monitors"},
    Ops{"current_monitor"}, Ops{"cursor_position"},  Ops{"get_all_windows"},
    Ops{"inner_position"},  Ops{"inner_size"},       Ops{"internal_toggle_maximize"},
    Ops{"is_always_on_top"}, Ops{"is_closable"},     Ops{"is_decorated"},
    Ops{"is_enabled"},      Ops{"is_focused"},       Ops{"is_fullscreen"},
    Ops{"is_maximizable"},  Ops{"is_maximized"},     Ops{"is_minimizable"},
    Ops{"is_minimized"},    Ops{"is_resizable"},     Ops{"is_visible"},
    Ops{"monitor_from_point"}, Ops{"outer_position"}, Ops{"outer_size"},
    Ops{"primary_monitor"}, Ops{"scale_factor"},     Ops{"theme"},
    Ops{"title"}};
static_assert(kWindow.size() == 28);

constexpr std::array kWebview = {Ops{"get_all_webviews"}, Ops{"internal_toggle_devtools"},
                                 Ops{"webview_position"}, Ops{"webview_size"}};
constexpr std::array kEvent = {Ops{"emit"}, Ops{"emit_to"}, Ops{"listen"}, Ops{"unlisten"}};
constexpr std::array kApp = {Ops{"bundle_type"},   Ops{"identifier"},      Ops{"name"},
                             Ops{"register_listener"}, Ops{"remove_listener"}, Ops{"version"},
                             Ops{"shell_version"}};
constexpr std::array kPath = {Ops{"basename"},    Ops{"dirname"}, Ops{"extname"},
                              Ops{"is_absolute"}, Ops{"join"},    Ops{"normalize"},
                              Ops{"resolve"},     Ops{"resolve_directory"}};
constexpr std::array kImage = {Ops{"from_bytes"}, Ops{"from_path"}, Ops{"new"}, Ops{"rgba"},
                               Ops{"size"}};
constexpr std::array kMenu = {
    Ops{"append"},          Ops{"create_default"},        Ops{"get"},
    Ops{"insert"},          Ops{"is_checked"},            Ops{"is_enabled"},
    Ops{"items"},           Ops{"new"},                   Ops{"popup"},
    Ops{"prepend"},         Ops{"remove"},                Ops{"remove_at"},
    Ops{"set_accelerator"}, Ops{"set_as_app_menu"},       Ops{"set_as_help_menu_for_nsapp"},
    Ops{"set_as_window_menu"}, Ops{"set_as_windows_menu_for_nsapp"}, Ops{"set_checked"},
    Ops{"set_enabled"},     Ops{"set_icon"},              Ops{"set_text"},
    Ops{"text"}};
constexpr std::array kTray = {
    Ops{"get_by_id"},   Ops{"new"},      Ops{"remove_by_id"}, Ops{"set_icon"},
    Ops{"set_icon_as_template"}, Ops{"set_menu"}, Ops{"set_show_menu_on_left_click"},
    Ops{"set_temp_dir_path"}, Ops{"set_title"}, Ops{"set_tooltip"}, Ops{"set_visible"}};
constexpr std::array kResources = {Ops{"close"}};
constexpr std::array kDialog = {Ops{"ask"}, Ops{"confirm"}, Ops{"message"}, Ops{"open"},
                                Ops{"save"}};
constexpr std::array kOpener = {Ops{"open_url"}, Ops{"reveal_item_in_dir"}};
constexpr std::array kProcess = {Ops{"exit"}, Ops{"restart"}};
constexpr std::array kStore = {Ops{"clear"},  Ops{"delete"}, Ops{"entries"},   Ops{"get"},
                               Ops{"get_store"}, Ops{"has"}, Ops{"keys"},      Ops{"length"},
                               Ops{"load"},   Ops{"reload"}, Ops{"reset"},     Ops{"save"},
                               Ops{"set"},    Ops{"values"}};
constexpr std::array kUpdater = {Ops{"check"}, Ops{"download"}, Ops{"download_and_install"},
                                 Ops{"install"}};

const std::array kPermissionSet = {
    ServicePermissions{"window", kWindow},       ServicePermissions{"webview", kWebview},
    ServicePermissions{"event", kEvent},         ServicePermissions{"app", kApp},
    ServicePermissions{"path", kPath},           ServicePermissions{"image", kImage},
    ServicePermissions{"menu", kMenu},           ServicePermissions{"tray", kTray},
    ServicePermissions{"resources", kResources}, ServicePermissions{"dialog", kDialog},
    ServicePermissions{"opener", kOpener},       ServicePermissions{"process", kProcess},
    ServicePermissions{"store", kStore},         ServicePermissions{"updater", kUpdater},
};

constexpr std::array kOpenableSchemes = {Ops{"http://"}, Ops{"https://"}, Ops{"mailto:"},
                                         Ops{"tel:"}};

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
