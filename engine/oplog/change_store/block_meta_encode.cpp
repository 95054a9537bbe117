/*
 * Turns a run of changes into the header and change_meta sections of a block, and turns those
 * bytes back into per-change tables. Encoding makes one pass over the changes, filling parallel
 * columns and registering dependency peers on the way, and joins the columns only afterwards. The
 * header decoder must read the columns in that same order, because each read hands the next one
 * its starting point. The last change's length and Lamport time are not stored: they follow from
 * the block's totals, which the caller passes in. The change_meta section decodes separately,
 * given the change count.
 */
#include "engine/oplog/change_store/block_meta_encode.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/columnar/strategy/rle.h"
#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"
#include "engine/common/leb128.h"
#include "engine/common/log.h"
#include "engine/oplog/change_store/block_codec_util.h"

namespace quib {

namespace {

// Used for values that decode but break the block's rules; failures inside a reader or column go
// through block_decode_error or column_decode_error instead.
QuibError header_error(std::string_view what) {
  return QuibError::DecodeError{fmt::format("Invalid change block header: {}", what)};
}

// Restates a column encoder's refusal as a QuibError, so that encode can return it unchanged.
QuibResult<void> push_dod(DeltaOfDeltaEncoder& enc, std::int64_t v) {
  if (auto r = enc.push(v); !r) {
    return std::unexpected(QuibError::Unknown{
        fmt::format("change block metadata does not fit the delta-of-delta column: {}", r.error().message())});
  }
  return {};
}

}  // namespace

// The decoder takes peer index 0 as the block's own peer, so `peers` must already hold that peer
// first. Dependency peers are added here, and the whole register is then written out: a peer
// registered after this call is missing from the header. A failed call may leave newly added peers
// in `peers`.
QuibResult<ChangeBlockMeta::Sections> ChangeBlockMeta::encode(std::span<const Change> changes,
                                                              IndexRegister<PeerID>& peers) {
  QUIB_ASSERT(!changes.empty());
  const PeerID self = changes.front().id.peer;

  std::vector<std::uint8_t> lengths;
  BoolRleEncoder self_flags;
  RleEncoder<std::uint64_t> dep_counts;
  RleEncoder<std::uint64_t> dep_peers;
  DeltaOfDeltaEncoder dep_counters;
  DeltaOfDeltaEncoder lamports;
  DeltaOfDeltaEncoder timestamps;
  RleEncoder<std::uint64_t> message_lengths;
  std::vector<std::uint8_t> messages;

  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    // The last change is left out of both columns; decode rebuilds its length and Lamport time
    // from the block's ranges.
    if (i + 1 < changes.size()) {
      write_varint_u64(lengths, static_cast<std::uint64_t>(change_len(c)));
      if (auto r = push_dod(lamports, static_cast<std::int64_t>(c.lamport)); !r) return std::unexpected(r.error());
    }
    // What the decoder refuses is not written.
    if (!timestamp_in_range(c.timestamp)) {
      return std::unexpected(QuibError::Unknown{
          fmt::format("a change timestamp {} is beyond the stored range", c.timestamp)});
    }
    if (auto r = push_dod(timestamps, c.timestamp); !r) return std::unexpected(r.error());
    std::string_view msg = commit_message_of(c);
    // The length counts bytes, and an empty message is stored as 0, which decodes to a null
    // message.
    message_lengths.push(msg.size());
    messages.insert(messages.end(), msg.begin(), msg.end());

    bool self_dep = false;
    std::uint64_t others = 0;
    std::optional<QuibError> failed;
    c.deps.for_each([&](ID dep) {
      if (dep.peer == self) {
        // Only a flag is kept for a dependency on the block's own peer. Decode rebuilds its
        // counter as the one just before the change's start, so a change starting at 104 gets a
        // self dependency at 103.
        self_dep = true;
        return;
      }
      dep_peers.push(peers.register_value(dep.peer));
      // The callback cannot return from encode, so the first error is held until the loop over the
      // dependencies ends.
      if (auto r = push_dod(dep_counters, dep.counter); !r && !failed) failed = r.error();
      ++others;
    });
    if (failed) return std::unexpected(*failed);
    self_flags.push(self_dep);
    dep_counts.push(others);
  }

  Sections out;
  // Written after the loop because the loop can still add peers.
  write_varint_u64(out.header, peers.size());
  for (PeerID p : peers.items()) {
    // Lowest byte first, in a fixed 8 bytes; decode relies on that width to bound the peer count.
    for (int b = 0; b < 8; ++b) out.header.push_back(static_cast<std::uint8_t>(p >> (8 * b)));
  }
  append_bytes(out.header, lengths);
  append_bytes(out.header, self_flags.finish());
  append_bytes(out.header, dep_counts.finish());
  append_bytes(out.header, dep_peers.finish());
  append_bytes(out.header, dep_counters.finish());
  append_bytes(out.header, lamports.finish());

  append_bytes(out.change_meta, timestamps.finish());
  append_bytes(out.change_meta, message_lengths.finish());
  append_bytes(out.change_meta, messages);
  return out;
}

QuibResult<BlockHeader> ChangeBlockMeta::decode(std::span<const std::uint8_t> bytes,
                                                              std::uint32_t n_changes, std::uint32_t counter_start,
                                                              std::uint32_t counter_len, std::uint32_t lamport_start,
                                                              std::uint32_t lamport_len) {
  // Also keeps the n - 1 computations below from wrapping.
  if (n_changes == 0) return std::unexpected(header_error("a block holds no change"));
  const std::uint64_t counter_end = std::uint64_t{counter_start} + counter_len;
  if (counter_end > static_cast<std::uint64_t>(kCounterMax))
    return std::unexpected(header_error("counter range overflows"));
  if (std::uint64_t{lamport_start} + lamport_len > kLamportMax)
    return std::unexpected(header_error("Lamport range overflows"));

  const std::size_t n = n_changes;
  ColumnCursor cursor(bytes);
  BlockHeader h;

  auto peer_count = cursor.read_varint();
  if (!peer_count) return std::unexpected(block_decode_error(peer_count.error()));
  if (*peer_count == 0) return std::unexpected(header_error("no peer"));
  // Dividing avoids an overflow that multiplying the count by 8 could cause: 20 remaining bytes
  // admit 2 peers. This check is also why the take_bytes(8) results below are used without a test.
  if (*peer_count > cursor.remaining() / 8) return std::unexpected(header_error("peer count exceeds the section"));
  h.peers.reserve(static_cast<std::size_t>(*peer_count));
  for (std::uint64_t i = 0; i < *peer_count; ++i) {
    auto b = cursor.take_bytes(8);
    PeerID p = 0;
    for (int k = 7; k >= 0; --k) p = (p << 8) | (*b)[static_cast<std::size_t>(k)];
    h.peers.push_back(p);
  }

  // Every length takes at least one byte.
  if (n - 1 > cursor.remaining()) return std::unexpected(header_error("change count exceeds the section"));
  std::vector<std::uint64_t> lengths;
  lengths.reserve(n);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    auto len = cursor.read_varint();
    if (!len) return std::unexpected(block_decode_error(len.error()));
    // sum never exceeds counter_len, so the subtraction cannot wrap, while adding an arbitrary
    // 64-bit length first could.
    if (*len > counter_len - sum) return std::unexpected(header_error("change lengths exceed the counter range"));
    sum += *len;
    lengths.push_back(*len);
  }
  // The remainder belongs to the last change: with counter_len 10 and stored lengths 4 and 3, it
  // gets 3.
  lengths.push_back(counter_len - sum);

  std::span<const std::uint8_t> rest = cursor.rest();
  auto flags = BoolRleDecoder(rest).decode_n(n);
  if (!flags) return std::unexpected(column_decode_error(flags.error()));
  rest = flags->rest;
  auto counts = RleDecoder<std::uint64_t>(rest).decode_n(n);
  if (!counts) return std::unexpected(column_decode_error(counts.error()));
  rest = counts->rest;

  // A dependency takes at least one bit of the counter column.
  const std::uint64_t max_deps = std::uint64_t{8} * bytes.size() + 1;
  std::uint64_t d = 0;
  for (std::uint64_t c : counts->values) {
    // Keeps d at or below max_deps, so the running total cannot wrap. It must come before
    // decode_n(d), since run-length counts can claim a huge total in a few bytes.
    if (c > max_deps - d) return std::unexpected(header_error("dependency count exceeds the section"));
    d += c;
  }
  auto dep_peers = RleDecoder<std::uint64_t>(rest).decode_n(static_cast<std::size_t>(d));
  if (!dep_peers) return std::unexpected(column_decode_error(dep_peers.error()));
  rest = dep_peers->rest;
  auto dep_counter_dec = DeltaOfDeltaDecoder::create(rest);
  if (!dep_counter_dec) return std::unexpected(column_decode_error(dep_counter_dec.error()));
  auto dep_counters = dep_counter_dec->decode_n_i64(static_cast<std::size_t>(d));
  if (!dep_counters) return std::unexpected(column_decode_error(dep_counters.error()));
  rest = dep_counters->rest;

  h.peer = h.peers.front();
  h.n_changes = n_changes;
  h.counter_start = static_cast<Counter>(counter_start);
  h.counters.reserve(n + 1);
  h.deps.reserve(n);
  std::int64_t c = counter_start;
  // Runs on across changes, as the dependency columns are flat; the counts add up to d, so it
  // stays within them.
  std::size_t dep_at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<ID> ids;
    if (flags->values[i]) {
      // The rebuilt counter would be -1.
      if (c == 0) return std::unexpected(header_error("a self dependency before counter 0"));
      ids.emplace_back(h.peer, static_cast<Counter>(c - 1));
    }
    for (std::uint64_t k = 0; k < counts->values[i]; ++k, ++dep_at) {
      std::uint64_t idx = dep_peers->values[dep_at];
      if (idx >= h.peers.size()) return std::unexpected(header_error("dependency peer index out of range"));
      // The block's own peer is only ever a self dependency.
      if (idx == 0) return std::unexpected(header_error("a dependency on the block's peer outside the self flag"));
      std::int64_t counter = dep_counters->values[dep_at];
      if (counter < 0 || counter > kCounterMax) return std::unexpected(header_error("dependency counter out of range"));
      ids.emplace_back(h.peers[static_cast<std::size_t>(idx)], static_cast<Counter>(counter));
    }
    h.deps.push_back(Frontiers::from_ids(std::move(ids)));
    h.counters.push_back(static_cast<Counter>(c));
    c += static_cast<std::int64_t>(lengths[i]);
  }
  // Closing entry, so change i covers counters[i] up to but not including counters[i + 1]. A block
  // starting at 100 with lengths 4, 3 and 3 yields 100, 104, 107, 110.
  h.counters.push_back(static_cast<Counter>(counter_end));

  auto lamport_dec = DeltaOfDeltaDecoder::create(rest);
  if (!lamport_dec) return std::unexpected(column_decode_error(lamport_dec.error()));
  auto lamports = lamport_dec->decode_n_u32(n - 1);
  if (!lamports) return std::unexpected(column_decode_error(lamports.error()));
  const std::uint64_t last_len = lengths.back();
  // Guards the subtraction that follows. With lamport_start 50, lamport_len 20 and a last change
  // of length 3, the last change starts at 67.
  if (last_len > lamport_len) return std::unexpected(header_error("Lamport range shorter than the last change"));
  // Every change starts inside the block's Lamport range, at or before the
  // last one: the block is written again from these times.
  const std::uint64_t last_lamport = std::uint64_t{lamport_start} + lamport_len - last_len;
  for (Lamport l : lamports->values)
    if (l < lamport_start || l > last_lamport)
      return std::unexpected(header_error("a Lamport time outside the block's range"));
  h.lamports.reserve(n + 1);
  h.lamports.insert(h.lamports.end(), lamports->values.begin(), lamports->values.end());
  // The derived start of the last change, then the end of the block's range, giving n + 1 entries
  // like counters.
  h.lamports.push_back(static_cast<Lamport>(last_lamport));
  h.lamports.push_back(static_cast<Lamport>(lamport_start + lamport_len));
  return h;
}

// `n` must be the header's change count, so that entry i of both results belongs to change i.
QuibResult<ChangeMetaColumns> ChangeBlockMeta::decode_change_meta(std::span<const std::uint8_t> bytes,
                                                                              std::uint32_t n) {
  ChangeMetaColumns out;
  auto ts_dec = DeltaOfDeltaDecoder::create(bytes);
  if (!ts_dec) return std::unexpected(column_decode_error(ts_dec.error()));
  // Every timestamp after the first takes at least one bit.
  if (n > std::uint64_t{8} * bytes.size() + 1) return std::unexpected(header_error("change count exceeds the metadata"));
  // Runs only after the size check, which limits how many values a damaged count can request: 10
  // bytes admit at most 81.
  auto ts = ts_dec->decode_n_i64(n);
  if (!ts) return std::unexpected(column_decode_error(ts.error()));
  for (std::int64_t t : ts->values) {
    if (!timestamp_in_range(t)) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  }
  auto lens = RleDecoder<std::uint64_t>(ts->rest).decode_n(n);
  if (!lens) return std::unexpected(column_decode_error(lens.error()));
  // Messages lie end to end without separators, so only the lengths divide them: 5, 0, 3 means
  // five bytes, no message, then three bytes.
  std::span<const std::uint8_t> msgs = lens->rest;
  out.timestamps = std::move(ts->values);
  out.messages.reserve(n);
  for (std::uint64_t len : lens->values) {
    if (len == 0) {
      out.messages.push_back(nullptr);
      continue;
    }
    if (len > msgs.size()) return std::unexpected(QuibError::DecodeDataCorruptionError{});
    auto text = msgs.first(static_cast<std::size_t>(len));
    if (!is_valid_utf8(text)) {
      log_event(LogLevel::kError, "quib_internal::oplog::change_store::block_encode", "Invalid UTF8 String");
      return std::unexpected(QuibError::DecodeDataCorruptionError{});
    }
    // The text is copied, so the message outlives `bytes`.
    out.messages.push_back(std::make_shared<const std::string>(reinterpret_cast<const char*>(text.data()), text.size()));
    msgs = msgs.subspan(static_cast<std::size_t>(len));
  }
  return out;
}

}  // namespace quib
