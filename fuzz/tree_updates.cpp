// Update blobs (tree edits above all: moves of nodes never created, cycles,
// creates under themselves) imported into fresh documents one by one, in
// the given order and in reverse, and as one batch. Each blob is taken or
// refused alike in every order, every order ends at the same version and
// value, and what was taken exports a snapshot that loads back to that
// value (the same as a reader sees it: same_value.h).
//
// Blobs may forge a change: give a change id that another blob also
// carries other ops. An importer holds the first copy it meets and drops
// the other as known, and nothing in the bytes says which one is genuine,
// so two orders that met different copies hold different histories. The
// orders are held to one value where they hold one history; the snapshot
// always has to load back to the document's value.
#include <cstdint>
#include <span>
#include <utility>
#include <algorithm>
#include <optional>
#include <vector>

#include "engine/common/column_cursor.h"
#include "engine/oplog/change_store.h"
#include "engine/shared_arena/shared_arena.h"
#include "fuzz/support/doc_fuzz.h"
#include "fuzz/support/same_value.h"

namespace {

quib::QuibValue value_of(const quib::QuibDoc& doc) {
  auto v = doc.get_deep_value();
  kiv::fuzz::require(v.has_value());
  return std::move(*v);
}

// Every change of the document's whole history, printed, in order; none
// where the history cannot be exported whole (a shallow document).
std::optional<std::vector<std::string>> history_of(quib::QuibDoc& doc) {
  auto blob = doc.export_blob(quib::ExportMode::updates(quib::VersionVector()));
  if (!blob) return std::nullopt;
  kiv::fuzz::require(blob->size() >= quib::kBlobHeaderSize);
  std::vector<std::string> changes;
  quib::ColumnCursor frames(std::span<const std::uint8_t>(*blob).subspan(quib::kBlobHeaderSize));
  while (frames.remaining() > 0) {
    auto len = frames.read_varint();
    kiv::fuzz::require(len.has_value());
    auto block = frames.take_bytes(*len);
    kiv::fuzz::require(block.has_value());
    quib::SharedArena arena;
    auto decoded = quib::decode_block_changes_since(*block, arena,
                                                    quib::VersionVector());
    kiv::fuzz::require(decoded.has_value());
    for (const quib::Change& change : *decoded) changes.push_back(fmt::format("{:?}", change));
  }
  std::sort(changes.begin(), changes.end());
  return changes;
}

bool same_history(quib::QuibDoc& a, quib::QuibDoc& b) { return history_of(a) == history_of(b); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto blobs = kiv::fuzz::read_blobs(data, size, 8);
  if (blobs.empty()) return 0;

  quib::QuibDoc forward = quib::QuibDoc::new_doc();
  std::vector<bool> taken;
  for (const auto& blob : blobs) taken.push_back(forward.import(blob).has_value());

  quib::QuibDoc backward = quib::QuibDoc::new_doc();
  std::vector<bool> taken_backward(blobs.size());
  for (std::size_t i = blobs.size(); i-- > 0;) taken_backward[i] = backward.import(blobs[i]).has_value();
  const quib::QuibValue value = value_of(forward);
  if (same_history(forward, backward)) {
    kiv::fuzz::require(taken_backward == taken);
    kiv::fuzz::require(forward.oplog_vv() == backward.oplog_vv());
    kiv::fuzz::require(kiv::fuzz::same_value(value_of(backward), value));
  }

  quib::QuibDoc batched = quib::QuibDoc::new_doc();
  std::vector<std::span<const std::uint8_t>> views(blobs.begin(), blobs.end());
  auto results = batched.import_batch(views);
  kiv::fuzz::require(results.has_value());
  if (same_history(forward, batched)) {
    for (std::size_t i = 0; i < blobs.size(); ++i) kiv::fuzz::require((*results)[i].has_value() == taken[i]);
    kiv::fuzz::require(kiv::fuzz::same_value(value_of(batched), value));
  }

  auto snapshot = forward.export_blob(quib::ExportMode::snapshot());
  kiv::fuzz::require(snapshot.has_value());
  auto loaded = quib::QuibDoc::from_snapshot(*snapshot);
  kiv::fuzz::require(loaded.has_value());
  kiv::fuzz::require(kiv::fuzz::same_value(value_of(*loaded), value));
  return 0;
}
