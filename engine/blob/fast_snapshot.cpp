/*
 * Writes and reads the body of a snapshot blob: length-prefixed sections for the op log, the
 * current state and the state at a shallow root. Encoding exports the op log, then completes and
 * flushes the state store and exports that. Decoding needs an empty document: it splits the
 * sections, loads the op log, then fills the state from its image or, without one, by computing a
 * diff over the history and applying it. The op log has to come first, since the state's version,
 * row limit and root are all taken from it.
 */
#include "engine/blob/fast_snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <utility>

#include "engine/columnar/strategy/rle.h"
#include "engine/common/assert.h"
#include "engine/common/little_endian.h"
#include "engine/diff_calc/diff_calc.h"
#include "engine/blob/fast_updates.h"
#include "engine/state/container_store/inner_store.h"
#include "engine/utils/kv_wrapper.h"

namespace quib {
namespace {

// Stands for a missing state section. An empty section would not do, because
// parse_snapshot_sections takes that as a state image of zero bytes.
constexpr std::uint8_t kNoState = 'E';

// Reads one section at `pos` as a slice of `body`.
QuibResult<SharedBytes> read_section(const SharedBytes& body, std::size_t& pos, const char* name) {
  // `pos` never passes the end of the body, so this subtraction cannot wrap.
  if (body.size() - pos < 4)
    return std::unexpected(QuibError::DecodeError{fmt::format("Invalid snapshot: {} section length is cut off", name)});
  const std::uint8_t* p = body.data() + pos;
  const std::uint64_t len = load_u32_le(p);
  pos += 4;
  // Compared with what is left, not by adding to `pos`, so a huge length cannot overflow. In a
  // 10-byte body with `pos` now at 4, a length of 6 fits and 7 is refused.
  if (len > body.size() - pos)
    return std::unexpected(QuibError::DecodeError{fmt::format("Invalid snapshot: {} section is cut off", name)});
  SharedBytes out = body.slice(pos, pos + static_cast<std::size_t>(len));
  pos += static_cast<std::size_t>(len);
  return out;
}

// The same vector built by inserting its peers in ascending order. Its byte
// form lists entries in the hash table's order, which depends on the order
// the peers arrived in; rebuilt this way, two documents that hold the same
// history write the same "vv" bytes.
VersionVector canonical_vv(const VersionVector& vv) {
  std::vector<std::pair<PeerID, Counter>> entries(vv.begin(), vv.end());
  std::sort(entries.begin(), entries.end());
  VersionVector out;
  for (auto [peer, end] : entries) out.insert(peer, end);
  return out;
}

}  // namespace

// Each section is a 4-byte little-endian length and then its bytes, in the order
// parse_snapshot_sections reads them. A 100-byte op log with no state and no root state takes 104
// + 5 + 4 = 113 bytes. All sizes are checked before the first append, so an oversized section
// leaves `out` as it was.
QuibResult<void> encode_snapshot_sections(const FastSnapshotBody& body, std::vector<std::uint8_t>& out) {
  const SharedBytes no_state = SharedBytes::copy_of(std::string_view("E"));
  const SharedBytes* sections[3] = {&body.oplog_bytes, body.state_bytes ? &*body.state_bytes : &no_state,
                                    &body.shallow_root_state_bytes};
  std::size_t total = 0;
  for (const SharedBytes* s : sections) {
    if (s->size() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(
          QuibError::Unknown{fmt::format("snapshot section of {} bytes does not fit a 32-bit length", s->size())});
    total += 4 + s->size();
  }
  // `out` may already hold the blob header, so its present size is added to the sections' total.
  out.reserve(out.size() + total);
  for (const SharedBytes* s : sections) {
    append_u32_le(out, static_cast<std::uint32_t>(s->size()));
    out.insert(out.end(), s->data(), s->data() + s->size());
  }
  return {};
}

QuibResult<FastSnapshotBody> parse_snapshot_sections(SharedBytes body) {
  std::size_t pos = 0;
  auto oplog = read_section(body, pos, "op log");
  if (!oplog) return std::unexpected(oplog.error());
  auto state = read_section(body, pos, "state");
  if (!state) return std::unexpected(state.error());
  auto shallow = read_section(body, pos, "shallow root");
  if (!shallow) return std::unexpected(shallow.error());
  // The sections must fill the body exactly; leftover bytes are an error and are not skipped.
  if (pos != body.size()) return std::unexpected(QuibError::DecodeError{"Invalid snapshot: bytes after the last section"});
  FastSnapshotBody out;
  out.oplog_bytes = std::move(*oplog);
  // A lone 'E' leaves state_bytes unset, which later makes decode_snapshot rebuild the state from
  // the ops.
  if (!(state->size() == 1 && (*state)[0] == kNoState)) out.state_bytes = std::move(*state);
  out.shallow_root_state_bytes = std::move(*shallow);
  return out;
}

QuibResult<SharedBytes> encode_oplog_image(OpLog& oplog) {
  return change_store_of(oplog).encode_all(canonical_vv(oplog.vv()), oplog.frontiers());
}

// Leaves the root state section empty, a form that decode_snapshot accepts for a whole history
// only.
QuibResult<FastSnapshotBody> encode_fast_snapshot(OpLog& oplog, AppState& state) {
  QUIB_ASSERT_MSG(!state.in_txn(), "assertion failed: !state.is_in_txn()");
  // Decoding puts the loaded state at the op log's heads, so a state image from another version
  // would be read back under the wrong one.
  QUIB_ASSERT_MSG(state.frontiers() == oplog.frontiers(), "a snapshot is encoded from the latest version");
  FastSnapshotBody body;
  auto image = encode_oplog_image(oplog);
  if (!image) return std::unexpected(image.error());
  body.oplog_bytes = std::move(*image);
  if (auto alive = state.ensure_all_alive_containers(); !alive) return std::unexpected(alive.error());
  // The export below reads the kv beneath the store, so the flush must come after the containers
  // are completed and before export_all.
  state.store().flush();
  auto state_image = state.store().kv().export_all();
  if (!state_image) return std::unexpected(state_image.error());
  body.state_bytes = std::move(*state_image);
  return body;
}

QuibResult<std::vector<std::uint8_t>> encode_snapshot_blob(OpLog& oplog, AppState& state) {
  auto body = encode_fast_snapshot(oplog, state);
  if (!body) return std::unexpected(body.error());
  return encode_with_header(EncodeMode::FastSnapshot,
                            [&](std::vector<std::uint8_t>& out) { return encode_snapshot_sections(*body, out); });
}

// The mode is checked before the copy, so a refused body is never copied. The sections need shared
// ownership, which a view of the caller's buffer cannot give.
QuibResult<ImportStatus> decode_fast_snapshot(OpLog& oplog, AppState& state, ContainerHistoryCache& history,
                                              EncodeMode mode, ByteView body, InternalString origin,
                                              bool changes_unread) {
  if (mode == EncodeMode::OutdatedSnapshot) return std::unexpected(QuibError::ImportUnsupportedEncodingMode{});
  if (mode != EncodeMode::FastSnapshot) return std::unexpected(QuibError::DecodeError{"Invalid encode mode"});
  return decode_fast_snapshot(oplog, state, history, mode, SharedBytes::copy_of(body), std::move(origin),
                              changes_unread);
}

QuibResult<ImportStatus> decode_fast_snapshot(OpLog& oplog, AppState& state, ContainerHistoryCache& history,
                                              EncodeMode mode, SharedBytes body, InternalString origin,
                                              bool changes_unread) {
  if (mode == EncodeMode::OutdatedSnapshot) return std::unexpected(QuibError::ImportUnsupportedEncodingMode{});
  if (mode != EncodeMode::FastSnapshot) return std::unexpected(QuibError::DecodeError{"Invalid encode mode"});
  auto sections = parse_snapshot_sections(std::move(body));
  if (!sections) return std::unexpected(sections.error());
  if (auto r = decode_snapshot(*sections, oplog, state, history, std::move(origin), changes_unread); !r)
    return std::unexpected(r.error());
  ImportStatus status;
  // Spans start at 0 because the op log was empty before the load. A vector of peer 7 at 120 and
  // peer 9 at 0 reports 0..120 for peer 7 and nothing for peer 9.
  for (auto [peer, end] : oplog.vv())
    if (end > 0) status.success.emplace(peer, CounterSpan{0, end});
  return status;
}

namespace {

// Every change of a shallow history but the root's own depends only on kept
// ops; the causal graph has no node for anything else. Reads every block.
QuibResult<void> check_kept_dependencies(OpLog& oplog) {
  const ImVersionVector& cut = oplog.dag().shallow_root_vv();
  // Set only when the root is a single op; otherwise no change is exempt. The exemption compares a
  // change's first op id, so the root change must begin exactly at the root.
  const std::optional<ID> root = oplog.dag().shallow_root_frontiers().as_single();
  const VersionVector& vv = oplog.vv();
  bool sound = true;
  auto visited = change_store_of(oplog).visit_all_changes([&](const Change& change) {
    if (!sound || (root && change.id == *root)) return;
    // Only the root may stand without dependencies here; another such change would be a second
    // beginning.
    if (change.deps.empty()) sound = false;
    change.deps.for_each([&](ID dep) {
      // `cut` holds the first kept counter of each peer. With peer 5 cut at 40, a dependency on
      // its op 39 is refused, while op 40 passes if the op log's vector includes it.
      if (dep.counter < cut.end_of(dep.peer) || !vv.includes_id(dep)) sound = false;
    });
  });
  // A failed read is reported ahead of a bad dependency, since the walk may not have seen every
  // change.
  if (!visited) return std::unexpected(visited.error());
  if (!sound)
    return std::unexpected(QuibError::DecodeError{"Invalid snapshot: a change depends on history the snapshot left out"});
  return {};
}

// The states at the shallow root come first, then the state image (which
// wins where both hold a container) or, without one, the ops from the root
// to the latest version, replayed as a checkout.
QuibResult<void> decode_shallow(const FastSnapshotBody& body, OpLog& oplog, AppState& state,
                                ContainerHistoryCache& history, InternalString origin) {
  if (body.shallow_root_state_bytes.empty())
    return std::unexpected(QuibError::DecodeError{"Invalid snapshot: a shallow history without its root state"});
  QUIB_ASSERT_MSG(!state.shallow_root_store(), "assertion failed: self.shallow_root_store.is_none()");
  const Frontiers& root = oplog.dag().shallow_root_frontiers();
  {
    // A temporary store opens the root image just to compare its recorded frontiers with the op
    // log's root, before the document's own stores take anything in.
    KvWrapper probe;
    if (auto r = probe.import_all(body.shallow_root_state_bytes); !r) return std::unexpected(r.error());
    std::optional<SharedBytes> fr = probe.get(as_bytes(kFrontiersKey));
    if (!fr) return std::unexpected(QuibError::DecodeError{"Invalid snapshot: the root state has no frontiers"});
    SliceReader reader(fr->view());
    auto decoded = Frontiers::deserialize(reader);
    if (!decoded) return std::unexpected(QuibError::DecodeError{"Decode Frontiers error"});
    if (!(*decoded == root))
      return std::unexpected(QuibError::DecodeError{"Invalid snapshot: the root state is not at the history's start"});
  }
  if (auto r = check_kept_dependencies(oplog); !r) return r;
  // The root image goes into two stores: this one stays at the root and is shared by the state and
  // the history cache, while the document's own store also takes the newer state image.
  auto shallow = std::make_shared<ShallowRootState>(state.arena(), state.store().config());
  if (auto r = shallow->store.import_two_images(body.shallow_root_state_bytes, SharedBytes()); !r) return r;
  if (auto r = state.store().import_two_images(body.shallow_root_state_bytes,
                                               body.state_bytes ? *body.state_bytes : SharedBytes());
      !r)
    return r;
  state.set_shallow_root_store(shallow);
  history.set_shallow_root_state(shallow);
  if (body.state_bytes) return state.init_from_snapshot(oplog.frontiers(), oplog, history, {}, false, std::move(origin));

  if (auto r = state.init_from_snapshot(root, oplog, history, {}, false, origin); !r) return r;
  // The root is already the latest version, so there are no ops to replay.
  if (root == oplog.frontiers()) return {};
  std::optional<VersionVector> root_vv = oplog.dag().frontiers_to_vv(root);
  if (!root_vv) return std::unexpected(QuibError::DecodeError{"Invalid snapshot: the history's start is not in it"});
  DiffCalculator calc(DiffCalculator::RetainMode::Once);
  auto diff = calc.calc_diff(oplog, history, state.arena(), *root_vv, root, oplog.vv(), oplog.frontiers());
  if (!diff) return std::unexpected(diff.error());
  // This batch is labelled "checkout" and does not carry the caller's origin, unlike the import
  // batch at the end of decode_snapshot.
  return state.apply_diff(RecordedDiffBatch{oplog.frontiers(), std::move(diff->diffs), InternalString("checkout"),
                                            TriggerKind::Checkout},
                          diff->mode);
}

}  // namespace

QuibResult<void> decode_snapshot(const FastSnapshotBody& body, OpLog& oplog, AppState& state,
                                 ContainerHistoryCache& history, InternalString origin, bool changes_unread) {
  // A document that already holds history is a caller's mistake and ends in fatal, whereas bad
  // input bytes come back as errors.
  if (!oplog.vv().empty() || !state.arena().can_import_snapshot())
    fatal("InternalError importing snapshot to an non-empty doc");
  if (auto r = state.check_can_import_snapshot(); !r) return r;
  QUIB_ASSERT_MSG(state.frontiers().empty(), "assertion failed: state.frontiers.is_empty()");
  QUIB_ASSERT_MSG(oplog.frontiers().empty(), "assertion failed: oplog.frontiers().is_empty()");
  // Without a state image the state is made from the history.
  if (auto r = oplog.dag().load_from_change_store(body.oplog_bytes, changes_unread && body.state_bytes.has_value());
      !r)
    return r;
  // The cut vector decides which kind of history this is. The two checks that follow refuse a
  // whole history that still names a root or brings a root state.
  if (!oplog.dag().shallow_root_vv().empty()) return decode_shallow(body, oplog, state, history, std::move(origin));
  if (!oplog.dag().shallow_root_frontiers().empty())
    return std::unexpected(QuibError::DecodeError{"Invalid snapshot: a history start with nothing before it"});
  if (!body.shallow_root_state_bytes.empty())
    return std::unexpected(QuibError::DecodeError{"Invalid snapshot: a root state for a whole history"});
  if (body.state_bytes) {
    // Every element, item or node of a state was made by an op, so no
    // stored body may hold more rows than the op log has ops.
    std::uint64_t ops = 0;
    // Ends of 120 and 30 allow 150 rows. A negative end counts as 0, as it would otherwise turn
    // into a huge unsigned number and lift the limit.
    for (auto [peer, end] : oplog.vv()) ops += static_cast<std::uint64_t>(std::max<Counter>(end, 0));
    const auto max_rows = static_cast<std::size_t>(std::min<std::uint64_t>(ops, kDefaultMaxColumnValues));
    if (auto r = state.store().import_image(*body.state_bytes, max_rows); !r) return std::unexpected(r.error());
    return state.init_from_snapshot(oplog.frontiers(), oplog, history, {}, false, std::move(origin));
  }

  // No state image: the state is rebuilt from the history, so that it shows
  // what the op log holds instead of an empty document at its version.
  if (auto r = state.init_from_snapshot(Frontiers(), oplog, history, {}, false, origin); !r) return r;
  // Without ops there is nothing to replay, and the state stays at the empty version set just
  // above.
  if (oplog.vv().empty()) return {};
  DiffCalculator calc(DiffCalculator::RetainMode::Once);
  // The diff runs from the empty version to the op log's heads, so applying it yields the whole
  // current state in one batch.
  auto diff = calc.calc_diff(oplog, history, state.arena(), VersionVector(), Frontiers(), oplog.vv(), oplog.frontiers());
  if (!diff) return std::unexpected(diff.error());
  return state.apply_diff(RecordedDiffBatch{oplog.frontiers(), std::move(diff->diffs), std::move(origin),
                                            TriggerKind::Import},
                          diff->mode);
}

}  // namespace quib
