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

namespace {

std::uint32_t load_u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void store_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Best effort: walks the index as far as it parses and seals what it finds.
void reseal(std::vector<std::uint8_t>& b) {
  if (b.size() < 17) return;
  const std::size_t meta = load_u32(b, b.size() - 4);
  if (meta + 12 > b.size()) return;
  std::size_t count = load_u32(b, meta);
  std::size_t at = meta + 4;
  const std::size_t end = b.size() - 8;
  std::vector<std::size_t> offsets;
  while (count-- > 0 && offsets.size() < 4096) {
    if (at + 7 > end) return;
    offsets.push_back(load_u32(b, at));
    std::size_t first = b[at + 4] | (b[at + 5] << 8);
    at += 6 + first;
    if (at + 1 > end) return;
    bool large = (b[at] & 0x80) != 0;
    at += 1;
    if (!large) {
      if (at + 2 > end) return;
      at += 2 + (b[at] | (b[at + 1] << 8));
    }
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    std::size_t s = offsets[i];
    std::size_t e = i + 1 < offsets.size() ? offsets[i + 1] : meta;
    if (s < 5 || e > meta || e < s + 4) continue;
    store_u32(b, e - 4, quib::checksum32(quib::ByteView(b).subspan(s, e - s - 4)));
  }
  store_u32(b, end, quib::checksum32(quib::ByteView(b).subspan(meta + 4, end - meta - 4)));
}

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
  if (data[0] & 1) reseal(image);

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
