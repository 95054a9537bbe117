// Fast snapshots: the body of an export blob of mode FastSnapshot.
//
// Body: three sections, each an unsigned 32-bit little-endian length and its
// bytes, nothing after the third:
//   1. the op log's change-store image (blocks, "vv", "fr"; "sv", "sf" for a
//      shallow history);
//   2. the state's container-store image, or the single byte "E" for "no
//      state" (any other content, an empty one included, is an image);
//   3. the image of the state at the shallow root with its "fr" entry, empty
//      for a complete history.
// The base snapshot of a project is a fast snapshot of a full document.
//
// Locking: encode_fast_snapshot and decode_snapshot require the document's
// op-log and state locks held (op log first); they take none themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/common/error.h"
#include "engine/common/internal_string.h"
#include "engine/blob/blob_header.h"
#include "engine/blob/import_changes.h"
#include "engine/diff_calc/history_cache.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/oplog.h"
#include "engine/state/app_state.h"

namespace quib {

struct FastSnapshotBody {
  SharedBytes oplog_bytes;
  std::optional<SharedBytes> state_bytes;  // none: the "E" section
  SharedBytes shallow_root_state_bytes;    // empty for a complete history
};

// Appends the three sections. Errors: a section of 2^32 bytes or more
// (Unknown), nothing appended.
QuibResult<void> encode_snapshot_sections(const FastSnapshotBody& body, std::vector<std::uint8_t>& out);

// Splits a body into its sections, as slices of `body`. Errors: a body that
// ends inside a length or inside the bytes a length announces, or that has
// bytes after the third section (DecodeError).
QuibResult<FastSnapshotBody> parse_snapshot_sections(SharedBytes body);

// The op log's change-store image (the first section). Its bytes depend
// only on the history held, not on the order in which it arrived. Errors: a
// stored block that does not decode.
QuibResult<SharedBytes> encode_oplog_image(OpLog& oplog);

// The body of the document's latest version: the op log's image and the
// state's image after every alive container is present and flushed.
// Requires: the state shows the op log's latest version (a detached document
// is checked out to it first), is not in a transaction and has no
// shallow-root store. Errors: a stored block or container that does not
// decode.
QuibResult<FastSnapshotBody> encode_fast_snapshot(OpLog& oplog, AppState& state);

// A whole FastSnapshot blob of encode_fast_snapshot's body.
QuibResult<std::vector<std::uint8_t>> encode_snapshot_blob(OpLog& oplog, AppState& state);

// Loads a snapshot body into an empty document and returns, as `success`,
// every peer of the loaded op log with the range from 0 to its counter.
// `history` is the op log's history cache; `origin` is attached to the
// state's recorded diffs.
// Errors:
//   mode 2                       ImportUnsupportedEncodingMode
//   a mode other than 3          DecodeError "Invalid encode mode"
//   otherwise those of parse_snapshot_sections and decode_snapshot
// `changes_unread` is decode_snapshot's.
QuibResult<ImportStatus> decode_fast_snapshot(OpLog& oplog, AppState& state, ContainerHistoryCache& history,
                                              EncodeMode mode, ByteView body, InternalString origin,
                                              bool changes_unread = false);
// The same over shared bytes, which the loaded document then shares instead
// of a copy.
QuibResult<ImportStatus> decode_fast_snapshot(OpLog& oplog, AppState& state, ContainerHistoryCache& history,
                                              EncodeMode mode, SharedBytes body, InternalString origin,
                                              bool changes_unread = false);

// The loading step. With a state image, the image becomes the state at the
// op log's latest version. With the "E" section the state is rebuilt by
// replaying the whole history onto the empty state. A shallow history (an
// op-log image with a start version) keeps the third section as the states
// at its root, shared with the history cache; the state image then holds
// the containers that differ at the latest version, and without one the ops
// from the root on are replayed (trigger Checkout, origin "checkout").
// Requires: the op log holds no change and the arena has stored no text or
// value (else the process stops).
// Errors:
//   the state is in a transaction or holds data   check_can_import_snapshot's
//   a shallow history without a root state, a root state without "fr" or
//   not at the history's start                    DecodeError
//   a damaged image                               its loader's error
// With `changes_unread` and a state image, the op log reads only its
// versions (QuibDag::load_from_change_store), for a document whose history
// is never read.
// A failed load leaves the document partly filled; callers discard it.
QuibResult<void> decode_snapshot(const FastSnapshotBody& body, OpLog& oplog, AppState& state,
                                 ContainerHistoryCache& history, InternalString origin, bool changes_unread = false);

}  // namespace quib
