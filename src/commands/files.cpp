#include "commands/files.hpp"

#include <fmt/core.h>

#include "platform/dirs.hpp"
#include "sync/cleanup.hpp"
#include "sync/install_record.hpp"
#include "sync/inventory.hpp"
#include "sync/records.hpp"

namespace quarnel::files {

Outcome read_client_files(const Result<std::filesystem::path>& install_dir) {
  if (!install_dir) return fail(install_dir.error());
  try {
    // The record's stats are vouched for whichever release it names: a
    // digest describes content, not a release.
    auto record = read_install_record(*install_dir);
    const StatCache* cache = record ? usable_cache(record->cache, *install_dir) : nullptr;
    return to_generic_json(take_inventory(*install_dir, {.cache = cache}).files);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

Outcome clean_client(const Result<std::filesystem::path>& install_dir, const Json& manifest) {
  if (!install_dir) return fail(install_dir.error());
  auto parsed = parse_manifest(manifest);
  if (!parsed) return fail(std::move(parsed.error()).wrapped("Invalid manifest: "));
  return Json(clean_orphaned_files(*install_dir, parsed->files));
}

std::vector<Command> commands() {
  return {
      Command{"clean_client", Execution::Task,
              [](const AppHandle&, const CallArgs& args) -> Outcome {
                auto manifest = QUARNEL_TRY(decode_arg<Json>(args, "clean_client", "manifest"));
                return clean_client(platform::client_install_dir(), manifest);
              }},
      Command{"read_client_files", Execution::Task,
              [](const AppHandle&, const CallArgs&) {
                return read_client_files(platform::client_install_dir());
              }},
  };
}

}  // namespace quarnel::files
