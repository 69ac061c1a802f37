#pragma once
// The key-value stores the page opens by path. Every opening in a run gives
// the same store; the file is read once, on first opening. Each change
// restarts a 100 ms timer and the whole store is written when it fires; at
// exit every opened store is written once more.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "commands/bridge.hpp"
#include "sys/result.hpp"

namespace quarnel::store {

inline constexpr std::chrono::milliseconds kSaveDelay{100};

// Runs `job` once, `delay` from now. The shell runs it on its main thread;
// tests run it by hand.
using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;

struct StoreSet {
  // Where relative store paths resolve; empty when the data directory is
  // unknown (no home directory), in which case saving fails with a text.
  std::filesystem::path dir;
  Scheduler schedule;
  // Receives "failed to save store {} with error {}".
  std::function<void(const std::string&)> log;

  struct Entry {
    std::filesystem::path file;
    Json values = Json::object();
    std::uint64_t generation = 0;  // bumped on every change; a stale timer does nothing
  };
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> open;
};

// One store operation as the page names it ("load", "get", "set", ...), with
// the arguments of the transport: `path`, and `key` / `value` where needed.
[[nodiscard]] Outcome store_operation(const std::shared_ptr<StoreSet>& stores, std::string_view operation,
                        const Json& args);

// Writes every opened store now; pending delayed saves are dropped.
void save_all(StoreSet& stores);

// The key-value store service, registered as "store".
Service service(std::shared_ptr<StoreSet> stores);

}  // namespace quarnel::store
