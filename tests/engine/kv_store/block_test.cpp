/*
 * Tests the blocks of the key-value store from building to lookup. A builder takes entries until
 * its size estimate is passed and turns into a block, which is encoded as a body, perhaps
 * compressed, with a four-byte checksum behind it. The first key is not in the body, so decoding
 * must be given it again, together with the compression that was really used. Iterators and find
 * then read the entries. Compression contexts are kept per thread and reused, so several tests run
 * frames one after another to show that none affects the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <lz4frame.h>
#include <xxhash.h>

#include "engine/kv_store/block.h"
#include "engine/kv_store/block_head.h"
#include "tests/engine/kv_store/kv_test_util.h"

namespace quib {
namespace {

using testing::B;
using testing::S;

// Adds the entries in the given order, expecting each to be taken, and then uses the builder up. A
// value longer than the block size makes a large block, which holds that one entry only.
std::shared_ptr<const Block> build(const std::vector<std::pair<std::string, std::string>>& entries,
                                   std::size_t block_size = 4096) {
  BlockBuilder builder(block_size);
  for (const auto& [k, v] : entries) EXPECT_TRUE(builder.add(as_bytes(k), as_bytes(v)));
  return std::make_shared<const Block>(std::move(builder).build());
}

// Drains its own copy of the iterator and copies each key and value into strings, so the result
// does not depend on the block staying alive.
std::vector<std::pair<std::string, std::string>> entries_of(BlockIter it) {
  std::vector<std::pair<std::string, std::string>> out;
  while (auto e = it.next()) out.emplace_back(S(e->first), S(e->second));
  return out;
}

// Encodes the block with the wanted compression and reports through used which one was applied.
// The two differ when LZ4 does not make the body shorter, and decoding needs the one applied.
std::vector<std::uint8_t> stored_form(const Block& block, CompressionType c, CompressionType* used = nullptr) {
  std::vector<std::uint8_t> out;
  CompressionType u = block.encode(out, c);
  if (used) *used = u;
  return out;
}

TEST(BlockBuilder, LargeBlockThreshold) {
  BlockBuilder exact(16);
  // Only the value is measured against the block size: one key byte and 16 value bytes make 17,
  // and the block is still a normal one. A value of 17 bytes makes it large, and after that even
  // an empty value is refused.
  EXPECT_TRUE(exact.add(as_bytes("k"), as_bytes(std::string(16, 'v'))));
  EXPECT_FALSE(exact.is_large());

  BlockBuilder large(16);
  EXPECT_TRUE(large.add(as_bytes("k"), as_bytes(std::string(17, 'v'))));
  EXPECT_TRUE(large.is_large());
  EXPECT_FALSE(large.add(as_bytes("l"), as_bytes("")));
  Block block = std::move(large).build();
  EXPECT_TRUE(block.is_large());
  EXPECT_EQ(block.count(), 1u);
}

TEST(BlockBuilder, RefusesExactlyWhenTheEstimatePassesTheBlockSize) {
  BlockBuilder builder(4096);
  ASSERT_TRUE(builder.add(as_bytes("k0000"), as_bytes("")));
  std::size_t entries = 1;
  for (int i = 1;; ++i) {
    std::string key = fmt::format("k{}", 10000 + i);
    // Worked out before add, which changes both the data length and the entry count. The new key
    // counts in full although its shared prefix is not stored. For the second entry that is 0
    // bytes of data, 2 for one entry, 6 for the key and 9 more, 17 in all.
    bool should_fit = builder.data_len() + 2 * entries + key.size() + 9 <= 4096;
    bool took = builder.add(as_bytes(key), as_bytes(""));
    // Compared for each entry, so a builder that stops one entry early fails as surely as one that
    // goes on too long.
    ASSERT_EQ(took, should_fit) << "entry " << i;
    if (!took) break;
    ++entries;
  }
  EXPECT_GT(entries, 100u);
}

TEST(BlockBuilder, SharedPrefixAgainstFirstKey) {
  std::string base(300, 'x');
  struct Case {
    std::string first, second;
    // Later keys are stored as the length of the prefix shared with the block's first key plus the
    // remaining bytes. That length takes one byte, so the 300 shared characters count as 255 and
    // the other 45 are stored with the rest of the key.
    std::size_t prefix;
  } cases[] = {
      {"abc", "abd", 2},
      {"ab", "abc", 0},                   // first key is a prefix: whole key stored
      {base + "a", base + "b", 255},      // capped
      {"a", "b", 0},
  };
  for (const auto& c : cases) {
    auto block = build({{c.first, "1"}, {c.second, "2"}});
    EXPECT_EQ(block->key_parts(1).first.size(), c.prefix) << c.second;
    EXPECT_EQ(S(block->key_at(1)), c.second);
    EXPECT_EQ(S(block->last_key()), c.second);
  }
}

TEST(Block, EncodeDecodeRoundTrip) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Value lengths run from 0 to 6, so empty values are part of the round trip.
  for (int i = 0; i < 50; ++i) entries.emplace_back("key" + std::to_string(100 + i), std::string(i % 7, 'v'));
  auto block = build(entries);
  for (CompressionType c : {CompressionType::None, CompressionType::LZ4}) {
    CompressionType used;
    auto stored = stored_form(*block, c, &used);
    EXPECT_EQ(used, c);  // repetitive body: LZ4 is shorter
    // The first key is passed in because the body holds only the first entry's value. The last
    // argument caps the size of the decompressed body.
    auto decoded = Block::decode(SharedBytes(stored), false, block->first_key(), used, 1 << 20);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(entries_of(BlockIter(std::make_shared<const Block>(*decoded))), entries);
    // Re-encoding with the stored compression copies the stored bytes; the
    // other compression encodes afresh and still round-trips.
    EXPECT_EQ(stored_form(*decoded, used), stored);
    CompressionType other = used == CompressionType::LZ4 ? CompressionType::None : CompressionType::LZ4;
    auto fresh = stored_form(*decoded, other);
    // One of the two forms is compressed and the other plain, so equal bytes would mean that the
    // stored ones had been copied under the wrong compression.
    EXPECT_NE(fresh, stored);
    auto again = Block::decode(SharedBytes(fresh), false, block->first_key(), other, 1 << 20);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(entries_of(BlockIter(std::make_shared<const Block>(*again))), entries);
  }
}

TEST(Block, IncompressibleBodyIsStoredPlain) {
  std::mt19937 rng(7);
  std::string value(200, '\0');
  for (char& c : value) c = static_cast<char>(rng());
  auto block = build({{"k", value}});
  CompressionType used;
  auto stored = stored_form(*block, CompressionType::LZ4, &used);
  EXPECT_EQ(used, CompressionType::None);
  // The value is 200 bytes, followed by one two-byte offset, the two-byte entry count and the
  // four-byte checksum, 208 in all. The first key adds nothing.
  EXPECT_EQ(stored.size(), 200u + 2 + 2 + 4);
}

TEST(Block, DecodeRejectsDamagedBodies) {
  auto block = build({{"a", "1"}, {"ab", "22"}, {"b", "333"}});
  std::vector<std::uint8_t> good = stored_form(*block, CompressionType::None);
  // body: "1" | 00 02 00 'a' 'b' "22" | 00 01 00 'b' "333" | offsets 0,1,8 | count 3, then the checksum
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stored;
    bool is_large = false;
    CompressionType c = CompressionType::None;
  };
  // Returns a copy of the good form with one byte replaced. The checksum is left as it was, so a
  // refusal here rests on the structure of the body.
  auto with = [&](std::size_t at, std::uint8_t byte) {
    auto s = good;
    s[at] = byte;
    return s;
  };
  // The records take 1 + 7 + 7 = 15 bytes, the offsets 6 and the count 2, so the body is 23 bytes.
  // That puts the first offset at body - 8, the last at body - 4 and the count at body - 2. Byte 1
  // is the prefix length of the second record, and byte 2 the low byte of its suffix length.
  const std::size_t body = good.size() - 4;
  std::vector<Case> cases = {
      {"shorter than checksum", {1, 2, 3}},
      {"shorter than count", {7, 0, 0, 0, 0}},
      {"count past body", with(body - 2, 200)},
      {"zero count", with(body - 2, 0)},
      {"offset past area", with(body - 4, 60)},
      {"first offset not 0", with(body - 8, 1)},
      {"prefix longer than first key", with(1, 5)},
      {"suffix past record", with(2, 40)},
      {"not an lz4 frame", good, false, CompressionType::LZ4},
  };
  for (const auto& c : cases) {
    auto r = Block::decode(SharedBytes(c.stored), c.is_large, B("a"), c.c, 1 << 20);
    EXPECT_FALSE(r.has_value()) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is<QuibError::DecodeError>()) << c.name;
    }
  }
  // The unchanged form must still decode, which shows that the changed bytes caused the failures
  // above and not the arguments.
  EXPECT_TRUE(Block::decode(SharedBytes(good), false, B("a"), CompressionType::None, 1 << 20).has_value());
}

TEST(Block, DecompressionIsCappedByTheCaller) {
  auto block = build({{"k", std::string(100000, 'z')}}, 4096);  // large, highly compressible
  ASSERT_TRUE(block->is_large());
  CompressionType used;
  auto stored = stored_form(*block, CompressionType::LZ4, &used);
  ASSERT_EQ(used, CompressionType::LZ4);
  ASSERT_LT(stored.size(), 1000u);
  // The body of a large block is its value alone, 100000 bytes. A cap of half that refuses it, and
  // a cap of exactly that size lets it through.
  EXPECT_FALSE(Block::decode(SharedBytes(stored), true, B("k"), used, 50000).has_value());
  auto ok = Block::decode(SharedBytes(stored), true, B("k"), used, 100000);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->data().size(), 100000u);
}

// An LZ4 frame of `body` whose header names `claimed` as its content size,
// as a frame written elsewhere may.
std::vector<std::uint8_t> frame_with_content_size(std::string_view body, std::uint64_t claimed) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  // A nonzero size makes the library write the eight-byte size field, which is then overwritten
  // with the claimed value.
  prefs.frameInfo.contentSize = body.size();
  std::vector<std::uint8_t> out(LZ4F_compressFrameBound(body.size(), &prefs));
  std::size_t n = LZ4F_compressFrame(out.data(), out.size(), body.data(), body.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  // magic, FLG, BD, the size at 6..13, then the descriptor's checksum byte
  for (int i = 0; i < 8; ++i) out[6 + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
  // The header check is the second byte of an XXH32 over the descriptor, which here is FLG, BD and
  // the size: 1 + 1 + 8 = 10 bytes from offset 4. Without a new one the frame would be refused at
  // its header and the wrong size would never come into play.
  out[14] = static_cast<std::uint8_t>(XXH32(out.data() + 4, 10, 0) >> 8);
  return out;
}

// Every block of a thread goes through one decompression context, so a
// frame that fails part way must not change how the next frame reads.
TEST(Block, AFailedFrameLeavesNoTraceOnTheNextOne) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 40; ++i) entries.emplace_back(fmt::format("key{}", 1000 + i), std::string(30, 'v'));
  CompressionType used;
  const std::vector<std::uint8_t> good = stored_form(*build(entries), CompressionType::LZ4, &used);
  ASSERT_EQ(used, CompressionType::LZ4);

  const std::string body(3000, 'x');
  const std::vector<std::uint8_t> sized = frame_with_content_size(body, body.size());
  // Decodes the frame as a large block, so that the body is one value and no record layout can
  // cause a failure of its own.
  auto decode = [](std::vector<std::uint8_t> frame, std::size_t max_body) {
    frame.resize(frame.size() + 4);  // the block checksum, which decoding does not read
    return Block::decode(SharedBytes(std::move(frame)), true, B("k"), CompressionType::LZ4, max_body);
  };
  // The untouched frame has to decode, or the cases below could fail for a reason other than the
  // one they name.
  ASSERT_TRUE(decode(sized, 1 << 20).has_value());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;
    std::size_t max_body = 1 << 20;
  };
  // The header of the sized frame takes 15 bytes and the first block's size 4, so a cut at 25
  // leaves six bytes of block data. The last four bytes are the end mark, so dropping them leaves
  // a whole block in a frame that never finishes.
  std::vector<Case> cases = {
      {"cut after its first block", std::vector<std::uint8_t>(sized.begin(), sized.end() - 4)},
      {"cut inside its first block", std::vector<std::uint8_t>(sized.begin(), sized.begin() + 25)},
      {"more bytes than it names", frame_with_content_size(body, body.size() + 100)},
      {"fewer bytes than it names", frame_with_content_size(body, body.size() - 100)},
      {"past the caller's cap", sized, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decode(c.frame, c.max_body).has_value()) << c.name;
    // Decoded on the same thread right after the failure, and so through the context that the
    // failed frame was using.
    auto after = Block::decode(SharedBytes(good), false, B(entries.front().first), used, 1 << 20);
    if (!after) {
      // Recorded without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": " << after.error().message();
      continue;
    }
    EXPECT_EQ(entries_of(BlockIter(std::make_shared<const Block>(*after))), entries) << c.name;
  }
}

// Words drawn from a small vocabulary: a body that compresses as text does.
std::string text_body(std::size_t size, unsigned seed) {
  const char* words[] = {"the ", "task ", "is ", "done ", "when ", "every ", "test ", "passes ", "and ", "review ",
                         "of ", "a ", "change ", "block ", "reads ", "back\n"};
  // The generator's sequence is fixed by the standard, so equal size and seed give equal text,
  // which the tests below rely on when they build one body twice.
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < size) out += words[rng() % 16];
  // The last word may run past the wanted size and is cut, so the length is exact.
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> compressed(ByteView body) {
  std::vector<std::uint8_t> out;
  compress_block(out, body, CompressionType::LZ4);
  return out;
}

// Frames of every block-size class, and one that does not shrink. The compression context is kept per thread between
// frames; a frame must not depend on what the thread compressed before it,
// and any LZ4 frame decoder must give its body back.
TEST(CompressBlock, AFrameDependsOnlyOnItsBody) {
  std::mt19937 rng(11);
  std::string noise(3000, '\0');
  // Random bytes give LZ4 nothing to match, so this body does not shrink.
  for (char& c : noise) c = static_cast<char>(rng());
  // The first and last bodies are the same text, with larger, random and one-byte bodies
  // compressed in between.
  const std::vector<std::string> bodies = {text_body(4000, 1), text_body(70000, 2), text_body(300000, 3),
                                           noise, std::string(1, 'x'), text_body(4000, 1)};
  std::vector<std::vector<std::uint8_t>> frames;
  for (const std::string& body : bodies) frames.push_back(compressed(as_bytes(body)));
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    std::vector<std::uint8_t> fresh;
    // A new thread starts with a context that has compressed nothing, so its frame is what the
    // body alone gives. The join comes before the comparison, since the thread writes into a local
    // of this loop.
    std::thread([&] { fresh = compressed(as_bytes(bodies[i])); }).join();
    EXPECT_EQ(frames[i], fresh) << "body " << i;
    std::vector<std::uint8_t> back;
    // The cap is the exact length of the body, so a frame that unpacks to even one byte more is
    // refused.
    ASSERT_TRUE(decompress_block(back, frames[i], CompressionType::LZ4, bodies[i].size()).has_value()) << i;
    EXPECT_EQ(S(back), bodies[i]) << "body " << i;
  }
  EXPECT_EQ(frames.front(), frames.back());
}

// The high-compression matcher writes the same format in fewer bytes than
// the fast one, which is what keeps snapshots small.
TEST(CompressBlock, TextIsStoredSmallerThanByTheFastMatcher) {
  const std::string body = text_body(4000, 6);
  // Zeroed preferences leave the compression level at 0, which selects the library's fast matcher.
  LZ4F_preferences_t fast{};
  fast.frameInfo.blockMode = LZ4F_blockIndependent;
  fast.frameInfo.blockSizeID = LZ4F_max64KB;
  std::vector<std::uint8_t> frame(LZ4F_compressFrameBound(body.size(), &fast));
  std::size_t fast_size = LZ4F_compressFrame(frame.data(), frame.size(), body.data(), body.size(), &fast);
  ASSERT_FALSE(LZ4F_isError(fast_size));
  // Asks for a saving of more than five percent in whole numbers: against a fast frame of 2000
  // bytes, the block's frame must stay below 1900.
  EXPECT_LT(compressed(as_bytes(body)).size() * 100, fast_size * 95) << fast_size;
}

// The head of a frame is its body's first bytes, read from the frame's
// first block: compressed or stored raw, of every block-size class. A
// head the first block cannot give, or any damage to the frame, gives
// none, and decoding that frame whole fails where it is damaged.
TEST(BlockHead, IsTheStartOfTheBodyOrNothing) {
  std::mt19937 rng(5);
  std::string noise(70000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  struct Good {
    const char* name;
    std::string body;
    std::size_t len;
  };
  const std::vector<Good> good = {
      {"one 64 KiB block", text_body(30000, 1), 4096},
      {"one 256 KiB block", text_body(200000, 2), 4096},
      {"first of several 4 MiB-class blocks", text_body(300000, 3), 4096},
      {"a head as long as the body", text_body(6000, 4), 6000},
      {"a first block stored raw", noise, 4096},
  };
  for (const Good& g : good) {
    std::vector<std::uint8_t> frame = compressed(as_bytes(g.body));
    std::vector<std::uint8_t> head;
    ASSERT_TRUE(decompress_block_head(head, frame, CompressionType::LZ4, g.len)) << g.name;
    // For the body of 6000 bytes the head is the whole body, so a length equal to the body's is
    // still allowed.
    EXPECT_EQ(S(ByteView(head)), g.body.substr(0, g.len)) << g.name;
  }

  const std::string body = text_body(30000, 6);
  const std::vector<std::uint8_t> frame = compressed(as_bytes(body));
  // Flips bits instead of setting a byte, so the result differs from the good frame whatever stood
  // there.
  auto with = [&](std::size_t at, std::uint8_t byte) {
    auto f = frame;
    f[at] ^= byte;
    return f;
  };
  // magic 0..3, FLG 4, BD 5, descriptor checksum 6, first block size 7..10
  struct Bad {
    const char* name;
    std::vector<std::uint8_t> frame;
    bool whole_fails;
  };
  // The block size at 7..10 is little-endian, so flipping the lowest bit of byte 10 raises it by
  // 2^24, far past the end of this frame. The last case is an undamaged frame of 1000 bytes, which
  // cannot give a head of 4096 but decodes whole, hence its false.
  const std::vector<Bad> bad = {
      {"not a frame", with(0, 0x01), true},
      {"descriptor checksum", with(6, 0x01), true},
      {"first block past the frame", with(10, 0x01), true},
      {"cut inside the first block", std::vector<std::uint8_t>(frame.begin(), frame.begin() + 40), true},
      {"a body shorter than the head", compressed(as_bytes(text_body(1000, 7))), false},
  };
  for (const Bad& b : bad) {
    std::vector<std::uint8_t> head;
    EXPECT_FALSE(decompress_block_head(head, b.frame, CompressionType::LZ4, 4096)) << b.name;
    std::vector<std::uint8_t> out;
    EXPECT_EQ(!decompress_block(out, b.frame, CompressionType::LZ4, 1 << 20), b.whole_fails) << b.name;
  }
  std::vector<std::uint8_t> head;
  EXPECT_FALSE(decompress_block_head(head, as_bytes(body), CompressionType::None, 4096)) << "a body stored plain";
}

TEST(BlockIter, PositionsByKey) {
  auto block = build({{"b", "1"}, {"d", "2"}, {"f", "3"}});
  struct Case {
    std::string from, until;
    std::vector<std::string> keys;
  } cases[] = {
      {"a", "z", {"b", "d", "f"}}, {"b", "f", {"b", "d", "f"}}, {"c", "e", {"d"}},
      {"g", "z", {}},              {"a", "a", {}},              {"d", "d", {"d"}},
  };
  for (const auto& c : cases) {
    // The front goes to the first key not below from, and back_to_key moves the back to the last
    // key not above until. Both ends are inclusive: b to f gives all three entries, and c to e
    // gives only d.
    BlockIter it = BlockIter::new_from_key(block, as_bytes(c.from));
    it.back_to_key(as_bytes(c.until));
    std::vector<std::string> got;
    while (auto e = it.next()) got.push_back(S(e->first));
    EXPECT_EQ(got, c.keys) << c.from << ".." << c.until;
  }
  BlockIter below = BlockIter::new_until_key(block, as_bytes("a"));
  // No key is at or below a, so the back stands before entry 0. The index is signed for this, and
  // -1 means that there is nothing to read from that end.
  EXPECT_EQ(below.back_index(), -1);
  EXPECT_FALSE(below.has_back());
}

TEST(BlockIter, LargeBlockByKey) {
  // 50 bytes of value against a block size of 16 make this a large block, where a search has a
  // single key to compare with.
  auto block = build({{"k", std::string(50, 'v')}}, 16);
  ASSERT_TRUE(block->is_large());
  EXPECT_EQ(entries_of(BlockIter::new_from_key(block, as_bytes("k"))).size(), 1u);
  EXPECT_TRUE(entries_of(BlockIter::new_from_key(block, as_bytes("l"))).empty());
  EXPECT_EQ(S(block->last_key()), "k");
}

TEST(Block, FindGivesTheValueOfExactlyTheKey) {
  auto block = build({{"apple", "1"}, {"apricot", "2"}, {"banana", "3"}}, 4096);
  struct Case {
    const char* key;
    std::optional<std::string> value;
  };
  // The absent keys lie around the stored ones: prefixes of a key, a key with one letter more, one
  // past the last, and the empty key. Landing on a neighbour must not count as a match.
  const Case cases[] = {{"apple", "1"},         {"apricot", "2"},       {"banana", "3"},
                        {"a", std::nullopt},    {"appl", std::nullopt}, {"apples", std::nullopt},
                        {"b", std::nullopt},    {"c", std::nullopt},    {"", std::nullopt}};
  for (const Case& c : cases) {
    std::optional<SharedBytes> got = block->find(as_bytes(c.key));
    EXPECT_EQ(got ? std::optional<std::string>(S(*got)) : std::nullopt, c.value) << c.key;
  }
  auto large = build({{"k", std::string(50, 'v')}}, 16);
  EXPECT_EQ(S(*large->find(as_bytes("k"))), std::string(50, 'v'));
  EXPECT_FALSE(large->find(as_bytes("l")));
  // A block without entries has to answer with none as well.
  EXPECT_FALSE(Block().find(as_bytes("k")));
}

// Keys that agree on their first 16 bytes, or differ only in trailing zero
// bytes, are where a search by key prefix must fall back on the whole key.
TEST(Block, FindTellsApartKeysThatShareTheirPrefix) {
  const std::string p16 = "0123456789abcdef";
  const std::string zero(1, '\0');
  std::vector<std::pair<std::string, std::string>> entries = {
      {"ab", "1"}, {"ab" + zero, "2"}, {"ab" + zero + zero, "3"}, {p16, "4"}, {p16 + zero, "5"}, {p16 + "x", "6"},
      {p16 + "xy", "7"}};
  // The search needs ascending keys. String comparison treats characters as unsigned bytes, so
  // this order is the byte order, and the check on keys_ascend below confirms it.
  std::sort(entries.begin(), entries.end());
  auto block = build(entries, 4096);
  ASSERT_TRUE(block->keys_ascend());
  for (const auto& [key, value] : entries) {
    auto got = block->find(as_bytes(key));
    ASSERT_TRUE(got.has_value()) << key.size();
    EXPECT_EQ(S(*got), value);
  }
  // These fall beside the stored keys: one zero byte more than the longest ab key, one character
  // short of the shared 16, and keys that agree on all 16 and differ only after them.
  for (const std::string& missing : std::vector<std::string>{"a", "ab" + zero + zero + zero, p16.substr(0, 15), p16 + "w", p16 + "xz", p16 + "x" + zero}) {
    EXPECT_FALSE(block->find(as_bytes(missing)).has_value()) << missing.size();
  }
}

TEST(KeyPrefix, OrdersAsTheKeysWhereItDiffers) {
  const std::string zero(1, '\0');
  const std::string keys[] = {"", zero, "a", "a" + zero, "ab", "b", std::string(16, 'x'), std::string(16, 'x') + "a",
                              std::string(15, 'x') + "y", "\xff"};
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      auto pa = KeyPrefix::of(as_bytes(a)), pb = KeyPrefix::of(as_bytes(b));
      int by_bytes = compare_bytes(as_bytes(a), as_bytes(b));
      // When two prefixes differ, their order must be that of the keys, or a search by prefix
      // would go to the wrong side. The \xff key checks that bytes compare as unsigned.
      if (pa != pb) {
        EXPECT_EQ(pa < pb, by_bytes < 0) << a.size() << " " << b.size();
      } else if (a.size() <= 16 && b.size() <= 16) {
        EXPECT_EQ(a.size() == b.size(), by_bytes == 0);
      }
    }
  }
  // A prefix made from two parts equals that of the joined key, so a key stored as shared prefix
  // and suffix need not be put together first.
  EXPECT_EQ(KeyPrefix::of(as_bytes(std::string("ab"))), KeyPrefix::of(as_bytes(std::string("a")), as_bytes(std::string("b"))));
}

TEST(BlockReaders, ErrorsAndValues) {
  auto ct = compression_type_from(2);
  ASSERT_FALSE(ct.has_value());
  EXPECT_EQ(ct.error().message(), "Decode error: (Invalid compression type: 2)");
  EXPECT_EQ(*compression_type_from(1), CompressionType::LZ4);

  std::vector<std::uint8_t> three = {1, 2, 3};
  // Three bytes are too few for a four-byte number, which is an error and not a value made from
  // what is there.
  auto short_read = read_u32_le(three);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().message(), "Decode error: (Invalid bytes)");
  auto r16 = read_u16_le(three);
  ASSERT_TRUE(r16.has_value());
  // The low byte comes first: 1 + 2 * 256 = 513, or 0x0201. The unread third byte is handed back
  // for the next read.
  EXPECT_EQ(r16->value, 0x0201);
  EXPECT_EQ(r16->rest.size(), 1u);
  EXPECT_FALSE(read_u8({}).has_value());
}

}  // namespace
}  // namespace quib
