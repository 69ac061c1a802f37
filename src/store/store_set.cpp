/*
 * Runs the page's store operations on values held in memory and writes them to disk later. An
 * operation locks the set, finds or opens the entry for its path, then reads or changes it. A
 * change raises the entry's generation and schedules a save that carries that number; the save
 * writes only if the number still matches. Explicit saves, reloads and save_all raise it too,
 * which retires the pending timers. One mutex covers the map, the entries and the file writes.
 */
#include "store/store_set.hpp"

#include <fmt/core.h>

#include "store/store_file.hpp"

namespace quarnel::store {

namespace {

using Entry = StoreSet::Entry;

// Arguments that are not an object are reported like a missing key.
Result<std::string> string_arg(const Json& args, std::string_view operation, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) {
    return fail(fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}",
                            key, operation, operation, key));
  }
  if (!it->is_string()) {
    return fail(fmt::format("invalid args `{}` for command `{}`: invalid type: {}, expected a string",
                            key, operation, describe_json_value(*it)));
  }
  return it->get<std::string>();
}

void log_failure(const StoreSet& stores, const std::string& path, const std::string& error) {
  if (stores.log) stores.log(fmt::format("failed to save store {} with error {}", path, error));
}

Result<void> write_entry(const StoreSet& stores, const Entry& entry) {
  if (stores.dir.empty()) return fail("the application data directory is unknown");
  return write_store_file(entry.file, entry.values);
}

// Finds or opens the store; the caller holds the lock.
Result<Entry*> open_locked(StoreSet& stores, const std::string& path) {
  // Map nodes do not move, so the returned pointer stays valid when other stores are opened.
  if (auto it = stores.open.find(path); it != stores.open.end()) return &it->second;
  auto file = QUARNEL_TRY(resolve_store_path(stores.dir, path));
  Entry entry;
  entry.file = file;
  // With no data directory the store still works in memory, starting empty; only writing fails.
  if (!stores.dir.empty()) entry.values = read_store_file(file);
  return &stores.open.emplace(path, std::move(entry)).first->second;
}

// Changes at 0 ms and 60 ms give generations 1 and 2. The job due at 100 ms carries 1, finds 2 and
// returns; the one due at 160 ms writes both changes.
void schedule_save(const std::shared_ptr<StoreSet>& stores, const std::string& path, Entry& entry) {
  std::uint64_t generation = ++entry.generation;
  if (!stores->schedule) return;
  // A weak reference keeps a pending timer from prolonging the set's life.
  std::weak_ptr<StoreSet> weak = stores;
  stores->schedule(kSaveDelay, [weak, path, generation] {
    auto set = weak.lock();
    if (!set) return;
    // The scheduler must not run the job inside the schedule call: the caller already holds this
    // mutex, which is not recursive.
    std::lock_guard lock(set->mutex);
    auto it = set->open.find(path);
    if (it == set->open.end() || it->second.generation != generation) return;
    if (auto written = write_entry(*set, it->second); !written) {
      log_failure(*set, path, written.error().text);
    }
  });
}

}  // namespace

Outcome store_operation(const std::shared_ptr<StoreSet>& stores, std::string_view operation,
                        const Json& args) {
  auto path = QUARNEL_TRY(string_arg(args, operation, "path"));
  std::lock_guard lock(stores->mutex);

  if (operation == "get_store") {
    // Answers without opening: the path when the store is open, else null.
    return stores->open.contains(path) ? Json(path) : Json(nullptr);
  }
  auto opened = QUARNEL_TRY(open_locked(*stores, path));
  Entry& entry = *opened;
  Json& values = entry.values;

  if (operation == "load") return Json(nullptr);
  if (operation == "get" || operation == "has" || operation == "delete") {
    auto key = QUARNEL_TRY(string_arg(args, operation, "key"));
    auto it = values.find(key);
    if (operation == "get") return it == values.end() ? Json(nullptr) : *it;
    if (operation == "has") return Json(it != values.end());
    bool existed = it != values.end();
    // Deleting an absent key changes nothing, so no save is scheduled.
    if (existed) {
      values.erase(it);
      schedule_save(stores, path, entry);
    }
    return Json(existed);
  }
  if (operation == "set") {
    auto key = QUARNEL_TRY(string_arg(args, operation, "key"));
    // `args` is known to be an object here, since string_arg has found keys in it. A missing value
    // is stored as null.
    auto value = args.find("value");
    values[key] = value == args.end() ? Json(nullptr) : *value;
    schedule_save(stores, path, entry);
    return Json(nullptr);
  }
  if (operation == "clear" || operation == "reset") {
    // The page opens its stores with no default values, so a reset empties too.
    values = Json::object();
    schedule_save(stores, path, entry);
    return Json(nullptr);
  }
  if (operation == "keys" || operation == "values" || operation == "entries") {
    Json list = Json::array();
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (operation == "keys") list.push_back(it.key());
      else if (operation == "values") list.push_back(it.value());
      else list.push_back(Json::array({it.key(), it.value()}));
    }
    return list;
  }
  if (operation == "length") return Json(values.size());
  if (operation == "save") {
    // The write below covers the whole store, so a pending timer has nothing left to do.
    ++entry.generation;
    QUARNEL_TRY(write_entry(*stores, entry));
    return Json(nullptr);
  }
  if (operation == "reload") {
    // Unsaved changes are replaced by the file's content, and the new generation stops their
    // timer.
    if (!stores->dir.empty()) values = read_store_file(entry.file);
    ++entry.generation;
    return Json(nullptr);
  }
  return fail(fmt::format("store.{} is not supported", operation));
}

void save_all(StoreSet& stores) {
  std::lock_guard lock(stores.mutex);
  for (auto& [path, entry] : stores.open) {
    ++entry.generation;
    // A failure is logged and the loop goes on, so one bad store does not keep the others from
    // being written.
    if (auto written = write_entry(stores, entry); !written) {
      log_failure(stores, path, written.error().text);
    }
  }
}

Service service(std::shared_ptr<StoreSet> stores) {
  // The handler's copy of the pointer keeps the set alive as long as the service.
  return Service{"store", [stores](const AppHandle&, std::string_view operation, const Json& args,
                                   Responder respond) {
                   respond(to_answer(store_operation(stores, operation, args)));
                 }};
}

}  // namespace quarnel::store
