// Feeds arbitrary bytes to the four column decoders. The first byte picks
// the strategy and the reading form; what decodes must encode again and
// decode to the same values.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/columnar/strategy/rle.h"

namespace {

using quib::i128;

[[noreturn]] void mismatch() { std::abort(); }

// Compares values rather than bytes, since the input may split its runs differently from the
// encoder and still hold the same column.
void rle_u64(std::span<const std::uint8_t> in) {
  auto all = quib::RleDecoder<std::uint64_t>(in).decode_all(1 << 20);
  if (!all) return;
  quib::RleEncoder<std::uint64_t> e;
  for (auto v : *all) e.push(v);
  auto bytes = e.finish();
  auto back = quib::RleDecoder<std::uint64_t>(bytes).decode_all(1 << 20);
  if (!back || *back != *all) mismatch();
}

// No round trip here: a successful read must give exactly n values and leave a rest no longer than
// the input.
void rle_u32_n(std::span<const std::uint8_t> in, std::size_t n) {
  auto got = quib::RleDecoder<std::uint32_t>(in).decode_n(n);
  if (got && (got->values.size() != n || got->rest.size() > in.size())) mismatch();
}

void rle_u8_next(std::span<const std::uint8_t> in) {
  quib::RleDecoder<std::uint8_t> d(in);
  // Ends at the first error or at the end of the column; the bound stops a few bytes that claim a
  // very long run from stalling the loop.
  for (int i = 0; i < 4096; ++i) {
    auto v = d.try_next();
    if (!v || !*v) return;
  }
}

void delta_rle(std::span<const std::uint8_t> in) {
  // The same bytes are read at three widths, but only the signed 64-bit values are encoded again;
  // the other two reads just have to finish cleanly.
  auto all = quib::DeltaRleDecoder(in).decode_all<std::int64_t>(1 << 20);
  (void)quib::DeltaRleDecoder(in).decode_all<std::uint64_t>(1 << 20);
  (void)quib::DeltaRleDecoder(in).decode_all<std::int32_t>(1 << 20);
  if (!all) return;
  quib::DeltaRleEncoder e;
  for (auto v : *all) e.push(v);
  auto bytes = e.finish();
  auto back = quib::DeltaRleDecoder(bytes).decode_all<std::int64_t>(1 << 20);
  if (!back || *back != *all) mismatch();
}

void bool_rle(std::span<const std::uint8_t> in, std::size_t n) {
  auto got = quib::BoolRleDecoder(in).decode_n(n);
  if (!got) return;
  auto bytes = quib::BoolRleEncoder::encode_all(got->values);
  auto back = quib::BoolRleDecoder(bytes).decode_n(n);
  if (!back || back->values != got->values) mismatch();
}

void delta_of_delta(std::span<const std::uint8_t> in, std::size_t n) {
  auto d = quib::DeltaOfDeltaDecoder::create(in);
  if (!d) return;
  // Reading moves a decoder forward, so the 32-bit read gets its own copy and d still starts at
  // the first value.
  auto d32 = *d;
  (void)d32.decode_n_u32(n);
  auto got = d->decode_n_i64(n);
  if (!got) return;
  quib::DeltaOfDeltaEncoder e;
  for (auto v : got->values) {
    if (!e.push(v)) return;  // differences beyond 64 bits do not re-encode
  }
  auto bytes = e.finish();
  auto back = quib::DeltaOfDeltaDecoder::create(bytes);
  // Arbitrary input may be refused above, but the encoder's own output must open.
  if (!back) mismatch();
  auto again = back->decode_n_i64(n);
  if (!again || again->values != got->values) mismatch();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::uint8_t mode = data[0];
  // The second byte is the value count, scaled per strategy: bytes 10 and 3 give 10 % 6 = 4, so
  // bool_rle reads 3 * 1013 = 3039 values.
  std::size_t n = data[1];
  std::span<const std::uint8_t> in(data + 2, size - 2);
  switch (mode % 6) {
    case 0: rle_u64(in); break;
    case 1: rle_u32_n(in, n * 97); break;
    case 2: rle_u8_next(in); break;
    case 3: delta_rle(in); break;
    case 4: bool_rle(in, n * 1013); break;
    case 5: delta_of_delta(in, n); break;
  }
  return 0;
}
