// Where a shallow history starts.
//
// A shallow snapshot keeps the history from one op on (its root) and carries
// the container states at that root instead of the ops before it. The root
// is chosen from the version a caller asks for: the common ancestor of that
// version and the latest one, narrowed to a single op, moved further back
// until every kept change descends from it (a concurrent change that
// depends on left-out history could not be loaded), and moved one op on when
// it would split a rich-text style (a style start and its end travel
// together).
//
// Locking: every call requires the document's op-log lock held.
#pragma once

#include "engine/common/error.h"
#include "engine/oplog/oplog.h"
#include "engine/version/version.h"

namespace quib {

// The root of a shallow history that reaches back to `frontiers`: one op
// id, or none when the op log or the asked-for version is empty.
// Requires: `frontiers` is a version the op log holds (not before its
// shallow root). Errors: a stored block that does not decode.
QuibResult<Frontiers> calc_shallow_doc_start(OpLog& oplog, const Frontiers& frontiers);

// The version vector below which a history rooted at `start` is cut: the
// version of `start` with each id's own op left in, so that the ops at
// `start` belong to the kept history.
// Requires: every id of `start` is in the op log.
VersionVector shallow_start_vv(OpLog& oplog, const Frontiers& start);

}  // namespace quib
