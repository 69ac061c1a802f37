#include "commands/files.hpp"

#include <fmt/core.h>

#include "platform/dirs.hpp"
#include "sync/cleanup.hpp"
#include "sync/inventory.hpp"
#include "sync/records.hpp"

namespace quarnel::files {

Outcome read_client_files(const Result<std::filesystem::path>& install_dir) {
  if (!install_dir) return fail(install_dir.error());
  try {
    return to_generic_json(read_local_files(*install_dir));
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Outcome clean_client(const Result<std::filesystem::path>& install_dir, const Json& manifest) {
  if (!install_dir) return fail(install_dir.error());
  auto parsed = parse_manifest(manifest);
  if (!parsed) return fail(fmt::format("Invalid manifest: {}", parsed.error()));
  return Json(clean_orphaned_files(*install_dir, parsed->files));
}

std::vector<Command> commands() {
  return {
      Command{"clean_client", Execution::Task,
              [](const AppHandle&, const CallArgs& args) -> Outcome {
                auto manifest = decode_arg<Json>(args, "clean_client", "manifest");
                if (!manifest) return fail(manifest.error());
                return clean_client(platform::client_install_dir(), *manifest);
              }},
      Command{"read_client_files", Execution::Task,
              [](const AppHandle&, const CallArgs&) {
                return read_client_files(platform::client_install_dir());
              }},
  };
}

}  // namespace quarnel::files
