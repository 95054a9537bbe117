/*
 * Exercises the sorted table image, its block cache, its iterator and the merge of several
 * iterators. The usual path is that `build` feeds key/value strings to a builder, finishing it
 * yields the image, `import_all` parses the bytes back, and lookups or scans are compared with the
 * input. Other tests start from a fixed hex image or overwrite bytes at numbered offsets, so they
 * depend on the exact byte layout. Decoded blocks are shared through a table's cache, and several
 * tests read the cache length to learn how many blocks a lookup or scan left behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <latch>
#include <map>
#include <thread>

#include "engine/kv_store/sstable.h"
#include "engine/kv_store/sstable_iter.h"
#include "tests/engine/kv_store/kv_test_util.h"

namespace quib {
namespace {

using testing::B;
using testing::from_hex;
using testing::S;
using testing::to_hex;

// Tests below index into this image by number: the block starts at 5, its second key is at 9 and
// its entry count at 15; the index starts at 21 with its block count, its keys are at 31 and 35,
// and the compression type is at 32. The last four bytes, from 40, hold the index offset: 15 00 00
// 00 is 21. A layout change has to move those numbers too.
const char* kTwoEntryImage =
    "51 55 49 42 00 31 00 01 00 62 32 00 00 01 00 02 00 01 46 70 8d 01 00 00 00 05 00 00 00 01 00 61 00 01 00 62 "
    "a5 7c 08 af 15 00 00 00";
// With no block the index follows the five header bytes directly: its count is 0, and the last
// four bytes give its offset, 5.
const char* kDeletionsOnlyImage = "51 55 49 42 00 00 00 00 00 0b ff 6a 31 05 00 00 00";

// Callers pass entries in ascending key order. The checks are EXPECT_ because googletest's ASSERT_
// macros return void and cannot be used in a function that returns a value. `finish` is called on
// an rvalue, so the builder is used up here.
SsTable build(const std::vector<std::pair<std::string, std::string>>& entries, std::size_t block_size = 4096,
              CompressionType compression = CompressionType::LZ4) {
  SsTableBuilder builder(block_size, compression, false);
  for (const auto& [k, v] : entries) EXPECT_TRUE(builder.add(as_bytes(k), B(v)).has_value());
  auto table = std::move(builder).finish();
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// Drains the iterator from the front, so it is used up afterwards; an empty result means the first
// `next` already found nothing.
std::vector<std::string> keys_of(SsTableIter it) {
  std::vector<std::string> out;
  while (auto e = it.next()) out.push_back(S(e->key));
  return out;
}

TEST(SsTableGolden, TwoEntryImageBothDirections) {
  SsTable table = build({{"a", "1"}, {"b", "2"}});
  // LZ4 was requested through the default argument, yet the image holds the block uncompressed, as
  // the `CompressionType::None` check further down confirms. The compression asked for is
  // therefore not always the one stored.
  EXPECT_EQ(to_hex(table.data()), kTwoEntryImage);

  auto parsed = SsTable::import_all(SharedBytes(from_hex(kTwoEntryImage)), true);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->block_count(), 1u);
  EXPECT_EQ(S(parsed->first_key()), "a");
  EXPECT_EQ(S(parsed->last_key()), "b");
  EXPECT_EQ(parsed->meta()[0].compression_type, CompressionType::None);
  EXPECT_EQ(S(*parsed->get(as_bytes("a"))), "1");
  EXPECT_EQ(S(*parsed->get(as_bytes("b"))), "2");
  EXPECT_FALSE(parsed->get(as_bytes("c")).has_value());
}

TEST(SsTableGolden, DeletionsOnlyBuilderWritesEmptyIndex) {
  SsTableBuilder builder(4096, CompressionType::LZ4, false);
  // An empty value marks a deletion. This builder drops both, so it still counts as empty after
  // two successful adds and neither key appears in the image.
  ASSERT_TRUE(builder.add(as_bytes("a"), SharedBytes()).has_value());
  ASSERT_TRUE(builder.add(as_bytes("b"), SharedBytes()).has_value());
  EXPECT_TRUE(builder.is_empty());
  auto table = std::move(builder).finish();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(to_hex(table->data()), kDeletionsOnlyImage);

  auto parsed = SsTable::import_all(SharedBytes(from_hex(kDeletionsOnlyImage)), true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->block_count(), 0u);
  EXPECT_TRUE(parsed->first_key().empty());
  EXPECT_FALSE(parsed->get(as_bytes("a")).has_value());
  EXPECT_TRUE(keys_of(SsTableIter(*parsed, Bound::unbounded(), Bound::unbounded())).empty());
}


// Little-endian read. The top byte is cast before its shift so that a value of 0x80 or more does
// not land in the sign bit of an int. The vector's operator does no range check, so `at + 3` has
// to lie inside the buffer.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Overwrites four bytes in place, low byte first, and never grows the buffer: 41 becomes 29 00 00
// 00.
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Rewrites the index checksum so that only the change under test is wrong.
void reseal_index(std::vector<std::uint8_t>& b) {
  // The image ends with the index checksum and then the index offset. The checksum skips the
  // four-byte block count at the start of the index: with the two-entry image, the index at 21 and
  // 44 bytes in all, it covers the 11 bytes from 25 to 35.
  std::size_t meta = u32_at(b, b.size() - 4);
  put_u32(b, b.size() - 8, checksum32(ByteView(b).subspan(meta + 4, b.size() - 8 - meta - 4)));
}

// Only even numbers are used, so an odd one is a key that sorts between two stored ones: n = 3
// gives key000000, key000002 and key000004. The zero padding makes byte order agree with numeric
// order, which keeps the entries sorted.
std::vector<std::pair<std::string, std::string>> numbered(int n, std::size_t value_len = 20) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < n; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%06d", i * 2);
    out.emplace_back(key, std::string(value_len, static_cast<char>('a' + i % 26)));
  }
  return out;
}

TEST(SsTableImport, ErrorTable) {
  const std::vector<std::uint8_t> one = from_hex(kTwoEntryImage);
  const std::vector<std::uint8_t> two = build(numbered(40), 256, CompressionType::None).data().to_vector();
  const std::size_t two_meta = u32_at(two, two.size() - 4);
  // Three blocks are needed because one case below damages the start of block 1, whose end is
  // given by the offset of block 2.
  ASSERT_GE(u32_at(two, two_meta), 3u);
  // Adds up the index up to entry 1: block count 4, then for entry 0 its offset 4, key length 2,
  // key 9, compression type 1, last key length 2 and last key 9. That is 31 bytes past the index
  // start, and it holds only while the keys from `numbered` are nine characters long.
  const std::size_t second_offset_at = two_meta + 4 + 4 + 2 + 9 + 1 + 2 + 9;  // entry 1's offset
  ASSERT_GT(u32_at(two, second_offset_at), 5u);

  // Bytes come from a function so that each case damages its own copy. The lambdas capture locals
  // by reference and have to run before this test returns.
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> bytes;
    std::string message;
  };
  const std::string invalid = "Decode error: (Invalid bytes)";
  const std::string checksum = "Decode error: Checksum mismatch. The data is corrupted.";
  // Cases that alter the index behind its count reseal it, or the checksum error would hide the
  // one wanted; the flipped index key is left unsealed to get exactly that error. Where block 1
  // ends before it starts, block 0 has been stretched as well, yet the message names block 1:
  // block ranges are checked before block contents.
  std::vector<Case> cases = {
      {"8 bytes", [&] { return std::vector<std::uint8_t>(one.begin(), one.begin() + 8); },
       "Decode error: (Invalid sstable bytes)"},
      {"9 bytes", [] { return from_hex("51 55 49 42 00 00 00 00 00"); }, invalid},
      {"bad magic", [&] { auto b = one; b[0] = 'X'; return b; }, "Decode error: (Invalid magic number)"},
      {"schema 1", [&] { auto b = one; b[4] = 1; return b; },
       "Decode error: (Invalid schema version 1, current support max version is 0)"},
      {"count over the limit", [&] { auto b = one; put_u32(b, 21, 10'000'001); return b; }, invalid},
      {"count one too many", [&] { auto b = one; put_u32(b, 21, 2); return b; }, invalid},
      {"meta offset past the end", [&] { auto b = one; put_u32(b, 40, 41); return b; }, invalid},
      {"flipped index key byte", [&] { auto b = one; b[31] ^= 1; return b; }, checksum},
      {"flipped block byte", [&] { auto b = one; b[5] ^= 1; return b; }, checksum},
      {"bad compression type", [&] { auto b = one; b[32] = 5; reseal_index(b); return b; },
       "Decode error: (Invalid compression type: 5)"},
      {"index keys out of order", [&] { auto b = one; b[35] = '0'; reseal_index(b); return b; },
       "Decode error: (Invalid block 0: keys out of order)"},
      {"descending offsets",
       [&] { auto b = two; put_u32(b, second_offset_at, 4); reseal_index(b); return b; },
       "Decode error: (Invalid block 0: shorter than its checksum)"},
      {"block ends before it starts",
       [&] { auto b = two; put_u32(b, second_offset_at, two_meta - 2); reseal_index(b); return b; },
       "Decode error: (Invalid block 1: shorter than its checksum)"},
      {"block past meta offset",
       [&] { auto b = two; put_u32(b, second_offset_at, two_meta + 1); reseal_index(b); return b; }, invalid},
  };
  for (const auto& c : cases) {
    auto r = SsTable::import_all(SharedBytes(c.bytes()), true);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // The undamaged image has to import, otherwise the failures above could come from the base image
  // and not from the changed bytes.
  EXPECT_TRUE(SsTable::import_all(SharedBytes(two), true).has_value());
}

TEST(SsTableImport, UnvalidatedDamagedBlockReadsAsEmpty) {
  std::vector<std::uint8_t> b = from_hex(kTwoEntryImage);
  // The count goes from 2 to 255, more entries than the block has bytes for. Without validation
  // the import does not notice, and the damage shows up only when the block is read.
  b[15] = 0xff;  // the block's entry count
  auto table = SsTable::import_all(SharedBytes(b), false);
  ASSERT_TRUE(table.has_value());
  EXPECT_FALSE(table->get(as_bytes("a")).has_value());
  EXPECT_TRUE(keys_of(SsTableIter(*table, Bound::unbounded(), Bound::unbounded())).empty());
  EXPECT_FALSE(SsTable::import_all(SharedBytes(b), true).has_value());

  // A block whose keys disagree with its index entry reads as empty too, so
  // lookups and scans never disagree.
  std::vector<std::uint8_t> c = from_hex(kTwoEntryImage);
  c[9] = 'c';  // the second key, "b" in the index
  auto mismatched = SsTable::import_all(SharedBytes(c), false);
  ASSERT_TRUE(mismatched.has_value());
  EXPECT_FALSE(mismatched->get(as_bytes("a")).has_value());
  EXPECT_TRUE(keys_of(SsTableIter(*mismatched, Bound::unbounded(), Bound::unbounded())).empty());
}

TEST(SsTable, LargeBlockAtTheEnd) {
  // The 5000-byte value exceeds the 4096-byte block size, so it gets a large block of its own.
  // Such a block holds a single key and the index stores no last key for it; `last_key` then has
  // to answer with the first key, "z".
  SsTable table = build({{"a", "1"}, {"z", std::string(5000, 'v')}});
  ASSERT_EQ(table.block_count(), 2u);
  const BlockMeta& m = table.meta()[1];
  EXPECT_TRUE(m.is_large);
  EXPECT_FALSE(m.last_key.has_value());
  EXPECT_EQ(S(table.last_key()), "z");
  auto parsed = SsTable::import_all(table.data(), true);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->meta()[1].is_large);
  EXPECT_EQ(parsed->get(as_bytes("z"))->size(), 5000u);
  // From either end the large block's one entry comes once.
  SsTableIter back(*parsed, Bound::included(as_bytes("m")), Bound::unbounded());
  // The start bound "m" lies between the two keys, so "z" is the only entry in range. Taking it
  // from the back has to use it up for the front as well.
  EXPECT_EQ(S(back.next_back()->key), "z");
  EXPECT_FALSE(back.next().has_value());
  EXPECT_FALSE(back.next_back().has_value());
}

TEST(SsTable, GetBetweenBlocksReadsOneBlock) {
  auto entries = numbered(400);
  auto parsed = SsTable::import_all(build(entries).data(), true);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_GT(parsed->block_count(), 2u);
  EXPECT_EQ(parsed->cache().len(), 0u);  // nothing decoded at import
  // Appending a character gives a key above the last one of block 0 and below the first one of
  // block 1, because the next stored key already differs in a digit. The lookup decodes one block
  // to find out that the key is missing, hence a cache length of 1.
  std::string gap = S(parsed->meta()[0].effective_last_key()) + "x";
  EXPECT_FALSE(parsed->get(as_bytes(gap)).has_value());
  EXPECT_EQ(parsed->cache().len(), 1u);
  for (const auto& [k, v] : entries) EXPECT_EQ(S(*parsed->get(as_bytes(k))), v);
  EXPECT_EQ(parsed->cache().len(), parsed->block_count());
}

// Threads that ask for one block together get one decoded block: the first
// loads it, the rest wait for that load. The load is held up until every
// thread has been let go, so without the wait each would decode its own.
TEST(BlockCache, ConcurrentFetchesOfOneBlockLoadItOnce) {
  constexpr int kThreads = 8;
  BlockCache cache(3);
  std::atomic<int> loads{0};
  std::latch start(kThreads);
  std::vector<std::shared_ptr<const Block>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread writes its own
    // slot of `got`, which needs no lock since the slots are read only after the joins.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = cache.get_or_load(1, [&] {
        loads.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return std::make_shared<const Block>();
      });
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(loads.load(), 1);
  // This compares pointers, not contents, so all threads have to hold the very same block.
  for (const auto& b : got) EXPECT_EQ(b, got[0]);
  EXPECT_EQ(cache.len(), 1u);
  // Another block is still loaded on its own.
  cache.get_or_load(2, [&] {
    loads.fetch_add(1);
    return std::make_shared<const Block>();
  });
  EXPECT_EQ(loads.load(), 2);
}

// Through a table: every thread reads every key, each block is decoded once
// and kept.
TEST(SsTable, ConcurrentReadersShareTheDecodedBlocks) {
  auto entries = numbered(400);
  auto parsed = SsTable::import_all(build(entries).data(), true);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (const auto& [k, v] : entries) {
        auto got = parsed->get(as_bytes(k));
        // Threads only count mismatches, in an atomic; the result is checked once they have all
        // been joined.
        if (!got || S(*got) != v) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(parsed->cache().len(), parsed->block_count());
}

TEST(SsTable, ScanWithoutKeepingBlocks) {
  auto entries = numbered(400);
  auto parsed = SsTable::import_all(build(entries).data(), true);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_GT(parsed->block_count(), 2u);
  // A block already cached is used; the rest are decoded and dropped.
  ASSERT_TRUE(parsed->get(as_bytes(entries[0].first)).has_value());
  for (bool from_back : {false, true}) {
    // The last argument, false, tells the iterator not to put the blocks it decodes into the
    // cache. The lookup above cached one block, so the length has to be 1 still after a scan in
    // each direction.
    SsTableIter it(*parsed, Bound::unbounded(), Bound::unbounded(), false);
    std::vector<std::pair<std::string, std::string>> seen;
    while (auto e = from_back ? it.next_back() : it.next()) seen.emplace_back(S(e->key), S(e->value));
    if (from_back) std::reverse(seen.begin(), seen.end());
    EXPECT_EQ(seen.size(), entries.size());
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), entries.begin(), entries.end()));
  }
  EXPECT_EQ(parsed->cache().len(), 1u);
}

TEST(SsTableBuilder, RefusesWhatAnImageCannotHold) {
  {
    SsTableBuilder builder(4096, CompressionType::LZ4, false);
    // Key lengths take two bytes in the image, so 65535 is the longest key that fits and 65536 is
    // refused when it is added, not at the end.
    EXPECT_TRUE(builder.add(as_bytes(std::string(65535, 'k')), B("v")).has_value());
    EXPECT_FALSE(builder.add(as_bytes(std::string(65536, 'l')), B("v")).has_value());
  }
  {
    // The last argument caps the image size. The values alone come to 200 * 20 = 4000 bytes
    // against a cap of 2000, so some `add` has to fail before the loop is through; breaking there
    // keeps that error in `r`.
    SsTableBuilder builder(4096, CompressionType::None, false, 2000);
    std::expected<void, QuibError> r;
    for (const auto& [k, v] : numbered(200)) {
      r = builder.add(as_bytes(k), B(v));
      if (!r) break;
    }
    EXPECT_FALSE(r.has_value());
  }
  {
    SsTableBuilder builder(4096, CompressionType::None, false, 200);
    // By the layout of the two-entry image, this entry takes 188 bytes with the header and the
    // block's trailer, and 211 with the index. The cap of 200 lies between the two, so the add
    // passes and `finish` fails.
    ASSERT_TRUE(builder.add(as_bytes("a"), B(std::string(175, 'v'))).has_value());
    EXPECT_FALSE(std::move(builder).finish().has_value());  // the index passes the limit
  }
}

// Every bound kind at keys stored, between blocks and beyond both ends,
// walked forwards, backwards and alternately, against a std::map.
TEST(SsTableIter, MatchesModelForEveryBoundShape) {
  auto entries = numbered(300);
  std::map<std::string, std::string> model(entries.begin(), entries.end());
  SsTable table = build(entries, 512);
  ASSERT_GT(table.block_count(), 10u);
  // Stored keys run from key000000 to key000598. The probes are a key before them, stored keys,
  // odd numbers that fall in gaps, and two keys past the end; the loop below adds the keys on both
  // sides of three block borders and one inside each border.
  std::vector<std::string> probes = {"", "key000000", "key000001", "key000100", "key000301", "key000598",
                                     "key000599", "zzz"};
  // The last value is the block count minus 2 because the loop body also reads block `b + 1`.
  for (std::size_t b : {std::size_t{0}, std::size_t{5}, table.block_count() - 2}) {
    probes.push_back(S(table.meta()[b].effective_last_key()));
    probes.push_back(S(table.meta()[b].effective_last_key()) + "~");
    probes.push_back(S(table.meta()[b + 1].first_key));
  }
  auto make_bound = [](int kind, const std::string& k) {
    return kind == 0 ? Bound::included(as_bytes(k)) : kind == 1 ? Bound::excluded(as_bytes(k)) : Bound::unbounded();
  };
  for (const auto& lo : probes) {
    for (const auto& hi : probes) {
      for (int lk = 0; lk < 3; ++lk) {
        for (int hk = 0; hk < 3; ++hk) {
          Bound start = make_bound(lk, lo), end = make_bound(hk, hi);
          std::vector<std::string> expected;
          for (const auto& [k, v] : model) {
            bool after = lk == 2 || (lk == 0 ? k >= lo : k > lo);
            bool before = hk == 2 || (hk == 0 ? k <= hi : k < hi);
            if (after && before) expected.push_back(k);
          }
          // Bounds that the engine regards as crossed have to give an empty scan, whatever the
          // comparisons above let through.
          if (bounds_cross(start, end)) expected.clear();
          // Pattern 0 reads from the front, 1 from the back, and 2 takes steps 1, 4, 7 and so on
          // from the back and the others from the front.
          for (int pattern = 0; pattern < 3; ++pattern) {
            SsTableIter it(table, start, end);
            std::vector<std::string> front, back;
            for (int step = 0;; ++step) {
              bool from_back = pattern == 1 || (pattern == 2 && step % 3 == 1);
              auto e = from_back ? it.next_back() : it.next();
              // When one end reports nothing the other is asked too, so the walk stops only once
              // both are finished.
              if (!e) e = from_back ? it.next() : it.next_back();
              if (!e) break;
              (from_back ? back : front).push_back(S(e->key));
              EXPECT_EQ(S(e->value), model[S(e->key)]);
            }
            // Keys from the back arrive in descending order. Five keys under pattern 2 give front
            // 1, 2, 3 and back 5, 4; appending the back list reversed restores 1 to 5, and a key
            // returned by both ends would appear twice.
            front.insert(front.end(), back.rbegin(), back.rend());
            ASSERT_EQ(front, expected) << lk << lo << " " << hk << hi << " pattern " << pattern;
          }
        }
      }
    }
  }
}

TEST(SsTableIter, NextBlockOnLastBlockExhausts) {
  SsTable table = build(numbered(100), 512);
  SsTableIter it(table, Bound::unbounded(), Bound::unbounded());
  // One step fewer than there are blocks leaves the iterator on the last block, which still has
  // entries; only the next step exhausts it, and then for both ends.
  for (std::size_t i = 0; i + 1 < table.block_count(); ++i) {
    ASSERT_FALSE(it.is_exhausted());
    it.next_block();
  }
  EXPECT_FALSE(it.is_exhausted());
  it.next_block();
  EXPECT_TRUE(it.is_exhausted());
  EXPECT_FALSE(it.next().has_value());
  EXPECT_FALSE(it.next_back().has_value());
}

TEST(MergeIterator, EarlierIteratorWinsEqualKeys) {
  SsTable newer = build({{"b", "new"}, {"d", "new"}});
  SsTable older = build({{"a", "old"}, {"b", "old"}, {"c", "old"}, {"d", "old"}});
  for (bool backwards : {false, true}) {
    std::vector<SsTableIter> iters;
    // Position in the vector decides precedence, so the newer table has to go in first. Its "b"
    // and "d" hide the older ones, which must be skipped and not returned afterwards: six stored
    // entries give four results, in either direction.
    iters.emplace_back(newer, Bound::unbounded(), Bound::unbounded());
    iters.emplace_back(older, Bound::unbounded(), Bound::unbounded());
    MergeIterator merge(std::move(iters));
    std::vector<std::string> got;
    while (auto e = backwards ? merge.next_back() : merge.next()) got.push_back(S(e->key) + "=" + S(e->value));
    if (backwards) std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a=old", "b=new", "c=old", "d=new"}));
  }
}

}  // namespace
}  // namespace quib
