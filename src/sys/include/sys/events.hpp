#pragma once
// Native → page events. Each front end (the window, quarnelctl, tests) gives
// the application handle a sink; senders call `emit` and ignore its result.
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "sys/result.hpp"

namespace quarnel {

namespace runtime {
class ThreadPool;
}

inline constexpr std::string_view kDownloadProgress = "download-progress";
inline constexpr std::string_view kDownloadComplete = "download-complete";
inline constexpr std::string_view kUpdateStaged = "update-staged";

// Receives an event name and its payload already serialised to JSON. Called
// from any thread; the sink hands delivery to wherever the listeners live and
// must keep the order of events from one thread.
using EventSink = std::function<void(const std::string& event, const std::string& payload_json)>;

// Streams messages to one page-side receiver (the self-updater's progress).
// `message_json` is one serialised message; order per channel is kept.
using ChannelSink = std::function<void(std::int64_t channel, const std::string& message_json)>;

// What the native side passes to command handlers and services so they can
// reach the page.
struct AppHandle {
  EventSink sink;
  ChannelSink channel;
  // Requested when the application is closing; long work (a synchronisation)
  // ends early instead of outliving the window.
  std::stop_token stop = {};
  // Where command tasks run; owned by the front end that made the handle.
  runtime::ThreadPool* tasks = nullptr;
};

// Letters, digits, '-', '/', ':' and '_' only.
[[nodiscard]] Result<void> check_event_name(std::string_view name);

// Checks the name, serialises the payload once and hands it to the sink.
[[nodiscard]] Result<void> emit(const AppHandle& app, std::string_view name, const OrderedJson& payload);

}  // namespace quarnel
