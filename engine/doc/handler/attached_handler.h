// AttachedHandler: what every handler of a container in a document holds.
#pragma once

#include <memory>

#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/value.h"

namespace quib {

struct DocInner;

// The attached form: the container's id, a counted reference to its
// document and the index the document's arena gave the id.
struct AttachedHandler {
  ContainerID id;
  std::shared_ptr<DocInner> doc;
  ContainerIdx container_idx;

  // The container's whole value (its kind's empty value when it has no
  // state yet).
  QuibValue get_value() const;
};

}  // namespace quib
