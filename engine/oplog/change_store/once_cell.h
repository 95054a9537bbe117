// A write-once slot that several threads may try to fill.
//
// Exactly one caller computes the value; callers that arrive while it is
// being computed wait for it. Once full the value never changes and readers
// get a pointer that stays valid for the cell's life. A computation that
// fails leaves the cell empty, so a later caller tries again.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace quib {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  // Moving is for building the owner before it is shared; it takes the
  // other cell's value, if any.
  OnceCell(OnceCell&& other) noexcept {
    std::lock_guard<std::mutex> lock(other.mu_);
    if (other.value_) {
      value_ = std::move(other.value_);
      other.value_.reset();
      other.full_.store(false, std::memory_order_relaxed);
      full_.store(true, std::memory_order_release);
    }
  }

  // The value, or null while the cell is empty.
  const T* get() const {
    return full_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  // The value, computing it with `init` (returning std::expected<T, E>) when
  // the cell is empty. An error of `init` is returned and the cell stays empty.
  template <class F>
  auto get_or_try_init(F&& init) const
      -> std::expected<const T*, typename std::invoke_result_t<F>::error_type> {
    if (const T* v = get()) return v;
    std::lock_guard<std::mutex> lock(mu_);
    if (!value_) {
      auto r = std::forward<F>(init)();
      if (!r) return std::unexpected(std::move(r.error()));
      value_.emplace(std::move(*r));
      full_.store(true, std::memory_order_release);
    }
    return &*value_;
  }

  // Fills an empty cell with `value`; a full cell keeps its value.
  void set(T value) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (value_) return;
    value_.emplace(std::move(value));
    full_.store(true, std::memory_order_release);
  }

 private:
  mutable std::mutex mu_;
  mutable std::optional<T> value_;
  mutable std::atomic<bool> full_{false};
};

}  // namespace quib
