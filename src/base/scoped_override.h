// A program-wide setting given another value for as long as a guard lives; tests use it to
// shorten the program's fixed time limits.
#pragma once

#include <utility>

namespace base {

template <typename T>
class ScopedOverride {
 public:
  ScopedOverride(T& target, T value)
      : target_(target), saved_(std::exchange(target, std::move(value))) {}
  ~ScopedOverride() { target_ = std::move(saved_); }
  ScopedOverride(const ScopedOverride&) = delete;
  ScopedOverride& operator=(const ScopedOverride&) = delete;

 private:
  T& target_;
  T saved_;
};

}  // namespace base
