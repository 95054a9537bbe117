// Fast updates: the body of an export blob of mode FastUpdates.
//
// Body: zero or more frames back to back, each an unsigned LEB128 length (at
// most 10 bytes) and that many bytes of one encoded change block. There is
// no count and no terminator; an empty body is valid. A block holds
// consecutive changes of one peer; the writer emits blocks in key order
// (peer, then counter, ascending).
//
// Every delta file and every sync message is such a blob, written by
// encode_updates from the version vector the receiver already has.
//
// Locking: every call requires the document's op-log lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "engine/change/change.h"
#include "engine/common/error.h"
#include "engine/blob/blob_header.h"
#include "engine/blob/import_changes.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/oplog/change_store.h"
#include "engine/oplog/oplog.h"
#include "engine/version/version.h"

namespace quib {

// The change store behind an op log built over a ChangeStoreSource (as every
// document's is). Stops the process for an op log over another store.
ChangeStore& change_store_of(OpLog& oplog);

// Appends the frames of every change the op log holds beyond `from`, each
// cut to its ops after `from`. Errors: a stored block that does not decode.
QuibResult<void> encode_updates_body(OpLog& oplog, const VersionVector& from, std::vector<std::uint8_t>& out);

// A whole FastUpdates blob of the changes beyond `from`. With `from` equal
// to the op log's version vector the blob is the 22-byte header alone.
QuibResult<std::vector<std::uint8_t>> encode_updates(OpLog& oplog, const VersionVector& from);

// A whole FastUpdates blob of the changes inside `spans`, each cut to its
// span.
QuibResult<std::vector<std::uint8_t>> encode_updates_in_range(OpLog& oplog, std::span<const IdSpan> spans);

// The changes of `body` that the op log does not hold yet (known ones
// dropped, partly known ones cut to their unknown ops), sorted by Lamport
// time (stable: equal times keep decode order). Errors: a frame length that
// is cut off or longer than 10 bytes, a frame that runs past the end, a
// block that does not decode, a change that is not well formed
// (DecodeError / DecodeDataCorruptionError). Nothing is kept on error.
QuibResult<std::vector<Change>> decode_updates(OpLog& oplog, ByteView body);

// Adds the changes of a parsed blob (FastUpdates, or the op-log section of a
// FastSnapshot) to the op log: decodes them, files them with
// sort_changes_for_import, releases the pending changes their ops satisfy
// and files the waiting ones as pending.
// Errors:
//   modes 1 and 2                     ImportUnsupportedEncodingMode, nothing changed
//   mode 255 or another non-body mode DecodeError "Invalid encode mode", nothing changed
//   the body does not decode          the decoder's error, nothing changed
//   changes behind the shallow root   ImportUpdatesThatDependsOnOutdatedVersion,
//                                     after every other change was filed
//   the store refuses an insertion    that error; what was inserted stays
QuibResult<ImportStatus> import_blob_changes(OpLog& oplog, const ParsedHeader& parsed);

}  // namespace quib
