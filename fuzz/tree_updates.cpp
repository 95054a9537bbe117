// Update blobs (tree edits above all: moves of nodes never created, cycles,
// creates under themselves) imported into fresh documents one by one, in
// the given order and in reverse, and as one batch. Each blob is taken or
// refused alike in every order, every order ends at the same version and
// value, and what was taken exports a snapshot that loads back to that
// value (the same as a reader sees it: same_value.h).
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fuzz/support/doc_fuzz.h"
#include "fuzz/support/same_value.h"

namespace {

quib::QuibValue value_of(const quib::QuibDoc& doc) {
  auto v = doc.get_deep_value();
  kiv::fuzz::require(v.has_value());
  return std::move(*v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto blobs = kiv::fuzz::read_blobs(data, size, 8);
  if (blobs.empty()) return 0;

  quib::QuibDoc forward = quib::QuibDoc::new_doc();
  std::vector<bool> taken;
  for (const auto& blob : blobs) taken.push_back(forward.import(blob).has_value());

  quib::QuibDoc backward = quib::QuibDoc::new_doc();
  for (std::size_t i = blobs.size(); i-- > 0;) {
    kiv::fuzz::require(backward.import(blobs[i]).has_value() == taken[i]);
  }
  kiv::fuzz::require(forward.oplog_vv() == backward.oplog_vv());
  const quib::QuibValue value = value_of(forward);
  kiv::fuzz::require(kiv::fuzz::same_value(value_of(backward), value));

  quib::QuibDoc batched = quib::QuibDoc::new_doc();
  std::vector<std::span<const std::uint8_t>> views(blobs.begin(), blobs.end());
  auto results = batched.import_batch(views);
  kiv::fuzz::require(results.has_value());
  for (std::size_t i = 0; i < blobs.size(); ++i) kiv::fuzz::require((*results)[i].has_value() == taken[i]);
  kiv::fuzz::require(kiv::fuzz::same_value(value_of(batched), value));

  auto snapshot = forward.export_blob(quib::ExportMode::snapshot());
  kiv::fuzz::require(snapshot.has_value());
  auto loaded = quib::QuibDoc::from_snapshot(*snapshot);
  kiv::fuzz::require(loaded.has_value());
  kiv::fuzz::require(kiv::fuzz::same_value(value_of(*loaded), value));
  return 0;
}
