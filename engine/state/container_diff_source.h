// ContainerDiffSource: the diff calculation as the state asks for it when it
// rebuilds containers of a snapshot from the history. The state sits below
// the diff calculator, so it reaches it only through this interface; the
// document's container history cache (engine/diff_calc/history_cache.h)
// answers it.
#pragma once

#include <functional>
#include <vector>

#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/diff/diff.h"
#include "engine/oplog/oplog.h"
#include "engine/shared_arena/shared_arena.h"
#include "engine/version/version.h"

namespace quib {

class ContainerDiffSource {
 public:
  virtual ~ContainerDiffSource() = default;

  // The diffs, from the empty version to `to` (whose version vector is
  // `to_vv`), of the containers `wanted` accepts, computed on a new diff
  // calculator. Errors: those of the diff calculation.
  // Requires: `to` is known to the op log, over the same change store.
  virtual QuibResult<std::vector<ContainerDiff>> diff_from_empty(OpLog& oplog, const SharedArena& arena,
                                                                 const VersionVector& to_vv, const Frontiers& to,
                                                                 const std::function<bool(ContainerIdx)>& wanted) = 0;
};

}  // namespace quib
