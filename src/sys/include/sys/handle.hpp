#pragma once
// One owner for every C resource: a file descriptor, a libcurl handle or
// list, a GLib or GObject reference. The release function is part of the
// type, so an owner cannot be released the wrong way, and moving it leaves
// the source empty.
#include <utility>

namespace quarnel {

template <class T, auto Release, T Empty = T{}>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T value) : value_(value) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : value_(std::exchange(other.value_, Empty)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.value_, Empty));
    return *this;
  }
  ~Handle() { reset(); }

  T get() const { return value_; }
  explicit operator bool() const { return value_ != Empty; }

  // Gives up ownership without releasing.
  T release() { return std::exchange(value_, Empty); }

  void reset(T value = Empty) {
    T old = std::exchange(value_, value);
    if (old != Empty) Release(old);
  }

 private:
  T value_ = Empty;
};

}  // namespace quarnel
