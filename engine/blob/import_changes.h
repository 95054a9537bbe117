// Filing decoded changes into an op log: the first pass of every import.
//
// A blob's change blocks decode into a list of changes (see fast_updates.h).
// sort_changes_for_import walks that list once, in order, against the op
// log: it drops what the op log already knows, sets aside what cannot be
// applied yet, and inserts every change whose dependencies are present with
// the Lamport time those dependencies give in this document. The caller
// (import_blob_changes) then releases the op log's pending changes that the
// new ops satisfy and files the waiting ones as pending.
//
// Locking: every call requires the document's op-log lock held; none takes
// a lock of its own.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/oplog/oplog.h"
#include "engine/oplog/pending_changes.h"
#include "engine/version/import_status.h"

namespace quib {

struct SortedImport {
  // The last op id of every change that was neither known nor behind the
  // shallow root, in input order (waiting changes included).
  std::vector<ID> tail_ids;
  // Changes with a dependency (or an earlier op of their own peer) that the
  // op log lacks, unchanged, in input order.
  std::vector<Change> waiting;
  // Changes whose dependencies lie in history the shallow root cut away.
  std::vector<Change> behind_shallow_root;
  // Per peer, the range this call inserted.
  VersionRange applied_spans;
};

// Whether a decoded change can be filed at all: its counter and those of
// its dependencies are not negative, its ops run without gaps from its
// counter, every op covers 1 to 2^31 - 1 atoms, and its end fits a counter. The decoders reject changes that are not as corrupt data.
bool is_well_formed_change(const Change& change);

// Files `changes` (taken over) into `oplog` in input order. Every change
// ends up dropped (fully known), in one of the lists, or in the op log.
// Changes that are not well formed are dropped.
// Errors: the store refused an insertion (a stored block it must extend does
// not decode); DecodeDataCorruptionError for a change whose deps do not
// follow its own peer's earlier ops (OpLog::follows_own_history). The
// changes inserted before stay in the op log.
QuibResult<SortedImport> sort_changes_for_import(std::vector<Change> changes, OpLog& oplog);

}  // namespace quib
