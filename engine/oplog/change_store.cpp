/*
 * Keeps an op log's changes as blocks in a map ordered by peer and counter, in front of a
 * key-value store that holds their encoded form. Inserts extend a peer's last block or open a new
 * one, flush encodes the unwritten blocks and then records the version, and lookups load and parse
 * stored blocks on demand. Decoding an image checks it in a fresh key-value store before swapping
 * that in; exports copy windows of changes into a temporary store and encode that. The mutable
 * state sits in one shared struct: public methods take its mutex, and the struct's own helpers
 * expect it to be held.
 */
#include "engine/oplog/change_store.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "engine/common/assert.h"
#include "engine/common/leb128.h"
#include "engine/kv_store/kv_store.h"
#include "engine/kv_store/mem_store.h"
#include "engine/oplog/change_store/block_codec_util.h"
#include "engine/oplog/change_store/block_encode.h"

namespace quib {

namespace {

using BlockPtr = std::shared_ptr<ChangeBlock>;
using BlockMap = std::map<ID, BlockPtr>;

// Two bytes each, so the length test in is_block_key tells them from the 12-byte block keys in the
// same store. A successful flush writes the first two; the start version and start frontiers are
// written by export_from alone.
constexpr std::string_view kVvKey = "vv";
constexpr std::string_view kFrKey = "fr";
constexpr std::string_view kSvKey = "sv";
constexpr std::string_view kSfKey = "sf";

ByteView key_of(std::string_view k) { return as_bytes(k); }

bool is_block_key(ByteView key) { return key.size() == 12; }

ID id_of_key(ByteView key) {
  auto id = ID::from_bytes(key);
  QUIB_ASSERT(id.has_value());
  return *id;
}

// Scans by these bounds depend on encoded ids sorting as the ids themselves do, by peer and then
// by counter.
Bound key_bound(IdBound b) {
  switch (b.kind) {
    case IdBound::Kind::kIncluded: {
      auto k = b.id.to_bytes();
      return Bound::included(k);
    }
    case IdBound::Kind::kExcluded: {
      auto k = b.id.to_bytes();
      return Bound::excluded(k);
    }
    case IdBound::Kind::kUnbounded:
      break;
  }
  return Bound::unbounded();
}

// The block comes back unparsed. Code that needs its changes must parse it first, through
// ensure_parsed or as prepare_insert does.
QuibResult<BlockPtr> block_from_stored(SharedBytes value) {
  auto b = ChangeBlock::from_stored_bytes(ChangeBlockBytes(std::move(value)));
  if (!b) return std::unexpected(b.error());
  return std::make_shared<ChangeBlock>(std::move(*b));
}

QuibError frontiers_error() { return QuibError::DecodeError{"Decode Frontiers error"}; }

QuibResult<Frontiers> decode_frontiers(ByteView bytes) {
  SliceReader r(bytes);
  auto f = Frontiers::deserialize(r);
  if (!f) return std::unexpected(frontiers_error());
  return *f;
}

// The metadata keys of an image's store, as decode_all reads them.
struct StoreMetadata {
  VersionVector vv;
  VersionVector start_vv;
  Frontiers frontiers;
  Frontiers start_frontiers;
};

// The keys differ in how absence is treated. Without "vv" the version decoder is given zero bytes
// and decides; without "fr" the read fails; without "sv" or "sf" the start fields stay empty,
// which stands for a history kept from its beginning.
QuibResult<StoreMetadata> read_store_metadata(const KvStore& kv) {
  StoreMetadata out;
  {
    auto vv_bytes = kv.get(key_of(kVvKey));
    auto vv = VersionVector::decode(vv_bytes ? vv_bytes->view() : ByteView{});
    if (!vv) return std::unexpected(QuibError::DecodeVersionVectorError{});
    out.vv = std::move(*vv);
  }
  if (auto sv_bytes = kv.get(key_of(kSvKey))) {
    auto sv = VersionVector::decode(sv_bytes->view());
    if (!sv) return std::unexpected(QuibError::DecodeVersionVectorError{});
    out.start_vv = std::move(*sv);
  }
  {
    auto fr_bytes = kv.get(key_of(kFrKey));
    if (!fr_bytes) return std::unexpected(frontiers_error());
    auto fr = decode_frontiers(fr_bytes->view());
    if (!fr) return std::unexpected(fr.error());
    out.frontiers = std::move(*fr);
  }
  if (auto sf_bytes = kv.get(key_of(kSfKey))) {
    auto sf = decode_frontiers(sf_bytes->view());
    if (!sf) return std::unexpected(sf.error());
    out.start_frontiers = std::move(*sf);
  }
  return out;
}

}  // namespace

// The map holds two kinds of blocks: stored ones loaded on demand, and new or grown ones that
// flush has yet to write. Where a block is in both places the loaders keep the map's copy, which
// may be ahead of the stored one.
struct ChangeStore::Shared {
  Shared(SharedArena a, MergeInterval m)
      : arena(std::move(a)), merge_interval(std::move(m)), kv(MemKvStore::with_default_settings()) {}

  const SharedArena arena;
  const MergeInterval merge_interval;

  mutable std::mutex mu;
  // Guarded by mu:
  Frontiers start_frontiers;
  // Empty unless the history starts at a later version. While it is empty, flush insists that the
  // stored blocks account for the whole version.
  ImVersionVector start_vv;
  // Each block is keyed by the id of its first op, the same id whose bytes are its key in `kv`.
  BlockMap blocks;
  std::unique_ptr<KvStore> kv;
  // For each peer, the counter up to which its blocks are written to `kv`. A peer at 0 has nothing
  // stored, which spares prepare_insert a scan.
  VersionVector external_vv;
  // Set by decode_versions: the image's changes were never read, so
  // nothing may look for them.
  bool changes_unread = false;

  void require_changes_read() const {
    QUIB_ASSERT_MSG(!changes_unread, "the changes of a store opened by decode_versions are never read");
  }

  // ---- Helpers; mu held --------------------------------------------------------

  // The stored block with the greatest key at or below `id`, if it is a block
  // of id's peer.
  QuibResult<std::optional<std::pair<ID, SharedBytes>>> stored_block_at_or_before(
      const KvStore& store, ID id) const {
    // Walking back from the upper bound, the first block key met is the nearest one; metadata keys
    // that sort in between are stepped over. The block may end before `id`, and checking that is
    // left to the caller: with blocks 0~5 and 8~12, counter 6 gives the block at 0.
    auto it = store.scan(Bound::unbounded(), Bound::included(id.to_bytes()));
    while (auto e = it->next_back()) {
      if (!is_block_key(e->key)) continue;
      ID key = id_of_key(e->key);
      if (key.peer != id.peer) return std::optional<std::pair<ID, SharedBytes>>{};
      return std::optional<std::pair<ID, SharedBytes>>{{key, std::move(e->value)}};
    }
    return std::optional<std::pair<ID, SharedBytes>>{};
  }

  // Finding no block is a success that loads nothing. A block already in the map is left alone,
  // since replacing it with the stored form could lose changes not flushed yet.
  QuibResult<void> load_block_at_or_before(PeerID peer, Counter counter) {
    auto found = stored_block_at_or_before(*kv, ID(peer, counter));
    if (!found) return std::unexpected(found.error());
    if (!*found || blocks.contains((*found)->first)) return {};
    auto block = block_from_stored(std::move((*found)->second));
    if (!block) return std::unexpected(block.error());
    blocks.emplace((*found)->first, std::move(*block));
    return {};
  }

  // Loads the stored blocks that start within the range, and also the one before it when no stored
  // block starts at the range's first id, because that one may reach in. With stored blocks at
  // counters 0, 10 and 20, a range from 12 up to 25 scans up the block at 20 and then loads the
  // one at 10.
  QuibResult<void> load_blocks_in_range(IdBound start, IdBound end) {
    // The block holding the range's first id, unless one starts exactly there.
    const ID start_id = start.kind == IdBound::Kind::kExcluded
                            ? ID(start.id.peer, saturating_add(start.id.counter, 1))
                            : start.id;
    bool start_found = start.kind == IdBound::Kind::kUnbounded;
    auto it = kv->scan(key_bound(start), key_bound(end));
    std::vector<std::pair<ID, SharedBytes>> found;
    while (auto e = it->next()) {
      if (!is_block_key(e->key)) continue;
      ID key = id_of_key(e->key);
      // Noted before the map check, so that a block already loaded still counts as the range's
      // start.
      if (key == start_id) start_found = true;
      if (blocks.contains(key)) continue;
      found.emplace_back(key, std::move(e->value));
    }
    it.reset();
    for (auto& [key, value] : found) {
      auto block = block_from_stored(std::move(value));
      if (!block) return std::unexpected(block.error());
      blocks.emplace(key, std::move(*block));
    }
    if (!start_found) return load_block_at_or_before(start_id.peer, start_id.counter);
    return {};
  }

  // The block map entry holding `id`, if any.
  BlockMap::iterator block_holding(ID id) {
    // upper_bound gives the first block starting above `id`, so the one before it is the only
    // candidate. The range check then turns down another peer's block and an id in a gap: with
    // blocks 0~5 and 8~12, counter 6 finds the first block and fails as 6 >= 5.
    auto it = blocks.upper_bound(id);
    if (it == blocks.begin()) return blocks.end();
    --it;
    const ChangeBlock& b = *it->second;
    if (b.peer() != id.peer || id.counter < b.counter_start() || id.counter >= b.counter_end()) return blocks.end();
    return it;
  }

  // Tells three outcomes apart: a reference to the change, an empty result when no block covers
  // `id`, and an error when a stored block does not decode or lacks the change its range claims.
  // The map is asked first, so a block with unflushed changes is preferred to its stored form.
  QuibResult<std::optional<BlockChangeRef>> get_change_ref(ID id) {
    auto it = block_holding(id);
    if (it == blocks.end()) {
      auto found = stored_block_at_or_before(*kv, id);
      if (!found) return std::unexpected(found.error());
      if (!*found) return std::optional<BlockChangeRef>{};
      auto block = block_from_stored(std::move((*found)->second));
      if (!block) return std::unexpected(block.error());
      // The nearest stored block can end at or below `id`. The id is then simply not held, and the
      // block is not added to the map.
      if ((*block)->counter_end() <= id.counter) return std::optional<BlockChangeRef>{};
      it = blocks.insert_or_assign((*found)->first, std::move(*block)).first;
    }
    if (auto r = ChangeBlock::ensure_parsed(it->second, arena); !r) return std::unexpected(r.error());
    auto index = it->second->change_index_by_counter(id.counter);
    // A stored block's header range can claim counters its changes lack.
    if (!index) {
      return std::unexpected(
          QuibError::DecodeError{fmt::format("a block covering {} holds no change containing it", id)});
    }
    return BlockChangeRef(it->second, *index);
  }

  // `holder_timestamp`, when given, receives the timestamp of the stored
  // change that holds the inserted change's last op afterwards.
  QuibResult<void> insert_change(Change&& change, bool is_local, bool new_run_on_gap = false,
                                 std::int64_t* holder_timestamp = nullptr) {
    // Measured before the call, because the change is moved away in it.
    const std::uint64_t est = estimate_change_size(change);
    return insert_change(std::move(change), est, is_local, new_run_on_gap, holder_timestamp);
  }

  QuibResult<void> insert_change(Change&& change, std::uint64_t est, bool is_local, bool new_run_on_gap,
                                 std::int64_t* holder_timestamp) {
    // The step that can fail runs first, so an insert that returns an error has not appended
    // anything.
    if (auto ready = prepare_insert(change.id, new_run_on_gap); !ready) return ready;
    append_prepared(std::move(change), est, is_local, new_run_on_gap, holder_timestamp);
    return {};
  }

  // The block an insert at `id` joins, if any: the peer's block that ends
  // right below it (with new_run_on_gap, only one that ends exactly at it).
  BlockPtr* block_joined_at(ID id, bool new_run_on_gap) {
    // lower_bound gives the first block at or above `id`, so the one before it starts strictly
    // below. Without new_run_on_gap the peer's nearest block is returned even when it ends
    // elsewhere, and append_prepared then asserts that it ends exactly at `id`. The pointer refers
    // to the map's own slot, so a change made through it is seen by the map.
    auto below = blocks.lower_bound(id);
    if (below == blocks.begin()) return nullptr;
    BlockPtr& slot = std::prev(below)->second;
    if (slot->peer() != id.peer || (new_run_on_gap && slot->counter_end() != id.counter)) return nullptr;
    return &slot;
  }

  // Loads and parses the block an insert at `id` joins; the only step of an
  // insert that can fail.
  QuibResult<void> prepare_insert(ID id, bool new_run_on_gap) {
    // A change that continues a stored block joins it, as it would have
    // before the store was written and reopened.
    if (id.counter > 0 && external_vv.end_of(id.peer) > 0) {
      auto below = blocks.lower_bound(id);
      bool continues = false;
      if (below != blocks.begin()) {
        const ChangeBlock& b = *std::prev(below)->second;
        // When the map already holds the block ending at `id`, nothing needs loading, and a run of
        // consecutive inserts avoids a scan for each one.
        continues = b.peer() == id.peer && b.counter_end() == id.counter;
      }
      if (!continues) {
        // One below `id`, the op that the change continues. The block found is the last one
        // starting at or before that op.
        if (auto r = load_block_at_or_before(id.peer, id.counter - 1); !r) return std::unexpected(r.error());
      }
    }
    BlockPtr* slot = block_joined_at(id, new_run_on_gap);
    // Only a block still in its stored form needs work here. Its changes have to be decoded before
    // another can be appended, and a damaged block is reported now and not in the middle of the
    // append.
    if (!slot || (*slot)->is_parsed()) return {};
    QUIB_ASSERT_MSG((*slot)->counter_end() == id.counter, "counter should be continuous");
    auto changes = (*slot)->stored_bytes()->decode_changes(arena);
    if (!changes) return std::unexpected(stored_block_error(changes.error()));
    ChangeBlock::make_mut(*slot).set_parsed_changes(std::move(*changes));
    return {};
  }

  // Requires: prepare_insert(change.id, new_run_on_gap) succeeded and the
  // block map has not changed since.
  void append_prepared(Change&& change, std::uint64_t est, bool is_local, bool new_run_on_gap,
                       std::int64_t* holder_timestamp) {
    const ID id = change.id;
    // Joining can still end in a new block: try_append may turn the change down, and control then
    // falls through to the insert below, which opens a block at `id`.
    if (BlockPtr* slot = block_joined_at(id, new_run_on_gap)) {
      QUIB_ASSERT_MSG((*slot)->counter_end() == id.counter, "counter should be continuous");
      QUIB_ASSERT_MSG((*slot)->is_parsed(), "the block an insert joins was parsed when the insert was prepared");
      // Checkpoints and earlier lookups can share this block's pointer, so it is modified through
      // make_mut.
      ChangeBlock& b = ChangeBlock::make_mut(*slot);
      // Encoded bytes from before the append would no longer match the block's changes.
      b.drop_bytes();
      // Changes that are not local pass an interval of 0, whatever the setting. The relaxed load
      // is enough because no other data is published along with this value.
      const std::int64_t interval = is_local ? merge_interval->load(std::memory_order_relaxed) : 0;
      if (b.try_append(change, est, interval)) {
        // The change may have been folded into the one before it, so the timestamp is read from
        // the block's last change and not from the inserted one.
        if (holder_timestamp) *holder_timestamp = b.changes().back().timestamp;
        return;
      }
    }
    // Read before the change is moved into its new block.
    if (holder_timestamp) *holder_timestamp = change.timestamp;
    blocks.insert_or_assign(id, std::make_shared<ChangeBlock>(std::move(change), est));
  }

  // Errors: a block that does not encode (see encode_block); the blocks
  // before it are written, it and the ones after it are not.
  QuibResult<void> flush(const VersionVector& vv, const Frontiers& frontiers) {
    for (auto& [key, block] : blocks) {
      if (block->flushed()) continue;
      const auto key_bytes = key.to_bytes();
      // What is already stored of this peer. An unflushed block must reach beyond it. If it also
      // starts below it, it was written before and has grown since, so its key must exist and the
      // shorter form is overwritten. A block written as 0~10 that grew to 15 has c = 10: 15 > 10
      // holds, key 0 must be present, and the stored end becomes 15.
      const Counter c = external_vv.end_of(block->peer());
      QUIB_ASSERT_MSG(block->counter_end() > c, "Peer={} Block Counter Range={}~{}, counter_start={}", block->peer(),
                      block->counter_start(), block->counter_end(), c);
      if (block->counter_start() < c) QUIB_ASSERT(kv->get(key_bytes).has_value());
      auto bytes = ChangeBlock::to_bytes(block, arena);
      if (!bytes) return std::unexpected(bytes.error());
      external_vv.insert(block->peer(), block->counter_end());
      kv->set(key_bytes, bytes->bytes());
      ChangeBlock::make_mut(block).set_flushed(true);
    }
    // A store with a start version is exempt: its version can name peers whose ops all lie behind
    // the start and have no block here.
    if (start_vv.empty()) QUIB_ASSERT_MSG(external_vv == vv, "the stored blocks do not end at the version flushed");
    // The version is recorded after the blocks it covers, so when a block fails to encode, the
    // metadata of the previous flush stays in place.
    kv->set(key_of(kVvKey), SharedBytes(vv.encode()));
    kv->set(key_of(kFrKey), SharedBytes(frontiers.encode()));
    return {};
  }
};

// ---- Construction and state -------------------------------------------------------

ChangeStore::ChangeStore(SharedArena arena, MergeInterval merge_interval)
    : shared_(std::make_shared<Shared>(std::move(arena), std::move(merge_interval))) {}

const SharedArena& ChangeStore::arena() const { return shared_->arena; }
const MergeInterval& ChangeStore::merge_interval() const { return shared_->merge_interval; }

struct ChangeStore::Checkpoint::Data {
  BlockMap blocks;
  VersionVector external_vv;
};

// Copies the block map and the stored version. The copied map shares its block pointers, so no
// block is encoded or decoded for it. The contents of the key-value store are not part of a
// checkpoint.
ChangeStore::Checkpoint ChangeStore::checkpoint() const {
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  Checkpoint cp;
  cp.data_ = std::make_shared<const Checkpoint::Data>(Checkpoint::Data{shared_->blocks, shared_->external_vv});
  return cp;
}

void ChangeStore::restore(const Checkpoint& cp) {
  QUIB_ASSERT_MSG(cp.data_ != nullptr, "a change store is restored from a checkpoint it took");
  std::lock_guard lock(shared_->mu);
  shared_->blocks = cp.data_->blocks;
  shared_->external_vv = cp.data_->external_vv;
}

// This getter and the next two return copies, as a reference would be read after the lock is
// released. They also work on a store opened by decode_versions, so they do not require its
// changes to have been read.
ImVersionVector ChangeStore::start_vv() const {
  std::lock_guard lock(shared_->mu);
  return shared_->start_vv;
}
Frontiers ChangeStore::start_frontiers() const {
  std::lock_guard lock(shared_->mu);
  return shared_->start_frontiers;
}
VersionVector ChangeStore::external_vv() const {
  std::lock_guard lock(shared_->mu);
  return shared_->external_vv;
}
// Counts the blocks in the map; stored blocks not loaded yet are left out.
std::size_t ChangeStore::block_count() const {
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  return shared_->blocks.size();
}
// Counts metadata keys as well as blocks, and knows nothing of blocks that were never flushed.
std::size_t ChangeStore::kv_len() const {
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  return shared_->kv->len();
}
// Looks in the map alone and loads nothing. `key` has to be the exact id of a block's first op; an
// id inside a block finds nothing.
std::shared_ptr<const ChangeBlock> ChangeStore::block_at(ID key) const {
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  auto it = shared_->blocks.find(key);
  return it == shared_->blocks.end() ? nullptr : it->second;
}

// ---- Inserting -----------------------------------------------------------------------

QuibResult<void> ChangeStore::insert_change(Change change, bool split_when_exceeds, bool is_local,
                                            std::optional<std::int64_t>* holder_timestamp) {
  return insert_owned(std::move(change), split_when_exceeds, is_local, false, holder_timestamp);
}

// The first half of a two-step insert, for callers that must know the insert will succeed before
// they alter anything else. The map must not change between this and insert_prepared. The false
// here has to match the flag insert_owned passes to append_prepared, or the two could pick
// different blocks.
QuibResult<void> ChangeStore::prepare_insert(const Change& change) {
  if (change.ops.empty()) return {};
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  return shared_->prepare_insert(change.id, false);
}

// Asserts success instead of reporting an error. A change that gets split goes through the
// ordinary insert, which does not fail here either: the first piece starts at the prepared id, and
// each later piece follows a block that is already in the map and parsed. The result is empty for
// a change without ops and for one that was split.
std::optional<std::int64_t> ChangeStore::insert_prepared(Change&& change, bool split_when_exceeds, bool is_local) {
  std::optional<std::int64_t> holder_timestamp;
  auto r = insert_owned(std::move(change), split_when_exceeds, is_local, true, &holder_timestamp);
  QUIB_ASSERT_MSG(r.has_value(), "an insert the change store was prepared for does not fail");
  return holder_timestamp;
}

QuibResult<void> ChangeStore::insert_owned(Change&& change, bool split_when_exceeds, bool is_local, bool prepared,
                                           std::optional<std::int64_t>* holder_timestamp) {
  if (holder_timestamp) holder_timestamp->reset();
  // A change without ops covers no id, so there is no key to store it under.
  if (change.ops.empty()) return {};
  const std::uint64_t est = estimate_change_size(change);
  // True up to and including an estimate of kMaxBlockSize; one more and the change is split if the
  // caller allows it.
  if (!split_when_exceeds || est < kMaxBlockSize + 1) {
    std::lock_guard lock(shared_->mu);
    shared_->require_changes_read();
    std::int64_t held = 0;
    if (prepared) {
      shared_->append_prepared(std::move(change), est, is_local, false, &held);
    } else if (auto r = shared_->insert_change(std::move(change), est, is_local, false, &held); !r) {
      return r;
    }
    if (holder_timestamp) *holder_timestamp = held;
    return {};
  }

  // Cut the change into pieces of at most kMaxBlockSize, each stored as a
  // non-local insert (so consecutive pieces may fold back together).
  const std::int64_t total = change_len(change);
  std::int64_t taken = 0;
  const PeerID peer = change.id.peer;
  const std::int64_t timestamp = change.timestamp;
  const std::shared_ptr<const std::string> message = change.commit_msg;
  // Pieces keep the timestamp and message of the original change; what differs is where they start
  // and what they depend on.
  auto new_piece = [&](ID id, Lamport lamport, Frontiers deps) {
    Change c;
    c.id = id;
    c.lamport = lamport;
    c.deps = std::move(deps);
    c.timestamp = timestamp;
    c.commit_msg = message;
    return c;
  };
  Change piece = new_piece(change.id, change.lamport, change.deps);
  // Four per dependency, counting at least one, so three dependencies start the piece at 12. Later
  // pieces have a single dependency and restart at 4.
  std::uint64_t size = 4 * std::max<std::uint64_t>(1, change.deps.size());
  std::optional<QuibError> failure;

  // The length is added before the piece is moved away. The lock must not be held here, since
  // insert_owned takes it for each piece; passing false for splitting keeps that call from coming
  // back to this path. After a failure the cutting goes on, so that the final length check still
  // holds, and the first error is the one returned.
  auto store_piece = [&] {
    taken += change_len(piece);
    auto r = insert_owned(std::move(piece), false, false, false, nullptr);
    if (!r && !failure) failure = r.error();
  };
  // Stores the current piece and starts the next where it ends; an empty piece is left as it is.
  // The next ids are worked out first because storing moves the piece. A piece at counter 10,
  // Lamport 30 with 4 atoms is followed by one at counter 14, Lamport 34, which depends on counter
  // 13.
  auto flush_piece = [&] {
    const std::int64_t len = change_len(piece);
    if (piece.ops.empty() || len == 0) return;
    const ID next_id(peer, static_cast<Counter>(piece.id.counter + len));
    const Lamport next_lamport = static_cast<Lamport>(piece.lamport + static_cast<Lamport>(len));
    store_piece();
    piece = new_piece(next_id, next_lamport, Frontiers(ID(peer, next_id.counter - 1)));
    size = 4;
  };
  // If the first piece's dependencies alone pass the limit, the subtraction would wrap. Unlimited
  // room is reported instead, and the first op goes in whole.
  auto room = [&]() -> std::uint64_t {
    return size > kMaxBlockSize ? std::numeric_limits<std::uint64_t>::max() : kMaxBlockSize - size;
  };

  for (const Op& original : change.ops) {
    Op op = original;
    // An op that does not fit beside what the piece holds moves to a fresh piece, so it is cut
    // below only if it is too large for that one as well.
    if (estimate_op_size(op) >= room()) flush_piece();
    // Each round either places the rest of the op and leaves, stores a full piece and tries again,
    // or cuts a head off and goes on with the tail.
    while (true) {
      const std::uint64_t op_est = estimate_op_size(op);
      if (op_est <= room()) {
        size += op_est;
        if (size >= kMaxBlockSize + 1 && !piece.ops.empty()) flush_piece();
        piece.push_op(std::move(op));
        break;
      }
      const std::uint64_t atoms = op.content.atom_len();
      std::uint64_t n = 0;
      bool cuttable = true;
      const ListOpContent* list = op.content.as_list();
      if (const auto* ins = list ? list->get_if<ListOpContent::Insert>() : nullptr) {
        // How many atoms of the insert go into this piece. Text is reckoned at one unit of room
        // per atom, other lists at four: with 4000 units left, up to 4000 text atoms or 1000 list
        // items.
        n = std::min<std::uint64_t>(op.container.kind() == ContainerType::Text ? room() : room() / 4,
                                    ins->slice.len());
      } else if (const auto* text = list ? list->get_if<ListOpContent::InsertText>() : nullptr) {
        n = std::min<std::uint64_t>(room(), text->unicode_len);
      } else {
        // An op that is not an insert is not cut here and has to be stored whole, whatever its
        // size.
        cuttable = false;
      }
      if (!cuttable || n == 0) {
        // Only the first piece can be this full: its deps (a merge of many
        // concurrent heads) leave no room. A piece must carry an atom to be
        // stored, so it takes this op whole, or one atom of an insert, and
        // the rest goes on in pieces that depend on it alone.
        if (!piece.ops.empty()) {
          // The op is tried again against the room of a fresh piece.
          flush_piece();
          continue;
        }
        if (!cuttable || atoms <= 1) {
          piece.push_op(std::move(op));
          flush_piece();
          break;
        }
        n = 1;
      }
      Op head = op.slice(0, n);
      Op tail = op.slice(n, atoms);
      // The head has used up the room, so its piece is closed at once. Ten atoms cut at n = 4
      // leave 0~4 in this piece, and 4~10 become the op of the next round.
      piece.push_op(std::move(head));
      flush_piece();
      op = std::move(tail);
    }
  }
  // The last piece is usually not full, so the loop has not stored it.
  if (!piece.ops.empty()) store_piece();
  QUIB_ASSERT_MSG(taken == total, "assertion `left == right` failed\n  left: {}\n right: {}", taken, total);
  if (failure) return std::unexpected(*failure);
  return {};
}

// ---- Lookups ---------------------------------------------------------------------------

QuibResult<std::optional<BlockChangeRef>> ChangeStore::get_change_ref(ID id) const {
  // Lookups are const for the caller but still load blocks into the shared map and parse them, so
  // they need the lock as much as an insert does.
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  return shared_->get_change_ref(id);
}

QuibResult<std::optional<BlockChangeRef>> ChangeStore::get_change_by_lamport(PeerID peer,
                                                                                         Lamport lamport) const {
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  Shared& s = *shared_;
  // A peer's Lamport times grow with its counters, so its blocks in the map
  // are ordered by Lamport time too: take the last one starting at or below
  // `lamport`, b, and the next one, nb.
  auto lo = s.blocks.lower_bound(ID(peer, std::numeric_limits<Counter>::min()));
  auto hi = s.blocks.upper_bound(ID(peer, kCounterMax));
  auto nb = std::partition_point(lo, hi, [&](const auto& e) { return e.second->lamport_start() <= lamport; });
  BlockMap::iterator candidate = nb == lo ? s.blocks.end() : std::prev(nb);
  // When b covers `lamport`, the answer is already in memory and the key-value store is not
  // scanned.
  const bool inside = candidate != s.blocks.end() && lamport < candidate->second->lamport_end();
  if (!inside) {
    // Stored blocks not in the map can only lie between b and nb; the one
    // with the greatest key starting at or below `lamport` is the answer.
    const Counter gap_lo = candidate == s.blocks.end() ? 0 : candidate->second->counter_end();
    const Counter gap_hi = nb == hi ? kCounterMax : nb->second->counter_start();
    if (gap_lo < gap_hi) {
      std::optional<std::pair<ID, SharedBytes>> found;
      {
        auto it =
            s.kv->scan(Bound::included(ID(peer, gap_lo).to_bytes()), Bound::excluded(ID(peer, gap_hi).to_bytes()));
        while (auto e = it->next_back()) {
          if (!is_block_key(e->key)) continue;
          // The block's range is enough to reject it, so blocks that start too late are passed
          // over without being loaded. Going backward, the first block that starts at or below
          // `lamport` is the latest such one.
          auto range = decode_block_range(e->value.view());
          if (!range) return std::unexpected(range.error());
          if (range->lamport_start > lamport) continue;
          found.emplace(id_of_key(e->key), std::move(e->value));
          break;
        }
      }
      // With no such block in the gap, b stays the candidate although its range ends at or below
      // `lamport`; change_index_by_lamport then decides whether it has an answer.
      if (found) {
        auto block = block_from_stored(std::move(found->second));
        if (!block) return std::unexpected(block.error());
        candidate = s.blocks.insert_or_assign(found->first, std::move(*block)).first;
      }
    }
  }
  if (candidate == s.blocks.end()) return std::optional<BlockChangeRef>{};
  if (auto r = ChangeBlock::ensure_parsed(candidate->second, s.arena); !r) return std::unexpected(r.error());
  auto index = candidate->second->change_index_by_lamport(lamport);
  if (!index) return std::optional<BlockChangeRef>{};
  return BlockChangeRef(candidate->second, *index);
}

QuibResult<void> ChangeStore::load_blocks_in_range(IdBound start, IdBound end) const {
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  return shared_->load_blocks_in_range(start, end);
}

QuibResult<void> ChangeStore::load_block_at_or_before(PeerID peer, Counter counter) const {
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  return shared_->load_block_at_or_before(peer, counter);
}

namespace {

// Builds one node per change with ops and hands each to push_dag_node. A parsed block supplies its
// changes; for a stored one the header alone is read, so walking the graph does not force the ops
// to be decoded.
QuibResult<DagNodeList> dag_nodes_of(const ChangeBlock& block) {
  DagNodeList nodes;
  auto push = [&](const Frontiers& deps, Counter cnt, Lamport lamport, std::size_t len) {
    if (len == 0) return;  // a change without ops holds no op id
    auto node = std::make_shared<DagNode>();
    node->peer = block.peer();
    node->cnt = cnt;
    node->lamport = lamport;
    node->deps = deps;
    node->len = len;
    push_dag_node(nodes, std::move(node));
  };
  if (block.is_parsed()) {
    for (const Change& c : block.changes())
      push(c.deps, c.id.counter, c.lamport, static_cast<std::size_t>(change_len(c)));
    return nodes;
  }
  auto h = block.stored_bytes()->header();
  if (!h) return std::unexpected(h.error());
  const BlockHeader& header = **h;
  // `counters` has one entry more than there are changes, the last being the block's end, which is
  // why i + 1 is in range. Counters 0, 3, 7 describe two changes of lengths 3 and 4.
  for (std::size_t i = 0; i < header.n_changes; ++i) {
    push(header.deps[i], header.counters[i], header.lamports[i],
         static_cast<std::size_t>(header.counters[i + 1] - header.counters[i]));
  }
  return nodes;
}

}  // namespace

QuibResult<std::optional<DagNodeList>> ChangeStore::dag_nodes_of_block_at(ID id) const {
  // The pointer is copied out under the lock and the nodes are built after releasing it. Holding
  // the pointer keeps the block alive even if the map replaces it meanwhile.
  std::shared_ptr<ChangeBlock> block;
  {
    std::lock_guard lock(shared_->mu);
    shared_->require_changes_read();
    Shared& s = *shared_;
    // A range of the single id loads the block that starts there, or else the nearest one before
    // it. Whether that block reaches `id` is settled by block_holding, and an uncovered id gives
    // an empty result.
    if (auto r = s.load_blocks_in_range(IdBound::included(id), IdBound::included(id)); !r)
      return std::unexpected(r.error());
    auto it = s.block_holding(id);
    if (it == s.blocks.end()) return std::optional<DagNodeList>{};
    block = it->second;
  }
  auto nodes = dag_nodes_of(*block);
  if (!nodes) return std::unexpected(nodes.error());
  return std::optional<DagNodeList>(std::move(*nodes));
}

QuibResult<std::optional<DagNodeList>> ChangeStore::dag_nodes_of_last_block(PeerID peer) const {
  std::shared_ptr<ChangeBlock> block;
  {
    std::lock_guard lock(shared_->mu);
    shared_->require_changes_read();
    Shared& s = *shared_;
    // The peer's last stored block is loaded first, and then the map's last block is taken,
    // because a newer block may be in the map and not yet written.
    if (auto r = s.load_block_at_or_before(peer, kCounterMax); !r) return std::unexpected(r.error());
    auto it = s.blocks.upper_bound(ID(peer, kCounterMax));
    if (it == s.blocks.begin()) return std::optional<DagNodeList>{};
    --it;
    // Stepping back from the peer's upper limit can land on a lower peer's block when this peer
    // has none.
    if (it->second->peer() != peer) return std::optional<DagNodeList>{};
    block = it->second;
  }
  auto nodes = dag_nodes_of(*block);
  if (!nodes) return std::unexpected(nodes.error());
  return std::optional<DagNodeList>(std::move(*nodes));
}

// ---- Persistence ---------------------------------------------------------------------

QuibResult<void> ChangeStore::flush(const VersionVector& vv, const Frontiers& frontiers) {
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  return shared_->flush(vv, frontiers);
}

// Flush and export happen under one hold of the lock, so no insert can fall between the version
// written and the bytes returned. The struct's flush is called because the public one would lock
// the mutex again.
QuibResult<SharedBytes> ChangeStore::encode_all(const VersionVector& vv, const Frontiers& frontiers) {
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  if (auto r = shared_->flush(vv, frontiers); !r) return std::unexpected(r.error());
  return shared_->kv->export_all();
}

QuibResult<DecodedStoreVersion> ChangeStore::decode_all(SharedBytes image, bool causal) {
  std::lock_guard lock(shared_->mu);
  Shared& s = *shared_;
  // Fewer than three, not zero: flushing a store without any change still writes the two version
  // keys.
  QUIB_ASSERT_MSG(s.kv->len() < 3, "kv store should be empty when using decode_all");

  // Everything is read into a new key-value store and a new block map, and
  // only committed when the whole image checks out.
  std::unique_ptr<MemKvStore> kv = MemKvStore::with_default_settings();
  if (auto r = kv->import_all(std::move(image)); !r) return std::unexpected(QuibError::DecodeError{r.error().message()});

  auto metadata = read_store_metadata(*kv);
  if (!metadata) return std::unexpected(metadata.error());
  DecodedStoreVersion out;
  out.vv = std::move(metadata->vv);
  out.frontiers = std::move(metadata->frontiers);
  VersionVector start_vv = std::move(metadata->start_vv);
  Frontiers start_frontiers = std::move(metadata->start_frontiers);

  // Each peer's blocks must run without a gap from the start version and end
  // where "vv" says, or a later insert, flush or DAG walk of this store would
  // meet a broken invariant. Their headers are read here, once, so that every
  // dependency can be checked too.
  {
    // The headers are decoded on the loop threads, a run of keys each, and
    // then checked in key order, so that the error reported is the one the
    // first bad block in key order gives. Read once: the blocks stay out of
    // the cache. A block's header leads it, so of a large block only the
    // first bytes are decompressed; its other sections are checked when the
    // block is first parsed.
    struct Head {
      ID key;
      QuibResult<BlockHeader> header;
    };
    constexpr std::size_t kHeadBytes = 4096;
    // Visits come from several threads, so the lock guards the collection. Filing the heads by run
    // number, in an ordered map, restores key order however the runs happen to finish.
    std::mutex runs_mutex;
    std::map<std::size_t, std::vector<Head>> runs;
    // A header longer than the head, or a damaged one, is read from the
    // whole block, which reports what is wrong with it; a block that does
    // not decode holds no entry, as when it is walked whole.
    auto header_of = [&](ByteView key, ByteView value, bool whole) -> std::optional<QuibResult<BlockHeader>> {
      // With the whole value at hand its decode result is final. With only the head, a failure may
      // just mean that the header is longer, so it is not reported from here.
      if (whole) return decode_block_header(value);
      if (std::optional<BlockHeader> header = decode_block_header_head(value)) return std::move(*header);
      std::unique_ptr<KvReader> reader = kv->reader();
      std::optional<ByteView> block = reader->get(key);
      if (!block) return std::nullopt;
      return decode_block_header(*block);
    };
    kv->visit_entry_heads(kHeadBytes, [&](std::size_t run, ByteView key, ByteView value, bool whole) {
      if (!is_block_key(key)) return true;
      std::optional<QuibResult<BlockHeader>> header = header_of(key, value, whole);
      if (!header) return true;
      Head head{id_of_key(key), std::move(*header)};
      // Read before `head` is moved. A header that failed to decode is recorded as well, so that
      // the ordered loop below can report its error.
      const bool decoded = head.header.has_value();
      std::lock_guard lock(runs_mutex);
      runs[run].push_back(std::move(head));
      return decoded;
    });
    std::optional<PeerID> peer;
    // `peer` and `end` follow the run being checked: the peer of the last block and the counter
    // where that block ended.
    Counter end = 0;
    std::vector<StoredChangeHead>& metas = out.heads;
    // Holds before the first block, when there is no peer to close yet.
    auto close_peer = [&]() -> bool { return !peer || end == out.vv.end_of(*peer); };
    std::vector<Head> heads;
    for (auto& [run, part] : runs) std::ranges::move(part, std::back_inserter(heads));
    for (Head& head : heads) {
      const ID key = head.key;
      auto& header = head.header;
      if (!header) return std::unexpected(header.error());
      // Later lookups find a block by its key alone, so the key must name the block's real first
      // op. A block with an empty range is refused too, as it would hold no id.
      if (header->peer != key.peer || header->counter_start != key.counter ||
          header->counter_end() <= header->counter_start)
        return std::unexpected(QuibError::DecodeError{fmt::format("block {} does not match its key", key)});
      if (peer && *peer == key.peer) {
        // Refuses an overlap as well as a gap: after a block ending at 10, the next one must start
        // at 10, neither at 8 nor at 12.
        if (header->counter_start != end)
          return std::unexpected(QuibError::DecodeError{fmt::format("the blocks of peer {} have a gap", key.peer)});
      } else {
        if (!close_peer())
          return std::unexpected(
              QuibError::DecodeError{fmt::format("the blocks of peer {} do not end at its version", *peer)});
        // The first block may start below the start version but not above it, for ops in between
        // would be missing. With an empty start version it has to start at 0. Images that are not
        // required to be causal skip this test.
        if (causal && header->counter_start > start_vv.end_of(key.peer))
          return std::unexpected(
              QuibError::DecodeError{fmt::format("the blocks of peer {} do not start at its first op", key.peer)});
      }
      peer = key.peer;
      end = header->counter_end();
      // Appended in key order, which leaves the heads sorted by peer and counter. The binary
      // searches here and in check_stored_dependencies rely on that.
      for (std::size_t i = 0; i < header->n_changes; ++i)
        metas.push_back(StoredChangeHead{key.peer, header->counters[i], header->lamports[i], header->deps[i]});
    }
    // The loop closes a peer when the next one begins, so the last peer is left for here.
    if (!close_peer())
      return std::unexpected(
          QuibError::DecodeError{fmt::format("the blocks of peer {} do not end at its version", *peer)});
    // A peer "vv" names must have its blocks (unless they all lie behind the
    // start version).
    for (const auto& [p, c] : out.vv) {
      // The loop above sees just the peers that have blocks; this one catches a peer that the
      // version names but that has none.
      if (!causal || c <= start_vv.end_of(p)) continue;
      auto first = std::lower_bound(metas.begin(), metas.end(), ID(p, 0),
                                    [](const StoredChangeHead& m, ID id) { return ID(m.peer, m.counter) < id; });
      if (first == metas.end() || first->peer != p)
        return std::unexpected(QuibError::DecodeError{fmt::format("peer {} of the version has no block", p)});
    }
    if (causal) {
      if (auto checked = check_stored_dependencies(metas, out.vv, start_vv); !checked)
        return std::unexpected(checked.error());
    }
  }

  // Parse the blocks holding the frontiers, on the new store.
  std::unique_ptr<KvStore> old_kv = std::move(s.kv);
  BlockMap old_blocks = std::move(s.blocks);
  VersionVector old_external = std::move(s.external_vv);
  s.kv = std::move(kv);
  // Copied, not moved, since `old_blocks` is still needed if the frontiers fail.
  s.blocks = old_blocks;
  // Everything up to the image's version is now stored, so a later flush has to write only what
  // goes beyond it.
  s.external_vv = out.vv;
  std::optional<QuibError> failure;
  // The walk cannot be broken off, so after the first failure the remaining ids are passed over.
  // Each lookup also parses the block, which shows that the changes at the tips really decode.
  out.frontiers.for_each([&](ID id) {
    if (failure) return;
    auto ref = s.get_change_ref(id);
    if (!ref) failure = ref.error();
    else if (!*ref) failure = QuibError::DecodeError{fmt::format("frontiers id {} is not stored", id)};
  });
  // All three fields go back together; the map, the stored version and the key-value store
  // describe one state and must not be mixed.
  if (failure) {
    s.kv = std::move(old_kv);
    s.blocks = std::move(old_blocks);
    s.external_vv = std::move(old_external);
    return std::unexpected(*failure);
  }
  // Start frontiers are taken over only along with a start version; without one, the store counts
  // as holding its full history.
  if (!start_vv.empty()) {
    s.start_frontiers = start_frontiers;
    s.start_vv = ImVersionVector::from_vv(start_vv);
    out.start = StoreStartVersion{std::move(start_vv), std::move(start_frontiers)};
  }
  return out;
}

// Opens an image for its version and frontiers alone. A shallow image is handed on to decode_all;
// for others the changes stay unread, and later calls that need them assert.
QuibResult<DecodedStoreVersion> ChangeStore::decode_versions(SharedBytes image, bool causal) {
  std::optional<StoreMetadata> metadata;
  {
    // Of a history left unread only the blocks of its versions are read,
    // and only those are hashed.
    std::unique_ptr<MemKvStore> kv = MemKvStore::with_default_settings();
    // The image is passed without a move because decode_all may still need it below. This import
    // leaves the block checksums for later, which is why the loop after it must check the blocks
    // it reads from.
    if (auto r = kv->import_all_checking_sums_on_read(image); !r)
      return std::unexpected(QuibError::DecodeError{r.error().message()});
    for (std::string_view key : {kVvKey, kSvKey, kFrKey, kSfKey}) {
      std::optional<std::size_t> block = kv->image_block_of(key_of(key));
      // A key without a block is not an error here; read_store_metadata decides which keys may be
      // missing.
      if (!block) continue;
      if (auto r = kv->check_image_block(*block); !r) return std::unexpected(QuibError::DecodeError{r.error().message()});
    }
    auto read = read_store_metadata(*kv);
    if (!read) return std::unexpected(read.error());
    metadata = std::move(*read);
  }
  // The root of a shallow history is looked up as the image loads.
  if (!metadata->start_vv.empty()) return decode_all(std::move(image), causal);
  std::lock_guard lock(shared_->mu);
  Shared& s = *shared_;
  QUIB_ASSERT_MSG(s.kv->len() < 3 && s.blocks.empty(), "kv store should be empty when using decode_versions");
  // The key-value store read above is already gone and this one stays as it was. Without the mark,
  // later lookups would answer as though the history had no changes.
  s.changes_unread = true;
  // The version is kept so that external_vv() answers as it would after a full load.
  s.external_vv = metadata->vv;
  DecodedStoreVersion out;
  out.vv = std::move(metadata->vv);
  out.frontiers = std::move(metadata->frontiers);
  return out;
}

// Loads every block, then parses every block, and only then visits, so the visitor is not called
// at all if one of them fails. Changes come by peer and counter. The visitor runs with the lock
// held and must not call back into this store.
QuibResult<void> ChangeStore::visit_all_changes(
    const std::function<void(const Change&)>& visitor) const {
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  Shared& s = *shared_;
  if (auto r = s.load_blocks_in_range(IdBound::unbounded(), IdBound::unbounded()); !r)
    return std::unexpected(r.error());
  for (auto& [key, block] : s.blocks) {
    if (auto r = ChangeBlock::ensure_parsed(block, s.arena); !r) return std::unexpected(r.error());
  }
  for (auto& [key, block] : s.blocks)
    for (const Change& c : block->changes()) visitor(c);
  return {};
}

QuibResult<std::vector<BlockChangeRange>> ChangeStore::iter_blocks_in_span(const IdSpan& span) const {
  QUIB_ASSERT_MSG(span.counter.start <= span.counter.end,
                  "assertion failed: id_span.counter.start < id_span.counter.end");
  std::vector<BlockChangeRange> out;
  // An empty span is answered without taking the lock.
  if (span.counter.start == span.counter.end) return out;
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  Shared& s = *shared_;
  const ID start(span.peer, span.counter.start);
  const ID end(span.peer, span.counter.end);
  if (auto r = s.load_blocks_in_range(IdBound::included(start), IdBound::excluded(end)); !r)
    return std::unexpected(r.error());
  // From the block holding the start, or from the first block after it when
  // the span begins below the peer's first block.
  auto it = s.blocks.upper_bound(start);
  // The block before may hold the start or end below it; in the second case change_range_for_span
  // has nothing to give and the block is left out. With blocks at 0, 10 and 20 and the span 12 up
  // to 20, upper_bound gives the block at 20, the step back gives 10, and the loop stops at 20.
  if (it != s.blocks.begin() && std::prev(it)->second->peer() == span.peer) --it;
  for (; it != s.blocks.end() && it->first < end; ++it) {
    if (it->second->peer() != span.peer) continue;
    auto range = ChangeBlock::change_range_for_span(it->second, span.counter.start, span.counter.end, s.arena);
    if (!range) return std::unexpected(range.error());
    if (*range) out.push_back(BlockChangeRange{it->second, (*range)->first, (*range)->second});
  }
  return out;
}

// ---- Exports --------------------------------------------------------------------------

namespace {

// Counters lo up to but not including hi of one peer.
struct Window {
  PeerID peer;
  Counter lo;
  Counter hi;
};

}  // namespace

// Copies the changes of `windows` from `source` into `target`, cut to the
// windows, as non-local inserts without splitting.
struct ChangeStoreCopier {
  static QuibResult<void> copy_windows(const ChangeStore& source, ChangeStore& target,
                                            std::span<const Window> windows) {
  for (const Window& w : windows) {
    // Happens when the receiver already has all of this peer's ops, so that the start lies at or
    // past the end.
    if (w.lo >= w.hi) continue;
    // The source's lock is released when this returns. The ranges keep their blocks alive, so the
    // target can be filled without holding both locks.
    auto blocks = source.iter_blocks_in_span(IdSpan(w.peer, w.lo, w.hi));
    if (!blocks) return std::unexpected(blocks.error());
    for (const BlockChangeRange& r : *blocks) {
      for (std::size_t i = r.first; i < r.last; ++i) {
        const Change& c = r.block->changes()[i];
        const std::int64_t n = change_len(c);
        // The window is turned into offsets within the change, and the clamp cuts off what lies
        // outside it. A change at counter 10 of length 5 against the window 12~100 gives 2 and 5,
        // the ops 12 to 14. The 64-bit arithmetic keeps the differences from overflowing.
        const std::int64_t from = std::clamp<std::int64_t>(std::int64_t{w.lo} - c.id.counter, 0, n);
        const std::int64_t to = std::clamp<std::int64_t>(std::int64_t{w.hi} - c.id.counter, 0, n);
        if (from == to) continue;
        auto ins = target.insert_copied(c.slice(static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to)));
        if (!ins) return std::unexpected(ins.error());
      }
    }
  }
  return {};
}
};

namespace {
QuibResult<void> copy_windows(const ChangeStore& source, ChangeStore& target,
                                            std::span<const Window> windows) {
  return ChangeStoreCopier::copy_windows(source, target, windows);
}
}  // namespace

QuibResult<SharedBytes> ChangeStore::export_from(const VersionVector& start_vv,
                                                              const Frontiers& start_frontiers,
                                                              const VersionVector& latest_vv,
                                                              const Frontiers& latest_frontiers) const {
  // Works on a temporary store, so cutting the changes and writing the start keys leave this one's
  // blocks and metadata alone.
  ChangeStore temp(arena(), merge_interval());
  std::vector<Window> windows;
  for (const auto& [peer, end] : latest_vv) windows.push_back({peer, start_vv.end_of(peer), end});
  if (auto r = copy_windows(*this, temp, windows); !r) return std::unexpected(r.error());
  Shared& t = *temp.shared_;
  // Taken because the struct's helpers expect the lock to be held; no other thread can reach this
  // store.
  std::lock_guard lock(t.mu);
  t.kv->set(key_of(kSvKey), SharedBytes(start_vv.encode()));
  t.kv->set(key_of(kSfKey), SharedBytes(start_frontiers.encode()));
  // Set before the flush: a start version that is not empty lifts the flush's demand that the
  // blocks cover the whole version, which a peer with nothing to copy would break.
  t.start_frontiers = start_frontiers;
  t.start_vv = ImVersionVector::from_vv(start_vv);
  if (auto r = t.flush(latest_vv, latest_frontiers); !r) return std::unexpected(r.error());
  return t.kv->export_all();
}

QuibResult<void> ChangeStore::export_changes_between(const VersionVector& from_vv,
                                                                  const ImVersionVector& shallow_root_vv,
                                                                  const VersionVector& to_vv,
                                                                  std::vector<std::uint8_t>& out) const {
  ChangeStore temp(arena(), merge_interval());
  std::vector<Window> windows;
  // Nothing below the shallow root can be copied, so each window starts at the larger of the two
  // versions: from 5 with the root at 8 and the end at 20 gives 8~20.
  for (const auto& [peer, end] : to_vv)
    windows.push_back({peer, std::max(from_vv.end_of(peer), shallow_root_vv.end_of(peer)), end});
  if (auto r = copy_windows(*this, temp, windows); !r) return std::unexpected(r.error());
  return temp.encode_blocks_into(out);
}

QuibResult<SharedBytes> ChangeStore::export_range_encoded(const ImVersionVector& shallow_root_vv,
                                                                       const Frontiers& frontiers,
                                                                       const VersionVector& to_vv) const {
  ChangeStore temp(arena(), merge_interval());
  std::vector<Window> windows;
  for (const auto& [peer, end] : to_vv) windows.push_back({peer, shallow_root_vv.end_of(peer), end});
  if (auto r = copy_windows(*this, temp, windows); !r) return std::unexpected(r.error());
  // The copied blocks start at the shallow root; "vv" still names the whole
  // version, as the op log's own image does.
  Shared& t = *temp.shared_;
  std::lock_guard lock(t.mu);
  // This store has no start version, so flush will compare its stored version with `to_vv`.
  // Raising each peer to the root first accounts for the ops below it, even for a peer with no
  // changes after it. A copied block 8~20 with the root at 8 then starts right at the stored end
  // and moves it to 20.
  shallow_root_vv.for_each([&](PeerID peer, Counter c) {
    if (t.external_vv.end_of(peer) < c) t.external_vv.insert(peer, c);
  });
  if (auto r = t.flush(to_vv, frontiers); !r) return std::unexpected(r.error());
  return t.kv->export_all();
}

QuibResult<void> ChangeStore::export_spans(std::span<const IdSpan> spans,
                                                        std::vector<std::uint8_t>& out) const {
  // Join the spans per peer so that overlapping or unordered spans copy
  // every change once and in counter order.
  std::map<PeerID, std::vector<std::pair<Counter, Counter>>> per_peer;
  for (const IdSpan& s : spans) {
    if (s.counter.start == s.counter.end) continue;
    // min() and norm_end() put a span that runs backward into ascending order.
    per_peer[s.peer].emplace_back(s.counter.min(), s.counter.norm_end());
  }
  std::vector<Window> windows;
  for (auto& [peer, ranges] : per_peer) {
    // Once sorted, a range can only overlap or touch the window added last, so one pass joins
    // them: 0~5, 3~8 and 10~12 become 0~8 and 10~12.
    std::sort(ranges.begin(), ranges.end());
    for (auto [lo, hi] : ranges) {
      if (!windows.empty() && windows.back().peer == peer && lo <= windows.back().hi)
        windows.back().hi = std::max(windows.back().hi, hi);
      else
        windows.push_back({peer, lo, hi});
    }
  }
  ChangeStore temp(arena(), merge_interval());
  // A window that starts above the peer's first copied counter would leave
  // a gap; copying each window into its own run is what insert_change
  // accepts, since a new block starts wherever no block of the peer ends.
  if (auto r = copy_windows(*this, temp, windows); !r) return std::unexpected(r.error());
  return temp.encode_blocks_into(out);
}

// The insert used for exports. Unlike a normal insert it accepts a change that does not follow the
// peer's last block, and opens a new block for it.
QuibResult<void> ChangeStore::insert_copied(Change change) {
  if (change.ops.empty()) return {};
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  return shared_->insert_change(std::move(change), false, /*new_run_on_gap=*/true);
}

// Appends the blocks in key order, each preceded by its length as a varint, with no keys and no
// version metadata. On an error, the blocks written before it remain in `out`.
QuibResult<void> ChangeStore::encode_blocks_into(std::vector<std::uint8_t>& out) const {
  std::lock_guard lock(shared_->mu);
  shared_->require_changes_read();
  Shared& s = *shared_;
  for (auto& [key, block] : s.blocks) {
    auto bytes = ChangeBlock::to_bytes(block, s.arena);
    if (!bytes) return std::unexpected(bytes.error());
    write_varint_u64(out, bytes->size());
    out.insert(out.end(), bytes->bytes().data(), bytes->bytes().data() + bytes->size());
  }
  return {};
}

// ---- Readers of stored bytes ----------------------------------------------------------

namespace {

// Keeps what `vv` does not include yet. With the peer known up to 10, a change 10~15 is taken
// whole, 7~12 is cut to its last two ops by slice(3, 5), and 4~10 is dropped.
void collect_changes_beyond(const VersionVector& vv, std::vector<Change>& out, const Change& change) {
  const std::int64_t s = vv.end_of(change.id.peer);
  const std::int64_t c = change.id.counter;
  const std::int64_t n = change_len(change);
  if (c >= s) {
    out.push_back(change);
  } else if (c + n > s) {
    out.push_back(change.slice(static_cast<std::uint64_t>(s - c), static_cast<std::uint64_t>(n)));
  }
}

}  // namespace

QuibResult<std::vector<Change>> decode_store_changes(SharedBytes image, const SharedArena& arena,
                                                                   const VersionVector& vv) {
  // Going through a temporary store gives the image the same checks as a full load before any
  // change is handed out.
  ChangeStore temp(arena, make_merge_interval(0));
  if (auto r = temp.decode_all(std::move(image)); !r) return std::unexpected(r.error());
  std::vector<Change> out;
  auto r = temp.visit_all_changes([&](const Change& c) { collect_changes_beyond(vv, out, c); });
  if (!r) return std::unexpected(r.error());
  return out;
}

QuibResult<std::vector<Change>> decode_block_changes_since(ByteView block, const SharedArena& arena,
                                                                         const VersionVector& vv) {
  // The view is only borrowed, so the block gets bytes of its own to decode from.
  ChangeBlockBytes bytes(SharedBytes::copy_of(block));
  auto changes = bytes.decode_changes(arena);
  if (!changes) return std::unexpected(changes.error());
  std::vector<Change> out;
  out.reserve(changes->size());
  for (const Change& c : *changes) collect_changes_beyond(vv, out, c);
  return out;
}

// Checks that each dependency is stored and comes earlier in Lamport time, and reports the first
// failure in the order of `metas`. Requires `metas` sorted by peer and counter, with each peer's
// changes running without a gap to its end in `vv`; decode_all establishes that before it calls
// this.
QuibResult<void> check_stored_dependencies(const std::vector<StoredChangeHead>& metas, const VersionVector& vv,
                                                 const VersionVector& start_vv) {
  for (const StoredChangeHead& m : metas) {
    std::optional<QuibError> failure;
    m.deps.for_each([&](ID dep) {
      if (failure) return;
      // A dependency behind the start version has no stored change to compare with, so it is
      // accepted as it is.
      if (dep.counter < start_vv.end_of(dep.peer)) return;
      if (!vv.includes_id(dep)) {
        failure = QuibError::DecodeError{fmt::format("change {} depends on {}, which is not stored",
                                                     ID(m.peer, m.counter), dep)};
        return;
      }
      // The change holding dep: the last one of its peer starting at or
      // before it. Its peer has blocks up to its version, so there is one.
      auto holder = std::upper_bound(metas.begin(), metas.end(), dep, [](ID id, const StoredChangeHead& c) {
        return id < ID(c.peer, c.counter);
      });
      QUIB_ASSERT(holder != metas.begin());
      --holder;
      QUIB_ASSERT(holder->peer == dep.peer);
      // Lamport times rise by one per op within a change, so the dependency's own time is its
      // holder's plus its offset. With the holder at counter 10 and Lamport 40, counter 13 has
      // time 43, and the dependent change must be at 44 or later. The sum is made in 64 bits so
      // that it cannot wrap.
      const std::int64_t dep_lamport =
          static_cast<std::int64_t>(holder->lamport) + (dep.counter - holder->counter);
      if (dep_lamport >= static_cast<std::int64_t>(m.lamport))
        failure = QuibError::DecodeError{fmt::format(
            "change {} has a Lamport time that does not follow its dependency {}", ID(m.peer, m.counter), dep)};
    });
    if (failure) return std::unexpected(*failure);
  }
  return {};
}

}  // namespace quib
