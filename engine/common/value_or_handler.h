// ValueOrHandler: a value as an event or a list delta carries it: a plain
// value, or a child container named by its id and its index in the
// document's arena (from which the document layer makes the container's
// handler).
#pragma once

#include <utility>
#include <variant>

#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/debug.h"
#include "engine/common/value.h"

namespace quib {

// A child container as an event names it: the document layer makes its
// attached handler from these two.
struct ContainerHandle {
  ContainerID id;
  ContainerIdx idx;
  friend bool operator==(const ContainerHandle&, const ContainerHandle&) = default;
};

class ValueOrHandler {
 public:
  ValueOrHandler(QuibValue v) : v_(std::move(v)) {}
  ValueOrHandler(ContainerHandle h) : v_(std::move(h)) {}
  const QuibValue* as_value() const { return std::get_if<QuibValue>(&v_); }
  const ContainerHandle* as_handler() const { return std::get_if<ContainerHandle>(&v_); }
  friend bool operator==(const ValueOrHandler&, const ValueOrHandler&) = default;

 private:
  std::variant<QuibValue, ContainerHandle> v_;
};

// Value(..) or Handler(<container id>)
void debug_fmt(DebugOut& out, const ValueOrHandler& v);

}  // namespace quib
