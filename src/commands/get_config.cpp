#include "commands/get_config.hpp"

#include <fmt/core.h>

#include "platform/config.hpp"

namespace quarnel::config {

Outcome get_config(std::string_view key) {
  auto value = get_platform_value(key);
  if (!value) {
    return fail(fmt::format("Config key '{}' not set for platform '{}'", key,
                            platform_key(kBuildPlatform)));
  }
  return std::move(*value);
}

std::vector<Command> commands() {
  return {Command{"get_config", Execution::Sync,
                  [](const AppHandle&, const CallArgs& args) -> Outcome {
                    auto key = QUARNEL_TRY(decode_arg<std::string>(args, "get_config", "key"));
                    return get_config(key);
                  }}};
}

}  // namespace quarnel::config
