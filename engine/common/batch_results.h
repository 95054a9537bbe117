#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <utility>
#include <vector>

namespace quib {

// The outcome of each read of a batch: true, false or an error. Errors are
// rare, so they are kept apart and the others take a byte each; a batch of
// ten thousand reads costs ten kilobytes, not the size of an error apiece.
// Distinct reads may be set from distinct threads with `set`; `fail` is
// called by one thread at a time.
template <typename Error>
class BatchResults {
 public:
  explicit BatchResults(std::size_t count, bool initial = false) : values_(count, initial ? kTrue : kFalse) {}

  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

  void set(std::size_t i, bool value) { values_[i] = value ? kTrue : kFalse; }
  void fail(std::size_t i, Error error) {
    values_[i] = kFailed;
    errors_.insert_or_assign(i, std::move(error));
  }
  void assign(std::size_t i, std::expected<bool, Error> result) {
    if (result) set(i, *result);
    else fail(i, std::move(result.error()));
  }

  bool failed(std::size_t i) const { return values_[i] == kFailed; }
  // Read i as a result of its own; an error is copied out.
  std::expected<bool, Error> operator[](std::size_t i) const {
    if (values_[i] != kFailed) return values_[i] == kTrue;
    return std::unexpected(errors_.at(i));
  }

 private:
  enum : std::uint8_t { kFalse, kTrue, kFailed };
  std::vector<std::uint8_t> values_;
  std::map<std::size_t, Error> errors_;
};

}  // namespace quib
