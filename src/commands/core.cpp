/*
 * Sizes the task pool and creates the shared HTTP client on first use.
 */
#include "commands/core.hpp"

namespace quarnel {

Core::Core() : tasks_(runtime::cores(), runtime::kMaxTaskThreads) {}

Result<http::Client*> Core::client() {
  // A returned error is kept as well: later calls get it again without a retry.
  std::call_once(client_once_, [this] { client_ = http::make_client(); });
  if (!client_) return fail(client_.error());
  return client_->get();
}

}  // namespace quarnel
