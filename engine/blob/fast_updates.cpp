/*
 * Turns op-log history into export blobs and brings the changes of a received blob back into an op
 * log. Writing goes through the change store behind the op log, which appends its encoded blocks
 * to a body that encode_with_header wraps. Reading goes from frames or a snapshot's first section
 * to decoded changes, ordered by Lamport time, which import_blob_changes hands to
 * sort_changes_for_import before it settles pending ones. Bounds, container kinds and
 * well-formedness are checked before the first insertion, so a blob refused by those checks adds
 * no change to the op log.
 */
#include "engine/blob/fast_updates.h"

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <utility>

#include "engine/common/assert.h"
#include "engine/oplog/change_store_source.h"
#include "engine/oplog/change_store/block_encode.h"
#include "engine/oplog/version_ops.h"
#include "engine/state/container_state.h"

namespace quib {
namespace {

// Reads the LEB128 length of the next frame at `pos`.
QuibResult<std::uint64_t> read_frame_length(ByteView body, std::size_t& pos) {
  // Each byte gives its low 7 bits, lowest group first, and a set high bit means another byte
  // follows: AC 02 gives 44 + (2 << 7) = 300. On return `pos` stands on the first byte of the
  // frame.
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= body.size()) return std::unexpected(QuibError::DecodeError{"Invalid updates: frame length is cut off"});
    const std::uint8_t b = body[pos++];
    // Nine bytes fill 63 bits, so the tenth has room for one more; a larger value would lose bits
    // in the shift.
    if (i == 9 && b > 1) return std::unexpected(QuibError::DecodeError{"Invalid updates: frame length overflows"});
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(QuibError::DecodeError{"Invalid updates: frame length is longer than 10 bytes"});
}

// sort_changes_for_import silently drops a malformed change; failing here instead refuses the
// whole blob as corrupt.
QuibResult<void> check_well_formed(const std::vector<Change>& changes) {
  for (const Change& c : changes)
    if (!is_well_formed_change(c)) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  return {};
}

// A change has a higher Lamport time than its dependencies, so this order lets the single pass of
// sort_changes_for_import meet dependencies first instead of setting their dependents aside as
// waiting.
void sort_by_lamport(std::vector<Change>& changes) {
  std::stable_sort(changes.begin(), changes.end(),
                   [](const Change& a, const Change& b) { return a.lamport < b.lamport; });
}

// The op-log section of a snapshot body: its first length and bytes.
QuibResult<ByteView> snapshot_oplog_section(ByteView body) {
  if (body.size() < 4) return std::unexpected(QuibError::DecodeError{"Invalid snapshot: body is too short"});
  // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
  // fit a signed int. Bytes 05 01 00 00 give 5 + 256 = 261, so the body must have at least 265
  // bytes.
  const std::uint64_t len = static_cast<std::uint64_t>(body[0]) | static_cast<std::uint64_t>(body[1]) << 8 |
                            static_cast<std::uint64_t>(body[2]) << 16 | static_cast<std::uint64_t>(body[3]) << 24;
  if (len > body.size() - 4) return std::unexpected(QuibError::DecodeError{"Invalid snapshot: op log section is cut off"});
  return body.subspan(4, static_cast<std::size_t>(len));
}

QuibError state_not_built(ContainerType kind) {
  return QuibError::NotImplemented{fmt::format("{} state is not supported yet", kind)};
}

// Refuses a block with ops on containers whose kind the state does not take,
// from its container list alone: before any of its containers is registered
// with the document.
QuibResult<void> check_block_kinds(ByteView block) {
  // The container list can't be read alone: its ids are resolved through the header's peers and
  // the decoded keys, hence this order of steps.
  auto view = parse_encoded_block(block);
  if (!view) return std::unexpected(view.error());
  auto header = decode_block_header(block);
  if (!header) return std::unexpected(header.error());
  auto keys = decode_keys(view->keys);
  if (!keys) return std::unexpected(keys.error());
  auto cids = decode_cids(view->cids, header->peers, *keys);
  if (!cids) return std::unexpected(cids.error());
  for (const ContainerID& id : *cids)
    if (!state_takes_ops_of(id.container_type())) return std::unexpected(state_not_built(id.container_type()));
  return {};
}

}  // namespace

ChangeStore& change_store_of(OpLog& oplog) {
  auto* source = dynamic_cast<ChangeStoreSource*>(&oplog.store());
  QUIB_ASSERT_MSG(source != nullptr, "the op log is not kept in a change store");
  return source->change_store();
}

QuibResult<void> encode_updates_body(OpLog& oplog, const VersionVector& from, std::vector<std::uint8_t>& out) {
  return change_store_of(oplog).export_changes_between(from, oplog.dag().shallow_root_vv(), oplog.vv(), out);
}

QuibResult<std::vector<std::uint8_t>> encode_updates(OpLog& oplog, const VersionVector& from) {
  return encode_with_header(EncodeMode::FastUpdates,
                            [&](std::vector<std::uint8_t>& out) { return encode_updates_body(oplog, from, out); });
}

QuibResult<std::vector<std::uint8_t>> encode_updates_in_range(OpLog& oplog, std::span<const IdSpan> spans) {
  return encode_with_header(EncodeMode::FastUpdates, [&](std::vector<std::uint8_t>& out) {
    return change_store_of(oplog).export_spans(spans, out);
  });
}

QuibResult<std::vector<Change>> decode_updates(OpLog& oplog, ByteView body) {
  const SharedArena& arena = change_store_of(oplog).arena();
  std::vector<Change> changes;
  std::vector<ByteView> blocks;
  std::size_t pos = 0;
  // Two passes: every frame is measured and its kinds checked before the first block is decoded
  // against the arena. In a single pass, a refused third frame would come after the containers of
  // the first two were registered.
  while (pos < body.size()) {
    auto len = read_frame_length(body, pos);
    if (!len) return std::unexpected(len.error());
    // Compared with the bytes left, not as `pos + *len`, which could wrap for a length near 2^64
    // and pass the test.
    if (*len > body.size() - pos)
      return std::unexpected(QuibError::DecodeError{"Invalid updates: frame runs past the end"});
    ByteView block = body.subspan(pos, static_cast<std::size_t>(*len));
    pos += static_cast<std::size_t>(*len);
    if (auto ok = check_block_kinds(block); !ok) return std::unexpected(ok.error());
    blocks.push_back(block);
  }
  for (ByteView block : blocks) {
    // Nothing is inserted during this loop, so each block is cut against the same version vector.
    // If the op log holds a peer's counters 0 to 4, a change covering 3 to 7 comes back as 5 to 7.
    auto decoded = decode_block_changes_since(block, arena, oplog.vv());
    if (!decoded) return std::unexpected(decoded.error());
    if (auto ok = check_well_formed(*decoded); !ok) return std::unexpected(ok.error());
    std::move(decoded->begin(), decoded->end(), std::back_inserter(changes));
  }
  sort_by_lamport(changes);
  return changes;
}

QuibResult<ImportStatus> import_blob_changes(OpLog& oplog, const ParsedHeader& parsed) {
  std::vector<Change> changes;
  switch (parsed.mode) {
    case EncodeMode::OutdatedUpdates:
    case EncodeMode::OutdatedSnapshot:
      return std::unexpected(QuibError::ImportUnsupportedEncodingMode{});
    case EncodeMode::FastSnapshot: {
      auto section = snapshot_oplog_section(parsed.body);
      if (!section) return std::unexpected(section.error());
      auto decoded = decode_store_changes(SharedBytes::copy_of(*section), change_store_of(oplog).arena(), oplog.vv());
      if (!decoded) return std::unexpected(decoded.error());
      if (auto ok = check_well_formed(*decoded); !ok) return std::unexpected(ok.error());
      changes = std::move(*decoded);
      sort_by_lamport(changes);
      break;
    }
    case EncodeMode::FastUpdates: {
      auto decoded = decode_updates(oplog, parsed.body);
      if (!decoded) return std::unexpected(decoded.error());
      changes = std::move(*decoded);
      break;
    }
    case EncodeMode::Unset:
      return std::unexpected(QuibError::DecodeError{"Invalid encode mode"});
  }

  // Either the op log and the state both take a change, or neither does.
  for (const Change& c : changes)
    for (const Op& op : c.ops)
      if (!state_takes_ops_of(op.container.kind())) return std::unexpected(state_not_built(op.container.kind()));

  // The op log gains its first changes here; the error returns above leave its history as it was,
  // while a later error keeps what was already inserted.
  auto sorted = sort_changes_for_import(std::move(changes), oplog);
  if (!sorted) return std::unexpected(sorted.error());
  ImportStatus status{std::move(sorted->applied_spans), std::nullopt};

  std::vector<std::tuple<PeerID, Counter, Counter>> waiting_ranges;
  waiting_ranges.reserve(sorted->waiting.size());
  // Noted now because the waiting changes are moved away below. Each range is half-open, from the
  // first counter to one past the last.
  for (const Change& c : sorted->waiting) waiting_ranges.emplace_back(c.id.peer, c.id.counter, change_end(c));

  // Both calls widen `status.success`, so changes released from the pending store are reported
  // along with those inserted directly.
  if (auto r = oplog.apply_pending_changes(std::move(sorted->tail_ids), &status.success); !r)
    return std::unexpected(r.error());
  // Filing re-tests each waiting change: one whose dependencies were released
  // just above is inserted (with what it releases) instead of waiting.
  if (auto r = oplog.push_pending_changes(std::move(sorted->waiting), &status.success); !r)
    return std::unexpected(r.error());

  // Only what still waits is reported: for a range 10 to 15, an end of 15 in the version vector
  // means the change got in after all, while 12 reports the whole range. `pending` stays empty
  // when nothing waits.
  for (auto [peer, start, end] : waiting_ranges) {
    if (end_of(oplog.vv(), peer) >= end) continue;
    if (!status.pending) status.pending.emplace();
    widen_applied_span(*status.pending, peer, start, end);
  }
  // Tested last so that the blob's other changes are already filed; the caller then gets this
  // error in place of the status, though the op log may have grown.
  if (!sorted->behind_shallow_root.empty())
    return std::unexpected(QuibError::ImportUpdatesThatDependsOnOutdatedVersion{});
  return status;
}

}  // namespace quib
