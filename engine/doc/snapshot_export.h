// The snapshot exports that show the state at a version other than the one
// the document shows: a full snapshot of a detached or shallow document,
// shallow snapshots, state-only snapshots and snapshots at a version.
//
// Each moves the document state to the versions it encodes and back. After
// every outcome the document shows the version it showed before, is
// detached exactly when it was, and holds the pending events it held.
//
// Locking: every call requires the caller to hold the document's
// transaction slot with no transaction open (as export_blob does after its
// commit); each takes the op-log and state locks itself and releases them
// around every checkout.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/common/error.h"
#include "engine/doc/quib.h"
#include "engine/version/version.h"

namespace quib {

// The blob of an export, or why it was not written.
using ExportResult = std::expected<std::vector<std::uint8_t>, QuibEncodeError>;

// A FastSnapshot blob of the document's latest version; for a shallow
// document, a shallow snapshot at its own root. Errors: Engine for a stored
// block or state that does not decode.
ExportResult export_snapshot(QuibDoc& doc);

// A FastSnapshot blob whose history starts at the root chosen for
// `frontiers` (calc_shallow_doc_start); the state at the root travels as the
// third section, the latest state as the second only when more than
// kShallowStateOpThreshold ops follow the root.
// Requires: `frontiers` is a version the op log holds (check first).
// Errors: UnknownContainer for a container of an unknown kind alive at the
// root; Engine for a stored block or state that does not decode.
ExportResult export_shallow_snapshot(QuibDoc& doc, const Frontiers& frontiers);

// A FastSnapshot blob that holds exactly the state at `frontiers`: the state
// at the root chosen for it, and the ops from the root up to `frontiers`
// that the importer replays; no state section. Requires and errors as
// export_shallow_snapshot (containers of unknown kind are left out).
ExportResult export_state_only(QuibDoc& doc, const Frontiers& frontiers);

// A FastSnapshot blob of the document as it was at `version`: the history
// up to it (from the shallow root, whose state then travels too, for a
// shallow document) and the state at it. Requires and errors as
// export_shallow_snapshot.
ExportResult export_snapshot_at(QuibDoc& doc, const Frontiers& version);

// More ops than this after the root of a shallow snapshot make the exporter
// write the latest state; fewer are replayed by the importer.
inline constexpr std::uint64_t kShallowStateOpThreshold = 256;

}  // namespace quib
