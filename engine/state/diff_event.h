// The records the document state keeps for events: a batch of per-container
// diffs as one source produced it, and the event a run of batches becomes,
// with each container's path from its root.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/diff/diff.h"
#include "engine/version/version.h"

namespace quib {

enum class TriggerKind : std::uint8_t { Local = 0, Import = 1, Checkout = 2 };

struct RecordedDiffBatch {
  Frontiers new_version;
  std::vector<ContainerDiff> diffs;
  InternalString origin;
  TriggerKind trigger = TriggerKind::Local;
};

// Where a container sits in its parent: a map key (or a root's name), a
// position among a list's visible elements, or a tree node.
using PathIndex = std::variant<InternalString, std::uint64_t, TreeID>;
using ContainerPath = std::vector<std::pair<ContainerID, PathIndex>>;

struct ContainerEvent {
  ContainerID id;
  ContainerIdx idx;
  bool is_unknown = false;
  ContainerPath path;  // root first
  EventDiff diff;
};

struct DiffEvent {
  Frontiers from;
  Frontiers to;
  InternalString origin;
  TriggerKind trigger = TriggerKind::Local;
  std::vector<ContainerEvent> diffs;
};

}  // namespace quib
