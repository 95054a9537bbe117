/*
 * Tests the in-memory key-value store by comparing what it reads back with plain std::map models.
 * Most tests turn a model into an image by way of a throwaway store, import that image, and often
 * write on top of it, so that entries in memory lie over entries in tables. Reads then go through
 * scans, entry and block visits, readers or single lookups, and exports are checked for content
 * and for which stored bytes they reuse. The last test runs random operations on one store beside
 * a model that tracks memory writes, image content and live content separately.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "engine/common/log.h"
#include "engine/common/parallel.h"
#include "engine/kv_store/mem_store.h"
#include "tests/engine/kv_store/kv_test_util.h"

namespace quib {
namespace {

using testing::B;
using testing::S;

using Model = std::map<std::string, std::string>;

// Drains a forward scan into a map. Inserting would hide a key yielded twice, so that is checked
// before each insert. The order of the scan is not checked, since the map sorts whatever comes.
Model contents(const KvStore& store, const Bound& start = Bound::unbounded(), const Bound& end = Bound::unbounded()) {
  Model out;
  auto it = store.scan(start, end);
  while (auto e = it->next()) {
    EXPECT_FALSE(out.contains(S(e->key))) << "yielded twice: " << S(e->key);
    out[S(e->key)] = S(e->value);
  }
  return out;
}

// What visit_entries() yields, checked to ascend strictly.
Model visited(const KvStore& store) {
  Model out;
  store.visit_entries([&](ByteView key, ByteView value) {
    std::string k = S(key);
    // The last key in the map is the largest so far, so the strict comparison catches a repeat as
    // well as a step back. The empty test covers the first key, when there is no last element to
    // read.
    EXPECT_TRUE(out.empty() || out.rbegin()->first < k) << "out of order: " << k;
    out[k] = S(value);
    return true;
  });
  return out;
}

// Padding to seven digits makes byte order agree with number order: k0000009 sorts before
// k0000010, while an unpadded k10 would sort before k9. Tests that reason about neighbouring keys
// or the first keys of a walk rely on this.
std::string key_of(int i) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "k%07d", i);
  return buf;
}

// Gets an image by writing the entries to a temporary store and exporting it. The model must not
// be empty if a real image is wanted, since an export with nothing live gives an empty one.
SharedBytes image_of(const Model& entries) {
  MemKvStore store(4096, CompressionType::LZ4, false);
  for (const auto& [k, v] : entries) store.set(as_bytes(k), B(v));
  auto image = store.export_all();
  EXPECT_TRUE(image.has_value());
  return *image;
}

TEST(MemKvStore, DeletionMarksAndCompareAndSwap) {
  MemKvStore store(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(store.import_all(image_of({{"a", "img"}, {"b", "img"}, {"c", "img"}})).has_value());
  // An empty value is stored as a deletion mark, which hides the image's "b" from lookups, the
  // count and scans alike, although the table still holds it.
  store.set(as_bytes("b"), SharedBytes());
  EXPECT_FALSE(store.get(as_bytes("b")).has_value());
  EXPECT_FALSE(store.contains_key(as_bytes("b")));
  EXPECT_EQ(store.len(), 2u);
  EXPECT_EQ(contents(store), (Model{{"a", "img"}, {"c", "img"}}));

  std::size_t before = store.size();
  // Removing a key the store does not hold returns nothing but still records a mark. The key
  // "never" has five bytes and the mark's value is empty, hence the growth by 5.
  EXPECT_FALSE(store.remove(as_bytes("never")).has_value());
  EXPECT_EQ(store.size(), before + 5);  // the mark counts its key
  EXPECT_EQ(S(*store.remove(as_bytes("a"))), "img");

  struct Case {
    const char* key;
    std::optional<std::string> expected;
    bool swapped;
  } cases[] = {
      {"b", std::nullopt, true},     // deleted key reads as none
      {"c", std::string("im"), false},   // a prefix of the current value is not equal
      {"c", std::string("imgx"), false},
      {"c", std::nullopt, false},
      {"c", std::string("img"), true},
      {"never", std::string("x"), false},
  };
  // The cases share one store and depend on their order. The failed swaps on "c" must leave "img"
  // in place for the fifth case to succeed, and "never" carries the mark from the removal above,
  // so expecting "x" fails.
  for (const auto& c : cases) {
    std::optional<ByteView> expected;
    if (c.expected) expected = as_bytes(*c.expected);
    EXPECT_EQ(store.compare_and_swap(as_bytes(c.key), expected, B("new")), c.swapped) << c.key;
  }
  EXPECT_EQ(contents(store), (Model{{"b", "new"}, {"c", "new"}}));
  EXPECT_TRUE(store.compare_and_swap(as_bytes("c"), as_bytes("new"), SharedBytes()));  // swap to a deletion
  EXPECT_FALSE(store.contains_key(as_bytes("c")));
}

// Memory writes win over images whatever the order of the calls, and a later image wins over an
// earlier one. So "both" reads "second", while "written" stays "mine" although both images arrived
// after it.
TEST(MemKvStore, ImportPrecedence) {
  MemKvStore store(4096, CompressionType::LZ4, false);
  store.set(as_bytes("written"), B("mine"));
  ASSERT_TRUE(store.import_all(image_of({{"both", "first"}, {"written", "first"}})).has_value());
  ASSERT_TRUE(store.import_all(image_of({{"both", "second"}, {"written", "second"}, {"x", "2"}})).has_value());
  EXPECT_EQ(contents(store), (Model{{"both", "second"}, {"written", "mine"}, {"x", "2"}}));
  // An empty image is accepted but adds no table, so the count stays at the two real imports.
  EXPECT_TRUE(store.import_all(SharedBytes()).has_value());
  EXPECT_EQ(store.tables().size(), 2u);

  // The length is passed explicitly because the literal contains zero bytes, and a view made from
  // the bare pointer would end at the first of them. Four letters and six zeros make the 10.
  auto bad = store.import_all(SharedBytes::copy_of(std::string_view("XUIB\0\0\0\0\0\0", 10)));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Decode error: (Invalid magic number)");
  EXPECT_EQ(store.tables().size(), 2u);

  // After a non-empty export the store is its image and nothing else.
  auto image = store.export_all();
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(store.mem_table().empty());
  ASSERT_EQ(store.tables().size(), 1u);
  // The new table reads from the very buffer that was returned, not from a copy. With the memory
  // table empty, that buffer is all that size() counts.
  EXPECT_TRUE(store.tables()[0]->data().shares_buffer_with(*image));
  EXPECT_EQ(contents(store), (Model{{"both", "second"}, {"written", "mine"}, {"x", "2"}}));
  EXPECT_EQ(store.size(), image->size());
}

// An export over one table, which copies the table's untouched blocks, runs
// inside a debug-level span; the merge of several tables does not.
TEST(MemKvStore, ExportOverOneTableRunsInItsDiagnosticSpan) {
  std::vector<std::string> seen;
  ScopedLogCollector collect(LogLevel::kDebug, [&](const LogEvent& e) {
    seen.push_back(fmt::format("{} {} {}", static_cast<int>(e.kind), e.target, e.message));
  });
  MemKvStore store(4096, CompressionType::LZ4, false);
  // image_of() exports too while the collector listens, but from a store without a table, so it
  // adds no event to the two expected below.
  ASSERT_TRUE(store.import_all(image_of({{"a", "1"}})).has_value());
  store.set(as_bytes("b"), B("2"));
  ASSERT_TRUE(store.export_all().has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"1 quib_internal::kv_store::mem_store export_with_encoded_block",
                                            "2 quib_internal::kv_store::mem_store export_with_encoded_block"}));
  seen.clear();
  // The export above left one table, and this import makes it two, so the next export takes the
  // merging path and nothing is collected.
  ASSERT_TRUE(store.import_all(image_of({{"c", "3"}})).has_value());
  ASSERT_TRUE(store.export_all().has_value());
  EXPECT_TRUE(seen.empty());
}

// With nothing live, an export returns an empty image and must leave the store as it was. The mark
// on "a" and the table beneath it stay together: if the mark alone were dropped, the image's "a"
// would become visible again.
TEST(MemKvStore, ExportOfNothingLiveChangesNothing) {
  MemKvStore store(4096, CompressionType::LZ4, false);
  EXPECT_TRUE(store.export_all()->empty());
  ASSERT_TRUE(store.import_all(image_of({{"a", "1"}})).has_value());
  store.remove(as_bytes("a"));
  EXPECT_TRUE(store.export_all()->empty());
  EXPECT_EQ(store.mem_table().size(), 1u);
  EXPECT_EQ(store.tables().size(), 1u);
}

TEST(MemKvStore, ScanEdgeCases) {
  MemKvStore store(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(store.import_all(image_of({{"a", "img"}, {"b", "img"}})).has_value());
  store.set(as_bytes("a"), B("mem"));
  // The range holds one key, present in both memory and the table. Whichever end takes it must
  // give the memory value, and afterwards both ends must be exhausted, or the same key or its
  // older value would come out on the other side.
  for (bool from_back : {false, true}) {
    auto it = store.scan(Bound::included(as_bytes("a")), Bound::included(as_bytes("a")));
    auto e = from_back ? it->next_back() : it->next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(S(e->value), "mem");
    EXPECT_FALSE(it->next().has_value());
    EXPECT_FALSE(it->next_back().has_value());
  }
  struct Case {
    Bound start, end;
  } empty_cases[] = {
      {Bound::included(as_bytes("a")), Bound::excluded(as_bytes("a"))},
      {Bound::excluded(as_bytes("a")), Bound::excluded(as_bytes("a"))},
      {Bound::included(as_bytes("b")), Bound::included(as_bytes("a"))},  // crossing
      {Bound::excluded(as_bytes("b")), Bound::unbounded()},
  };
  // None of these ranges can hold a key: the first two shut out their only candidate, the third
  // runs backwards, and the last starts beyond "b", the largest key in the store.
  for (const auto& c : empty_cases) EXPECT_TRUE(contents(store, c.start, c.end).empty());
  MemKvStore mem_only(4096, CompressionType::LZ4, false);
  mem_only.set(as_bytes("a"), B("1"));
  // Crossing bounds are tried again with no table imported, so the empty result has to hold for
  // entries in memory alone.
  EXPECT_TRUE(contents(mem_only, Bound::included(as_bytes("b")), Bound::included(as_bytes("a"))).empty());
}

// A store that is one image is walked block by block: large values, keys
// that share a block's first key as prefix, and a visitor that stops.
TEST(MemKvStore, VisitEntriesOfOneImage) {
  Model entries;
  // Each entry has an 8-byte key and a 40-byte value, so 500 of them come to about 24000 bytes and
  // span several blocks of 4096.
  for (int i = 0; i < 500; ++i) entries[key_of(i)] = std::string(40, static_cast<char>('a' + i % 26));
  // This value is larger than a block by itself, and its key sorts right after k0000100, which is
  // its prefix. The key "k" below is a prefix of all the others and so comes first in the walk.
  entries["k0000100big"] = std::string(10000, 'x');
  entries["k"] = "short key";
  MemKvStore store(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(store.import_all(image_of(entries)).has_value());
  ASSERT_GT(store.tables().front()->block_count(), 3u);
  EXPECT_EQ(visited(store), entries);

  std::vector<std::string> seen;
  store.visit_entries([&](ByteView key, ByteView) {
    seen.push_back(S(key));
    // The entry at hand is recorded before the answer, so sizes 1 and 2 continue and size 3 stops,
    // leaving exactly three keys.
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"k", key_of(0), key_of(1)}));

  // A write since the image is seen too, a deletion hides its entry.
  store.set(as_bytes("k"), SharedBytes());
  store.set(as_bytes("new"), B("1"));
  entries.erase("k");
  entries["new"] = "1";
  EXPECT_EQ(visited(store), entries);
}

// A reader walks an image block as the store does, also past a write made
// since the image (which it leaves out), and holds the block for its own
// lookups, never in the table's cache.
TEST(MemKvStore, ReaderWalksImageBlocksOutsideTheCache) {
  Model entries;
  for (int i = 0; i < 500; ++i) entries[key_of(i)] = std::string(40, static_cast<char>('a' + i % 26));
  entries["k0000100big"] = std::string(10000, 'x');
  MemKvStore store(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(store.import_all(image_of(entries)).has_value());
  // From here key 3 has two values: the walk must still give the one in the image, while a lookup
  // must give "since".
  store.set(as_bytes(key_of(3)), B("since"));
  const std::size_t blocks = store.image_block_count();
  ASSERT_GT(blocks, 3u);

  // Collects a whole block from any callable that walks one, so that the reader and the store go
  // through the same code. The inner visitor returns true throughout and so never cuts the block
  // short.
  auto walk = [](auto&& visit_block) {
    std::vector<std::pair<std::string, std::string>> out;
    visit_block([&](ByteView key, ByteView value) {
      out.emplace_back(S(key), S(value));
      return true;
    });
    return out;
  };
  MemKvStore fresh(4096, CompressionType::LZ4, false);
  // This store gets the same entries without the later write and serves as the reference.
  // Comparing by block number needs both images to be split into blocks alike.
  ASSERT_TRUE(fresh.import_all(image_of(entries)).has_value());
  auto reader = store.reader();
  for (std::size_t b = 0; b < blocks; ++b) {
    SCOPED_TRACE(b);
    auto from_reader = walk([&](const auto& visit) { reader->visit_image_block(b, visit); });
    auto from_store = walk([&](const auto& visit) { fresh.visit_image_block(b, visit); });
    ASSERT_FALSE(from_reader.empty());
    EXPECT_EQ(from_reader, from_store);
    // The lookups that follow read the block the walk decoded.
    const std::string& last = from_reader.back().first;
    // Key 3 is the only key whose current value differs from the image. If it happens to end a
    // block, the lookup must prefer the write, even though the reader already holds the block with
    // the older value.
    const std::string expected = last == key_of(3) ? "since" : entries.at(last);
    EXPECT_EQ(S(*reader->get(as_bytes(last))), expected);
  }
  EXPECT_EQ(store.tables().front()->cache().len(), 0u);

  // A walk that stops is cut where its visitor asked.
  std::size_t seen = 0;
  // The counter rises before the comparison: 1 < 2 continues, 2 < 2 stops, so the visitor is
  // called twice.
  reader->visit_image_block(0, [&](ByteView, ByteView) { return ++seen < 2; });
  EXPECT_EQ(seen, 2u);
}

// Runs split one image across the loop threads: together they hold every
// entry once, each in order, runs numbered in key order; a visitor that
// stops ends its own run only. With a write since the image, one run.
TEST(MemKvStore, VisitEntryRunsCoverTheImageInKeyOrder) {
  if (loop_thread_cap() < 2) GTEST_SKIP() << "one core: a single run";
  Model entries;
  // At 48 bytes an entry this is about 4.8 million bytes, or some 1170 blocks of 4096, well above
  // the 256 asserted below.
  for (int i = 0; i < 100000; ++i) entries[key_of(i)] = std::string(40, static_cast<char>('a' + i % 26));
  MemKvStore store(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(store.import_all(image_of(entries)).has_value());
  ASSERT_GT(store.tables().front()->block_count(), 256u);

  std::mutex mutex;
  std::map<std::size_t, std::vector<std::string>> runs;
  store.visit_entry_runs([&](std::size_t run, ByteView key, ByteView) {
    // Runs call the visitor from several threads at once, and a new run inserts into the shared
    // map, so the lock has to cover the lookup, the push and the size test.
    std::lock_guard lock(mutex);
    runs[run].push_back(S(key));
    return runs[run].size() < 2 || run % 2 == 0;  // odd runs stop at their second entry
  }, true);
  ASSERT_GT(runs.size(), 1u);
  Model whole;
  std::string last;
  for (const auto& [run, keys] : runs) {
    EXPECT_TRUE(std::ranges::is_sorted(keys)) << "run " << run;
    // The string starts empty and so sorts below the first run's keys. After that it holds the
    // last key recorded for the run before, which the next run must begin above.
    EXPECT_LT(last, keys.front()) << "run " << run << " begins before the run before it ends";
    if (run % 2 == 1) {
      EXPECT_EQ(keys.size(), 2u) << "run " << run;
    }
    for (const std::string& k : keys) whole[k] = entries.at(k);
    last = keys.back();
  }
  std::size_t stopped = 0;
  for (const auto& [run, keys] : runs) stopped += run % 2 == 1 ? 1 : 0;
  // At least one odd-numbered run must have existed, or the early stop would not have been tried
  // at all.
  EXPECT_GT(stopped, 0u);

  // Read once, every entry is seen and no block is kept.
  MemKvStore once(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(once.import_all(image_of(entries)).has_value());
  std::atomic<std::size_t> seen = 0;
  // The comma expression counts the entry and then yields true, so no run ends early. The counter
  // is atomic because the runs raise it from different threads without a lock.
  once.visit_entry_runs([&](std::size_t, ByteView, ByteView) { return ++seen, true; }, false);
  EXPECT_EQ(seen.load(), entries.size());
  EXPECT_EQ(once.tables().front()->cache().len(), 0u);

  store.set(as_bytes("new"), B("1"));
  runs.clear();
  // No lock is needed here, as the write reduces the walk to a single run. The key "new" is not in
  // the image, hence one entry more than the model has.
  store.visit_entry_runs([&](std::size_t run, ByteView key, ByteView) {
    runs[run].push_back(S(key));
    return true;
  }, false);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs.begin()->second.size(), entries.size() + 1);
}

// Values that fill a large block alone come as their first bytes, every
// other one whole; with a write since the image, all come whole.
TEST(MemKvStore, VisitEntryHeadsCutsOnlyLargeValues) {
  Model entries;
  for (int i = 0; i < 300; ++i) {
    // Numbers 7, 57, 107, 157, 207 and 257 get values of 20007 to 20257 bytes, far larger than a
    // block. The others get 40 bytes.
    std::string value(i % 50 == 7 ? 20000 + i : 40, static_cast<char>('a' + i % 26));
    // Digits that depend on the position break up the repeated letter, so a head read from the
    // wrong offset would not compare equal.
    for (std::size_t j = 0; j < value.size(); j += 97) value[j] = static_cast<char>('0' + j % 10);
    entries[key_of(i)] = value;
  }
  MemKvStore store(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(store.import_all(image_of(entries)).has_value());
  constexpr std::size_t kHead = 1000;
  auto heads = [&] {
    std::mutex mutex;
    std::map<std::string, std::pair<std::string, bool>> out;
    store.visit_entry_heads(kHead, [&](std::size_t, ByteView key, ByteView value, bool whole) {
      std::lock_guard lock(mutex);
      // emplace() leaves an existing entry alone and reports false, which exposes a key that two
      // runs both visit.
      EXPECT_TRUE(out.emplace(S(key), std::pair(S(value), whole)).second) << "visited twice: " << S(key);
      return true;
    });
    return out;
  };
  auto seen = heads();
  ASSERT_EQ(seen.size(), entries.size());
  std::size_t cut = 0;
  for (const auto& [key, value] : entries) {
    const auto& [got, whole] = seen.at(key);
    // A 40-byte value fits in a block and must arrive complete and flagged whole. One of 20007
    // bytes must arrive as its first 1000 bytes with the flag false.
    EXPECT_EQ(whole, value.size() <= 4096) << key;
    EXPECT_EQ(got, whole ? value : value.substr(0, kHead)) << key;
    cut += whole ? 0 : 1;
  }
  EXPECT_EQ(cut, 6u);
  EXPECT_EQ(store.tables().front()->cache().len(), 0u) << "heads are read without keeping blocks";

  store.set(as_bytes("new"), B("1"));
  entries["new"] = "1";
  seen = heads();
  ASSERT_EQ(seen.size(), entries.size());
  // The added write makes even the 20000-byte values arrive uncut, so each key is compared with
  // its full value and a true flag.
  for (const auto& [key, value] : entries) EXPECT_EQ(seen.at(key), std::pair(value, true)) << key;
}

TEST(MemKvStore, ExportOfUnchangedImageIsTheImage) {
  Model entries;
  for (int i = 0; i < 500; ++i) entries[key_of(i)] = std::string(30, 'v');
  SharedBytes image = image_of(entries);
  MemKvStore store(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(store.import_all(image).has_value());
  EXPECT_EQ(store.size(), image.size());
  auto again = store.export_all();
  ASSERT_TRUE(again.has_value());
  // Sharing the buffer is the telling check: an image encoded afresh from the same entries could
  // well have the same size, but it would not be the same memory.
  EXPECT_TRUE(again->shares_buffer_with(image));
  EXPECT_EQ(again->size(), image.size());
}

// The stored bytes of every block of a table, as they lie in its image.
std::vector<std::vector<std::uint8_t>> stored_blocks(const SsTable& table) {
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < table.block_count(); ++i) {
    std::size_t start = table.meta()[i].offset;
    // The table's meta records only where blocks start, so a block ends where the next one starts,
    // and the last ends where the meta section begins. The slice takes in the checksum at the
    // block's end.
    std::size_t end = i + 1 < table.block_count() ? table.meta()[i + 1].offset : table.meta_offset();
    out.push_back(table.data().slice(start, end).to_vector());
  }
  return out;
}

bool contains_bytes(const SharedBytes& hay, const std::vector<std::uint8_t>& needle) {
  // std::search returns the end of the searched range when it finds nothing. An empty needle would
  // count as found.
  return std::search(hay.data(), hay.data() + hay.size(), needle.begin(), needle.end()) != hay.data() + hay.size();
}

// An image whose block checksums are left to its reads: a block whose
// stored bytes no longer match their checksum fails its own check alone,
// every other block reads as imported, and neither an export nor an image
// imported on top lets the damaged block through.
TEST(MemKvStore, ChecksumsCheckedOnReadFailOnlyTheDamagedBlock) {
  Model entries;
  for (int i = 0; i < 500; ++i) entries[key_of(i)] = std::string(40, static_cast<char>('a' + i % 26));
  const SharedBytes sound = image_of(entries);
  MemKvStore probe(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(probe.import_all(sound).has_value());
  const std::size_t blocks = probe.image_block_count();
  ASSERT_GT(blocks, 3u);
  // With more than three blocks, the middle one is neither first nor last: 4 blocks give index 2.
  // So the entry at damaged + 1, used below to find the block's end, exists.
  const std::size_t damaged = blocks / 2;
  // The last byte of the block's stored checksum.
  std::vector<std::uint8_t> bytes = sound.to_vector();
  // The byte just before the next block's offset is the last of this block's checksum. Flipping
  // one bit there leaves the entries themselves intact, so only a comparison of checksums can
  // notice the damage.
  bytes[probe.tables().front()->meta()[damaged + 1].offset - 1] ^= 0x01;
  const SharedBytes image(std::move(bytes));

  MemKvStore whole(4096, CompressionType::LZ4, false);
  // The plain import verifies the checksums up front, so the same bytes are refused as a whole
  // here and accepted by the variant used below.
  auto refused = whole.import_all(image);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), QuibError(QuibError::DecodeChecksumMismatchError{}));

  // Makes a fresh store on each call, so the export and the second import below start from one
  // whose blocks have not been checked before, unlike the store used in the loop.
  auto load = [&] {
    auto store = std::make_unique<MemKvStore>(4096, CompressionType::LZ4, false);
    EXPECT_TRUE(store->import_all_checking_sums_on_read(image).has_value());
    return store;
  };
  auto store = load();
  ASSERT_EQ(store->image_block_count(), blocks);
  for (int round = 0; round < 2; ++round) {  // the first answer is kept
    for (std::size_t b = 0; b < blocks; ++b) {
      SCOPED_TRACE(b);
      auto checked = store->check_image_block(b);
      EXPECT_EQ(checked.has_value(), b != damaged);
      if (!checked) {
        EXPECT_EQ(checked.error(), QuibError(QuibError::DecodeChecksumMismatchError{}));
      }
    }
  }
  // Key 0 lies in the first block, and the damaged one has index 2 or higher, so this lookup must
  // not be affected.
  EXPECT_EQ(S(*store->get(as_bytes(key_of(0)))), entries.at(key_of(0)));

  // An unchanged image is normally exported as the same buffer. Without a check at this point the
  // damaged bytes would be passed on as a valid export.
  auto exported = load()->export_all();
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error(), QuibError(QuibError::DecodeChecksumMismatchError{}));
  auto under = load();
  // The image being imported is sound. The refusal comes from the damaged one already in the
  // store, which would end up beneath it.
  EXPECT_FALSE(under->import_all(image_of({{"new", "1"}})).has_value());

  // A sound image checked on read exports as itself.
  MemKvStore fine(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(fine.import_all_checking_sums_on_read(sound).has_value());
  auto again = fine.export_all();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->shares_buffer_with(sound));
}

TEST(MemKvStore, ExportReusesWholeBlocks) {
  Model entries;
  std::mt19937 rng(3);
  // Only even numbers are used, which leaves a free odd key after each entry to insert later.
  for (int i = 0; i < 2000; i += 2) {
    std::string v(40, '\0');
    // Random letters make the stored bytes of each block distinct, so finding a block in the new
    // image means that this very block was kept. The fixed seed gives the same layout on each run
    // of the test.
    for (char& c : v) c = static_cast<char>('a' + rng() % 26);
    entries[key_of(i)] = v;
  }
  MemKvStore store(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(store.import_all(image_of(entries)).has_value());
  const SsTable& old_table = *store.tables()[0];
  // These bytes are copied out before the export, which replaces the store's table. The reference
  // old_table must not be used after that point.
  auto old_blocks = stored_blocks(old_table);
  ASSERT_GT(old_blocks.size(), 10u);

  // A key between two blocks: every block is kept and the pair forms its own.
  std::string between = S(old_table.meta()[4].effective_last_key()) + "5";
  // Appending a character to the last key of block 4 gives a string that sorts directly after it:
  // k00001005 falls between k0000100 and k0000102.
  ASSERT_LT(between, S(old_table.meta()[5].first_key));
  store.set(as_bytes(between), B("new"));
  // A key inside block 8: only that block is rebuilt.
  std::string inside = key_of(std::stoi(S(old_table.meta()[8].first_key).substr(1)) + 1);
  // The first key of block 8 has an even number, so adding one gives an absent key that sorts
  // second in that block: k0000700 leads to k0000701.
  store.set(as_bytes(inside), B("new"));
  SsTable old_copy = old_table.copy();

  auto image = store.export_all();
  ASSERT_TRUE(image.has_value());
  for (std::size_t i = 0; i < old_blocks.size(); ++i) {
    // A block found byte for byte was carried over as stored. Block 8 took in a new key, so its
    // old bytes must be gone, and it must be the only one.
    EXPECT_EQ(contains_bytes(*image, old_blocks[i]), i != 8) << "block " << i;
  }
  const SsTable& new_table = *store.tables()[0];
  // The pair's own block, and block 8 rebuilt into one or two.
  EXPECT_GE(new_table.block_count(), old_blocks.size() + 1);
  EXPECT_LE(new_table.block_count(), old_blocks.size() + 2);
  // Blocks 0 to 4 keep their places, so the new pair's block takes index 5. Equal first and last
  // keys show that it holds nothing else.
  EXPECT_EQ(S(new_table.meta()[5].first_key), between);
  EXPECT_EQ(S(new_table.meta()[5].effective_last_key()), between);
  entries[between] = "new";
  entries[inside] = "new";
  EXPECT_EQ(contents(store), entries);
  (void)old_copy;
}

TEST(MemKvStore, CloneIsIndependent) {
  MemKvStore store(4096, CompressionType::LZ4, false);
  ASSERT_TRUE(store.import_all(image_of({{"a", "1"}})).has_value());
  store.set(as_bytes("b"), B("2"));
  // The clone starts with both the imported table and the write in memory. Its own write and its
  // mark on the image's "a" must then stay out of the original, even though both began from the
  // same image.
  auto copy = store.clone_store();
  copy->with([](KvStore& kv) {
    kv.set(as_bytes("c"), B("3"));
    kv.remove(as_bytes("a"));
    EXPECT_EQ(contents(kv), (Model{{"b", "2"}, {"c", "3"}}));
  });
  EXPECT_EQ(contents(store), (Model{{"a", "1"}, {"b", "2"}}));
}

TEST(MemKvStore, ExportRefusesOverlongKeys) {
  MemKvStore store(4096, CompressionType::LZ4, false);
  store.set(as_bytes("a"), B("1"));
  store.set(as_bytes(std::string(70000, 'k')), B("2"));
  // set() accepts a key of 70000 bytes, but the export refuses it. The failure must leave both
  // writes in memory and add no table, or the short key's value would be lost along with the long
  // one.
  EXPECT_FALSE(store.export_all().has_value());
  EXPECT_EQ(store.mem_table().size(), 2u);  // unchanged
  EXPECT_TRUE(store.tables().empty());
}

// The store against a model under random sets, removes, swaps, imports,
// exports and scans with every bound kind and both ends mixed.
TEST(MemKvStore, RandomizedAgainstModel) {
  // The fixed seed makes a failing round repeatable. Adding or reordering calls to rng() changes
  // everything that follows.
  std::mt19937 rng(12345);
  constexpr int kKeys = 3000;
  auto rand_key = [&] { return key_of(static_cast<int>(rng() % kKeys)); };
  // Lengths run from 1 to 60 and never 0, because the store would take an empty value for a
  // deletion.
  auto rand_value = [&] { return std::string(1 + rng() % 60, static_cast<char>('a' + rng() % 26)); };

  MemKvStore store(4096, CompressionType::LZ4, false);
  std::map<std::string, std::optional<std::string>> mem;  // writes since the last export
  Model images;                                           // the tables, merged
  // Looks in memory first, and a deletion mark found there ends the search with none, so an older
  // value in the images stays hidden. This is the precedence expected of the store.
  auto current = [&](const std::string& k) -> std::optional<std::string> {
    if (auto it = mem.find(k); it != mem.end()) return it->second;
    if (auto it = images.find(k); it != images.end()) return it->second;
    return std::nullopt;
  };
  Model live;  // what the store should read as
  // Records a write in both views: a deletion leaves the live content but stays in memory as a
  // mark. Call it only after current() has been read for the expected answer, since it changes
  // that answer.
  auto write = [&](const std::string& k, std::optional<std::string> v) {
    if (v) {
      live[k] = *v;
    } else {
      live.erase(k);
    }
    mem[k] = std::move(v);
  };
  auto make_bound = [&]() {
    switch (rng() % 3) {
      case 0:
        return Bound::included(as_bytes(rand_key()));
      case 1:
        return Bound::excluded(as_bytes(rand_key()));
      default:
        return Bound::unbounded();
    }
  };
  for (int i = 0; i < 4000; ++i) write(rand_key(), rand_value());
  // Each key is set once with its final value. No deletions have been recorded yet, so every
  // optional holds a value.
  for (const auto& [k, v] : mem) store.set(as_bytes(k), B(*v));

  for (int round = 0; round < 3000; ++round) {
    // Of 100 draws, 35 set, 15 remove, 10 swap, 3 import, 3 export, 2 compare everything, 12 look
    // up one key and 20 scan.
    unsigned op = rng() % 100;
    std::string k = rand_key();
    if (op < 35) {
      std::string v = rand_value();
      store.set(as_bytes(k), B(v));
      write(k, v);
    } else if (op < 50) {
      auto got = store.remove(as_bytes(k));
      auto want = current(k);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (got) {
        ASSERT_EQ(S(*got), *want);
      }
      write(k, std::nullopt);
    } else if (op < 60) {
      auto cur = current(k);
      std::optional<std::string> expected = cur;
      // In a third of the swaps the right expectation is replaced by none or "zz". Either may
      // still match by chance, as the key may be absent or hold that very value, so the result is
      // judged by comparing cur with expected.
      if (rng() % 3 == 0) expected = rng() % 2 ? std::optional<std::string>() : std::optional<std::string>("zz");
      std::string v = rand_value();
      std::optional<ByteView> exp_view;
      if (expected) exp_view = as_bytes(*expected);
      bool swapped = store.compare_and_swap(as_bytes(k), exp_view, B(v));
      ASSERT_EQ(swapped, cur == expected);
      if (swapped) write(k, v);
    } else if (op < 63) {
      Model fresh;
      for (int j = 0; j < 200; ++j) fresh[rand_key()] = rand_value();
      ASSERT_TRUE(store.import_all(image_of(fresh)).has_value());
      for (const auto& [fk, fv] : fresh) {
        images[fk] = fv;
        // The newest image wins among the images, but it shows through only where memory has
        // neither a write nor a mark for the key.
        if (!mem.contains(fk)) live[fk] = fv;
      }
    } else if (op < 66) {
      auto image = store.export_all();
      ASSERT_TRUE(image.has_value());
      const Model& now = live;
      // An export with live content folds everything into one table and drops the marks, so the
      // model does the same. With nothing live the store keeps its tables and marks, and the model
      // must keep them too.
      if (!now.empty()) {
        images = now;
        mem.clear();
        ASSERT_EQ(store.tables().size(), 1u);
        // The image read back alone holds exactly the live content.
        MemKvStore reread(4096, CompressionType::LZ4, false);
        ASSERT_TRUE(reread.import_all(*image).has_value());
        ASSERT_EQ(contents(reread), now);
        ASSERT_EQ(visited(reread), now);
      } else {
        ASSERT_TRUE(image->empty());
      }
    } else if (op < 68) {
      ASSERT_EQ(contents(store), live);
      ASSERT_EQ(visited(store), live);
      ASSERT_EQ(store.len(), live.size());
      // A reader answers as get() does, walking the keys in order (where it
      // keeps a block per table) and out of order.
      auto reader = store.reader();
      auto check = [&](const std::string& key) {
        auto got = reader->get(as_bytes(key));
        auto want = current(key);
        ASSERT_EQ(got.has_value(), want.has_value()) << key;
        if (got) {
          ASSERT_EQ(S(*got), *want) << key;
        }
      };
      // Steps of one to three keys move forward through the key range, so lookups often stay in
      // the same block. The random keys after it jump about instead.
      for (int j = 0; j < kKeys; j += 1 + static_cast<int>(rng() % 3)) check(key_of(j));
      for (int j = 0; j < 100; ++j) check(rand_key());
    } else if (op < 80) {
      auto got = store.get(as_bytes(k));
      auto want = current(k);
      ASSERT_EQ(got.has_value(), want.has_value()) << k;
      if (got) {
        ASSERT_EQ(S(*got), *want);
      }
      ASSERT_EQ(store.contains_key(as_bytes(k)), want.has_value());
    } else {
      Bound start = make_bound(), end = make_bound();
      // Reversed ends are put in order so that most ranges have content. Equal keys are left as
      // they are, which keeps ranges of one key or none in play.
      if (!start.is_unbounded() && !end.is_unbounded() && start.key > end.key) std::swap(start, end);
      std::vector<std::string> expected;
      auto lo = start.is_unbounded()                      ? live.begin()
                : start.kind == Bound::Kind::Included ? live.lower_bound(S(start.key))
                                                      : live.upper_bound(S(start.key));
      auto hi = end.is_unbounded()                      ? live.end()
                : end.kind == Bound::Kind::Included ? live.upper_bound(S(end.key))
                                                    : live.lower_bound(S(end.key));
      // With both ends excluded at the same live key, upper_bound puts lo after hi, and a loop
      // that waits for m to equal hi would run off the map. Such ranges must skip the loop and
      // expect nothing.
      if (!bounds_cross(start, end)) {
        for (auto m = lo; m != hi; ++m) expected.push_back(m->first);
      }
      auto it = store.scan(start, end);
      std::vector<std::string> front, back;
      unsigned pattern = rng();
      for (int step = 0;; ++step) {
        // Each bit of the random pattern picks the end for one step, starting over after 32 steps,
        // so the two ends close in on each other in an irregular mix.
        bool from_back = (pattern >> (step % 32)) & 1;
        auto e = from_back ? it->next_back() : it->next();
        if (!e) {
          // Both ends draw on the same remaining entries, so once one reports the end the other
          // must as well.
          ASSERT_FALSE((from_back ? it->next() : it->next_back()).has_value());
          break;
        }
        (from_back ? back : front).push_back(S(e->key));
        ASSERT_EQ(S(e->value), live[S(e->key)]);
      }
      // Entries from the back arrive in descending order and are appended reversed: front a, b and
      // back d, c become a, b, c, d. An entry lost or repeated where the ends meet would break the
      // comparison.
      front.insert(front.end(), back.rbegin(), back.rend());
      ASSERT_EQ(front, expected) << "round " << round;
    }
  }
  EXPECT_GT(store.tables().size() + images.size(), 0u);
}

}  // namespace
}  // namespace quib
