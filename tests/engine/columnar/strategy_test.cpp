/*
 * Encodes small columns and decodes them back for four codecs: plain runs, runs of differences,
 * boolean runs, and differences of differences. Helpers turn a value list into bytes through an
 * encoder; the tests pin those bytes as hex text and hand them, or handwritten hex, to a fresh
 * decoder. Later groups cover malformed input, encoder overflow, claimed counts far larger than
 * the data, and random round trips. Decoders keep a position in their input, so a test that reads
 * the same bytes in two ways builds a new decoder for each.
 */
#include "engine/columnar/strategy/rle.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Accepts the decode and the encode kind of run-length error. For another kind it returns a marked
// message instead of failing, so the mismatch shows up in the caller's comparison.
std::string rle_text(const ColumnarError& e) {
  if (auto* r = e.get_if<ColumnarError::RleDecodeError>()) return r->text;
  if (auto* r = e.get_if<ColumnarError::RleEncodeError>()) return r->text;
  return "not an rle error: " + e.message();
}

std::vector<std::uint8_t> rle_u64(const std::vector<std::uint64_t>& values) {
  RleEncoder<std::uint64_t> e;
  for (auto v : values) e.push(v);
  return e.finish();
}

template <class Int>
std::vector<std::uint8_t> delta_rle(const std::vector<Int>& values) {
  // Feeds values of the caller's integer type to one encoder. Signedness and width matter again
  // only on decoding, where the target type is chosen.
  DeltaRleEncoder e;
  for (auto v : values) e.push(v);
  return e.finish();
}

std::vector<std::uint8_t> bool_rle(const std::vector<bool>& values) { return BoolRleEncoder::encode_all(values); }

std::vector<std::uint8_t> delta_of_delta(const std::vector<std::int64_t>& values) {
  DeltaOfDeltaEncoder e;
  // A push can fail when a difference overflows, so callers must pass values that fit. EXPECT is
  // used because gtest's ASSERT macros return void and will not compile in a function that returns
  // a value.
  for (auto v : values) EXPECT_TRUE(e.push(v).has_value());
  return e.finish();
}

// ---------------------------------------------------------------------------
// Pinned bytes, both directions.

TEST(RleStrategy, ExampleVectors) {
  struct Case {
    std::vector<std::uint64_t> values;
    const char* bytes;
  };
  // Headers are zigzag varints: a positive count is a run of one value, a negative count
  // introduces that many literals. In the first case 06 decodes to 3, so 05 is repeated three
  // times; 03 decodes to -2, so 07 and 08 follow as literals; 04 is a run of two nines.
  const Case cases[] = {
      {{5, 5, 5, 7, 8, 9, 9}, "06 05 03 07 08 04 09"},
      {{7}, "01 07"},
      {{3, 4}, "03 03 04"},
      {{1, 1, 2, 2}, "04 01 04 02"},
      {{}, ""},
      {{300, 300}, "04 AC 02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = rle_u64(c.values);
    EXPECT_EQ(to_hex(bytes), c.bytes);
    auto all = RleDecoder<std::uint64_t>(bytes).decode_all();
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, c.values);
    // A second decoder reads by count, which must also report that no input is left over.
    auto n = RleDecoder<std::uint64_t>(bytes).decode_n(c.values.size());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->values, c.values);
    EXPECT_TRUE(n->rest.empty());
  }
}

TEST(DeltaRleStrategy, ExampleVectors) {
  struct Case {
    std::vector<std::int64_t> values;
    const char* bytes;
  };
  // The first value is stored as its difference from zero. 10, 11, 12, 13, 20 becomes 10, 1, 1, 1,
  // 7: a literal 10 (zigzag 14 hex), a run of three ones (06 02), then a literal 7 (0E).
  const Case cases[] = {
      {{10, 11, 12, 13, 20}, "01 14 06 02 01 0E"},
      {{5, 3}, "03 0A 03"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = delta_rle(c.values);
    EXPECT_EQ(to_hex(bytes), c.bytes);
    auto back = DeltaRleDecoder(bytes).decode_all<std::int64_t>();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.values);
  }
}

TEST(BoolRleStrategy, ExampleVectors) {
  struct Case {
    std::vector<bool> values;
    const char* bytes;
  };
  // Only run lengths are stored, alternating from false. Two false, three true, one false gives 02
  // 03 01, and a column that opens with true needs a leading zero-length false run.
  const Case cases[] = {
      {{false, false, true, true, true, false}, "02 03 01"},
      {{true}, "00 01"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = bool_rle(c.values);
    EXPECT_EQ(to_hex(bytes), c.bytes);
    auto n = BoolRleDecoder(bytes).decode_n(c.values.size());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(n->values, c.values);
  }
  // Zero-length runs flip the value straight away.
  auto bytes = hex("00 00 03");
  auto n = BoolRleDecoder(bytes).decode_n(3);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->values, (std::vector<bool>{false, false, false}));
}

TEST(DeltaOfDeltaStrategy, ExampleVectors) {
  struct Case {
    std::vector<std::int64_t> values;
    const char* bytes;
  };
  // Layout: a presence byte, the first value in zigzag form, the number of bits used in the last
  // byte, then the bit stream. For 100, 110, 120, 130 the second-order differences are 10, 0, 0.
  // The 10 becomes prefix 10 plus seven bits holding 10 + 63 = 73, and each zero is a single 0
  // bit. That makes 11 bits, A4 80, with 3 used in the last byte.
  const Case cases[] = {
      {{100, 110, 120, 130}, "01 C8 01 03 A4 80"},
      {{0, 1000}, "01 00 08 EB E7"},
      {{42}, "01 54 00"},
      {{}, "00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = delta_of_delta(c.values);
    EXPECT_EQ(to_hex(bytes), c.bytes);
    auto d = DeltaOfDeltaDecoder::create(bytes);
    ASSERT_TRUE(d.has_value());
    auto back = d->decode_n_i64(c.values.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->values, c.values);
    EXPECT_TRUE(back->rest.empty());
  }
}

// ---------------------------------------------------------------------------
// Decoding failures.

TEST(RleStrategy, RunHeaders) {
  struct Case {
    const char* bytes;
    const char* error;  // empty: accepted
  };
  // The limit is 1,000,000,000 values per header, for runs and literals alike. 82 A8 D6 B9 07 is
  // 2,000,000,002, a run of 1,000,000,001; one less is odd and means as many literals; 80 in first
  // place gives exactly the limit and passes. A count of zero is invalid.
  const Case cases[] = {
      {"00", "Invalid count"},
      {"82 A8 D6 B9 07 05", "decode Rle count is too large : 1000000001"},
      {"81 A8 D6 B9 07 05", "decode Rle count is too large : 1000000001"},
      {"80 A8 D6 B9 07 05", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = hex(c.bytes);
    // The result has two layers: an error outside, and inside it an optional that is empty at the
    // end of the column. Hence the double dereference below.
    auto v = RleDecoder<std::uint64_t>(bytes).next();
    if (*c.error == 0) {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(**v, 5u);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(rle_text(v.error()), c.error);
    }
  }
}

TEST(RleStrategy, InvalidCountReachesTheEngineAsDecodeError) {
  auto bytes = hex("00");
  auto v = RleDecoder<std::uint64_t>(bytes).next();
  ASSERT_FALSE(v.has_value());
  // Checks the conversion to the engine-wide error type, whose text wraps the codec's message in
  // two layers of context.
  QuibError q = v.error().to_quib_error();
  ASSERT_TRUE(q.is<QuibError::DecodeError>());
  EXPECT_EQ(q.get_if<QuibError::DecodeError>()->text, "Failed to decode Columnar: `Invalid count` during rle decoding");
}

TEST(RleStrategy, DecodeNCountsAndRest) {
  auto two = hex("04 09");
  // The input holds a run of two nines, so asking for five must fail rather than return a short
  // list.
  auto short_n = RleDecoder<std::uint64_t>(two).decode_n(5);
  ASSERT_FALSE(short_n.has_value());
  EXPECT_EQ(rle_text(short_n.error()), "The elements of decoder is less than n(5)");

  auto more = hex("04 09 AA");
  auto n = RleDecoder<std::uint64_t>(more).decode_n(2);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->values, (std::vector<std::uint64_t>{9, 9}));
  EXPECT_EQ(to_hex(n->rest), "AA");

  // A literal run cut short inside its values is a byte-level failure.
  auto cut = hex("05 01 02");
  // 05 decodes to -3, three literals, but only two values follow.
  auto c = RleDecoder<std::uint64_t>(cut).decode_n(3);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().is<ColumnarError::SerializeError>());
}

TEST(RleStrategy, ColumnEndsForNextAndDecodeAll) {
  // Input ending inside a header ends the column for next and decode_all;
  // a header with a bad tenth byte is an error for next only.
  auto cut = hex("04 09 80");
  RleDecoder<std::uint64_t> d(cut);
  EXPECT_EQ(**d.next(), 9u);
  EXPECT_EQ(**d.next(), 9u);
  auto end = d.next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());

  auto bad = hex("04 09 FF FF FF FF FF FF FF FF FF 02");
  // decode_n(2) moves this decoder past the valid run, so the next call meets the bad header
  // directly.
  RleDecoder<std::uint64_t> b(bad);
  (void)b.decode_n(2);
  auto e = b.next();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().variant(), (ColumnarError(WireError::kBadVarint)).variant());
  auto all = RleDecoder<std::uint64_t>(bad).decode_all();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<std::uint64_t>{9, 9}));
}

TEST(RleStrategy, NarrowElementForms) {
  // Single bytes are stored raw, not as varints: 200 is C8, where a varint would need C8 01.
  // Headers keep their usual form.
  RleEncoder<std::uint8_t> bytes_enc;
  for (std::uint8_t v : {7, 7, 200}) bytes_enc.push(v);
  auto b = bytes_enc.finish();
  EXPECT_EQ(to_hex(b), "04 07 01 C8");
  RleDecoder<std::uint8_t> bd(b);
  EXPECT_EQ(**bd.try_next(), 7);
  EXPECT_EQ(**bd.try_next(), 7);
  EXPECT_EQ(**bd.try_next(), 200);
  EXPECT_FALSE(bd.try_next()->has_value());

  // A 32-bit value with a fifth byte above 15 is a bad varint.
  auto wide = hex("01 FF FF FF FF 10");
  // Four groups of seven bits fill 28 bits, leaving four for the fifth byte: 0F completes
  // 4294967295, while 10 would set bit 32.
  auto w = RleDecoder<std::uint32_t>(wide).try_next();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().variant(), (ColumnarError(WireError::kBadVarint)).variant());
  auto ok = hex("01 FF FF FF FF 0F");
  EXPECT_EQ(**RleDecoder<std::uint32_t>(ok).try_next(), 4294967295u);
}

TEST(DeltaRleStrategy, SumsThatDoNotFitTheTarget) {
  // One literal difference of -1 brings the running sum to -1, which the signed sum can hold but
  // an unsigned target cannot.
  auto minus_one = hex("01 01");
  auto u = DeltaRleDecoder(minus_one).decode_all<std::uint64_t>();
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(rle_text(u.error()), "-1 cannot be safely converted from i128");
  EXPECT_EQ(u.error().message(), "`-1 cannot be safely converted from i128` during rle decoding");

  auto big = delta_rle<std::int64_t>({std::int64_t{1} << 40});
  auto narrow = DeltaRleDecoder(big).decode_all<std::int32_t>();
  ASSERT_FALSE(narrow.has_value());
  EXPECT_EQ(rle_text(narrow.error()), "1099511627776 cannot be safely converted from i128");
}

TEST(DeltaRleStrategy, RowByRowDifferences) {
  auto bytes = delta_rle<std::uint32_t>({10, 11, 12});
  DeltaRleDecoder d(bytes);
  std::vector<i128> sums;
  while (true) {
    // Despite its differences being what is stored, next_sum returns the running total after each
    // row, and an empty optional once the rows run out.
    auto s = d.next_sum();
    ASSERT_TRUE(s.has_value());
    if (!*s) break;
    sums.push_back(**s);
  }
  EXPECT_EQ(sums, (std::vector<i128>{10, 11, 12}));
}

TEST(BoolRleStrategy, DecodingFailures) {
  auto two = hex("01 01");
  auto n = BoolRleDecoder(two).decode_n(3);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(rle_text(n.error()), "The elements of decoder is less than n(3)");

  auto huge = hex("81 94 EB DC 03");  // 1,000,000,001
  // Boolean counts are plain varints, without the zigzag doubling of the other run headers, so the
  // number in the message is the encoded number itself.
  auto h = BoolRleDecoder(huge).next();
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(rle_text(h.error()), "decode Rle count is too large : 1000000001");

  auto bad = hex("FF FF FF FF FF FF FF FF FF 02");
  auto b = BoolRleDecoder(bad).next();
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().variant(), (ColumnarError(WireError::kBadVarint)).variant());

  auto cut = hex("01 80");
  // One false is readable; the header after it is cut short, which ends the column instead of
  // raising an error.
  BoolRleDecoder c(cut);
  EXPECT_EQ(**c.next(), false);
  EXPECT_FALSE(c.next()->has_value());

  auto rest = hex("02 AA");
  // AA would itself be an incomplete header, so decode_n must stop once it has two values and
  // leave that byte unread.
  auto r = BoolRleDecoder(rest).decode_n(2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(to_hex(r->rest), "AA");
}

TEST(DeltaOfDeltaStrategy, OpeningAndDecodingFailures) {
  struct Case {
    const char* bytes;
    ColumnarError error;
  };
  // Opening parses everything before the bit stream, so these fail in create: no presence byte, a
  // presence byte that is neither 0 nor 1, a first value with no last-byte count after it, and a
  // first value whose tenth byte overflows 64 bits.
  const Case cases[] = {
      {"", ColumnarError(WireError::kUnexpectedEnd)},
      {"02", ColumnarError(WireError::kBadOption)},
      {"01 54", ColumnarError(ColumnarError::RleDecodeError{"Invalid DeltaOfDelta input"})},
      {"01 FF FF FF FF FF FF FF FF FF 02 00", ColumnarError(WireError::kBadVarint)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto bytes = hex(c.bytes);
    auto d = DeltaOfDeltaDecoder::create(bytes);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().variant(), (c.error).variant());
  }

  // Three values asked of a two-value column.
  auto bytes = delta_of_delta({0, 1000});
  auto d = DeltaOfDeltaDecoder::create(bytes);
  auto n = d->decode_n_i64(3);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(rle_text(n.error()), "The elements of decoder is less than n (3)");

  // A value cut off inside its payload is a failure, not the column's end.
  auto cut = hex("01 00 04 E0");
  // The last-byte count of 4 exposes just the bits 1110 of E0. That prefix announces a twelve-bit
  // payload, as in the 0, 1000 example, and none of it is there.
  auto c = DeltaOfDeltaDecoder::create(cut)->decode_n_i64(2);
  ASSERT_FALSE(c.has_value());

  // A last-byte count above 8 never lets a read run past the input.
  auto odd = hex("01 00 FF FF");
  auto o = DeltaOfDeltaDecoder::create(odd)->decode_n_i64(20);
  ASSERT_FALSE(o.has_value());

  // Values outside 32 bits are refused by the unsigned 32-bit form.
  auto neg = delta_of_delta({-1});
  auto u = DeltaOfDeltaDecoder::create(neg)->decode_n_u32(1);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(rle_text(u.error()), "-1 cannot be safely converted from i128");
  auto fits = delta_of_delta({4294967295, 7});
  // The range check applies to the restored values: the step from 4294967295 down to 7 is a large
  // negative difference, yet both values fit.
  auto f = DeltaOfDeltaDecoder::create(fits)->decode_n_u32(2);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->values, (std::vector<std::uint32_t>{4294967295u, 7}));
}

TEST(DeltaOfDeltaStrategy, EncoderOverflow) {
  DeltaOfDeltaEncoder e;
  ASSERT_TRUE(e.push(1).has_value());
  // The smallest 64-bit value minus 1 does not fit, so the first-order difference overflows.
  auto r = e.push(kI64Min);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(rle_text(r.error()), "delta overflow 64 bits");
  // The failed push left the encoder as it was.
  ASSERT_TRUE(e.push(2).has_value());
  auto bytes = e.finish();
  EXPECT_EQ(DeltaOfDeltaDecoder::create(bytes)->decode_n_i64(2)->values, (std::vector<std::int64_t>{1, 2}));

  DeltaOfDeltaEncoder dd;
  ASSERT_TRUE(dd.push(0).has_value());
  ASSERT_TRUE(dd.push(kI64Max).has_value());
  auto r2 = dd.push(-1);  // difference -2^63: fits; minus 2^63-1 does not
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(rle_text(r2.error()), "delta of delta overflow 64 bits");
}

TEST(DeltaOfDeltaStrategy, ConsecutiveColumnsShareOneInput) {
  auto a = delta_of_delta({5, 6, 8});
  auto b = delta_of_delta({100});
  std::vector<std::uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  auto first = DeltaOfDeltaDecoder::create(both)->decode_n_i64(3);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->values, (std::vector<std::int64_t>{5, 6, 8}));
  // A column does not store its value count, so the caller must ask for exactly three values
  // first. The rest then has to start on the second column's presence byte, past any unused bits
  // in the last byte of the first.
  auto second = DeltaOfDeltaDecoder::create(first->rest)->decode_n_i64(1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->values, (std::vector<std::int64_t>{100}));
}

// ---------------------------------------------------------------------------
// Hostile counts.

TEST(ColumnBounds, ClaimedCountsDoNotMaterialise) {
  // Six bytes claiming 10^9 values: refused at the run header.
  auto rle = hex("80 A8 D6 B9 07 05");
  // RunHeaders shows next accepting this same header, so the refusal comes from a bound that
  // decode_all applies to the total, before the values are expanded.
  auto all = RleDecoder<std::uint64_t>(rle).decode_all();
  ASSERT_FALSE(all.has_value());
  auto deltas = hex("80 A8 D6 B9 07 02");
  EXPECT_FALSE(DeltaRleDecoder(deltas).decode_all<std::int64_t>().has_value());
  auto bools = hex("80 94 EB DC 03");
  EXPECT_FALSE(BoolRleDecoder(bools).decode_all().has_value());

  // A caller bound is honoured exactly.
  auto small = rle_u64({1, 1, 1, 1});
  // A bound equal to the column's length passes; one below it is an error, not a truncated result.
  EXPECT_TRUE(RleDecoder<std::uint64_t>(small).decode_all(4).has_value());
  EXPECT_FALSE(RleDecoder<std::uint64_t>(small).decode_all(3).has_value());
  auto small_d = delta_rle<std::int64_t>({1, 2, 3, 4});
  EXPECT_TRUE(DeltaRleDecoder(small_d).decode_all<std::int64_t>(4).has_value());
  EXPECT_FALSE(DeltaRleDecoder(small_d).decode_all<std::int64_t>(3).has_value());

  // decode_n with a huge n over a short column fails without reserving it.
  auto two = hex("04 09");
  EXPECT_FALSE(RleDecoder<std::uint64_t>(two).decode_n(std::size_t{1} << 40).has_value());
  // Read as boolean runs, the same bytes mean four false and nine true, still far short of the
  // request.
  EXPECT_FALSE(BoolRleDecoder(two).decode_n(std::size_t{1} << 40).has_value());
  auto dod = delta_of_delta({1, 2});
  EXPECT_FALSE(DeltaOfDeltaDecoder::create(dod)->decode_n_i64(std::size_t{1} << 40).has_value());
}

// ---------------------------------------------------------------------------
// Round trips of random columns.

TEST(ColumnRoundTrip, RandomColumns) {
  // The fixed seed makes every run use the same columns, so a failure can be reproduced.
  std::mt19937_64 rng(42);
  const std::int64_t extremes[] = {0, 1, -1, kI64Min, kI64Max, kI64Min + 1, kI64Max - 1};
  for (int round = 0; round < 200; ++round) {
    std::size_t n = rng() % 64;
    std::vector<std::uint64_t> u;
    std::vector<std::int64_t> s;
    std::vector<bool> b;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t r = rng();
      // The low two bits pick the kind of value and higher bits supply it: an extreme, a
      // non-negative number below 2^24, a repeat of the previous value to form runs, or the full
      // 64 bits.
      switch (r % 4) {
        case 0: s.push_back(extremes[(r >> 8) % std::size(extremes)]); break;
        case 1: s.push_back(static_cast<std::int64_t>(r >> 40)); break;
        case 2: s.push_back(s.empty() ? 0 : s.back()); break;
        default: s.push_back(static_cast<std::int64_t>(r)); break;
      }
      // The unsigned column holds the same bit patterns, so negative values become very large
      // ones.
      u.push_back(static_cast<std::uint64_t>(s.back()));
      b.push_back((r >> 13) % 3 == 0);
    }
    // The encoded vector is a temporary that lives until the end of the full expression, which
    // covers the decoder reading from it.
    EXPECT_EQ(*RleDecoder<std::uint64_t>(rle_u64(u)).decode_all(), u);
    EXPECT_EQ(*DeltaRleDecoder(delta_rle(s)).decode_all<std::int64_t>(), s);
    EXPECT_EQ(*DeltaRleDecoder(delta_rle(u)).decode_all<std::uint64_t>(), u);
    EXPECT_EQ(BoolRleDecoder(bool_rle(b)).decode_n(b.size())->values, b);

    // DeltaOfDelta: keep the values whose differences fit in 64 bits.
    DeltaOfDeltaEncoder e;
    std::vector<std::int64_t> kept;
    for (auto v : s) {
      // This relies on a failed push leaving the encoder unchanged; otherwise the kept values
      // would drift from the encoded ones.
      if (e.push(v).has_value()) kept.push_back(v);
    }
    auto bytes = e.finish();
    auto back = DeltaOfDeltaDecoder::create(bytes)->decode_n_i64(kept.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->values, kept);
    EXPECT_TRUE(back->rest.empty());
  }
}

}  // namespace
}  // namespace quib
