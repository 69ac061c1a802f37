#include "tools/quarnelctl/client_table.hpp"

#include "platform/config.hpp"

namespace quarnel::ctl {

std::vector<std::string> client_executables() {
  std::vector<std::string> out;
  Json document = Json::parse(config::embedded_document(), nullptr, false);
  if (!document.is_object() || !document.contains("CLIENTS") || !document["CLIENTS"].is_object()) return out;
  for (const auto& [platform, clients] : document["CLIENTS"].items()) {
    if (!clients.is_object()) continue;
    for (const auto& [name, executable] : clients.items()) {
      if (executable.is_string()) out.push_back(executable.get<std::string>());
    }
  }
  return out;
}

}  // namespace quarnel::ctl
