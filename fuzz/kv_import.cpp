// Feeds arbitrary bytes to the key-value store's image import. The first
// byte picks the mode: with bit 0 set, the rest has its block and index
// checksums recomputed first, so that the inputs reach the block decoder.
// Whatever imports must scan, look up and export without fault; an image
// whose keys ascend must come back from its export with the same entries.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kv_store/block.h"
#include "engine/kv_store/mem_store.h"
#include "fuzz/support/kv_reseal.h"

namespace {

std::vector<std::pair<std::string, std::string>> scan_all(const quib::KvStore& store, bool backwards) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = store.scan(quib::Bound::unbounded(), quib::Bound::unbounded());
  while (auto e = backwards ? it->next_back() : it->next()) out.emplace_back(e->key.text(), e->value.text());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> image(data + 1, data + size);
  if (data[0] & 1) kiv::fuzz::reseal_kv_image(image);

  quib::MemKvStore store(4096, quib::CompressionType::LZ4, false);
  if (!store.import_all(quib::SharedBytes(image))) return 0;
  auto forward = scan_all(store, false);
  auto backward = scan_all(store, true);
  bool ascending = true;
  for (std::size_t i = 1; i < forward.size(); ++i) ascending = ascending && forward[i - 1].first < forward[i].first;
  for (const auto& [k, v] : forward) {
    auto got = store.get(quib::as_bytes(k));
    if (ascending && (!got || got->text() != v)) std::abort();
  }
  // Mixed ends over a bounded range.
  if (!forward.empty()) {
    auto it = store.scan(quib::Bound::included(quib::as_bytes(forward.front().first)),
                         quib::Bound::excluded(quib::as_bytes(forward.back().first)));
    for (int step = 0; step < 64; ++step) {
      if (!(step % 3 ? it->next() : it->next_back())) break;
    }
  }
  store.set(quib::as_bytes("\xff\xff"), quib::SharedBytes::copy_of(std::string_view("x")));
  auto exported = store.export_all();
  if (!exported || !ascending) return 0;
  quib::MemKvStore again(4096, quib::CompressionType::LZ4, false);
  if (!again.import_all(*exported)) std::abort();
  auto round_trip = scan_all(again, false);
  auto is_marker = [](const auto& e) { return e.first == "\xff\xff"; };
  std::erase_if(round_trip, is_marker);
  std::vector<std::pair<std::string, std::string>> want = forward;
  std::erase_if(want, is_marker);
  if (round_trip != want) std::abort();
  std::reverse(backward.begin(), backward.end());
  if (backward != forward) std::abort();
  return 0;
}
