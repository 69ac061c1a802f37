#include "commands/run_stop.hpp"

namespace quarnel::download {

RunStop::Scope::Scope(RunStop& owner, const std::stop_token& outer) : owner_(owner) {
  {
    std::lock_guard lock(owner_.mutex_);
    owner_.current_ = &source_;
  }
  follow_.emplace(outer, [source = source_]() mutable { source.request_stop(); });
}

RunStop::Scope::~Scope() {
  follow_.reset();
  std::lock_guard lock(owner_.mutex_);
  if (owner_.current_ == &source_) owner_.current_ = nullptr;
}

bool RunStop::pause() {
  std::lock_guard lock(mutex_);
  if (current_ == nullptr) return false;
  current_->request_stop();
  return true;
}

}  // namespace quarnel::download
