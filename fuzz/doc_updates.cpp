// Delta files or a peer's delta imported on top of a small real project
// (fuzz/base/project.quib, written by kiv): the blobs go in as one batch,
// the way a project opens its delta files, and then one by one into a
// second copy; both must agree. The result is then read and written the way
// the app does (see exercise_doc).
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/support/doc_fuzz.h"

#ifndef KIV_SOURCE_DIR
#error "the fuzz targets need KIV_SOURCE_DIR"
#endif

namespace {

const quib::SharedBytes& base_snapshot() {
  static const quib::SharedBytes base = [] {
    std::ifstream in(KIV_SOURCE_DIR "/fuzz/base/project.quib", std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    kiv::fuzz::require(!bytes.empty());
    return quib::SharedBytes(std::move(bytes));
  }();
  return base;
}

std::shared_ptr<quib::QuibDoc> open_base() {
  auto doc = quib::QuibDoc::from_snapshot(base_snapshot());
  kiv::fuzz::require(doc.has_value());
  kiv::fuzz::require(doc->set_peer_id(0x4b4956).has_value());
  return std::make_shared<quib::QuibDoc>(std::move(*doc));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto blobs = kiv::fuzz::read_blobs(data, size, 12);
  if (blobs.empty()) return 0;
  std::vector<std::span<const std::uint8_t>> views(blobs.begin(), blobs.end());

  auto batched = open_base();
  const quib::VersionVector before = batched->oplog_vv();
  auto results = batched->import_batch(views);
  if (!results) return 0;

  auto one_by_one = open_base();
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    auto single = one_by_one->import(blobs[i]);
    kiv::fuzz::require(single.has_value() == (*results)[i].has_value());
  }
  kiv::fuzz::require(batched->oplog_vv() == one_by_one->oplog_vv());
  // Nothing stored is lost: the project's own history stays.
  kiv::fuzz::require(batched->oplog_vv().partial_cmp(before) >= 0);
  auto a = batched->get_deep_value();
  auto b = one_by_one->get_deep_value();
  kiv::fuzz::require(a.has_value() == b.has_value());
  if (a && b) kiv::fuzz::require(*a == *b);

  kiv::fuzz::exercise_doc(batched);
  return 0;
}
