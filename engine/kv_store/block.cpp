#include "engine/kv_store/block.h"

#include <algorithm>
#include <cstring>

// For LZ4F_compressFrame_usingCDict, which lets a frame reuse a context.
#define LZ4F_STATIC_LINKING_ONLY
#include <lz4.h>
#include <lz4frame.h>
#include <xxhash.h>

#include "engine/common/assert.h"
#include "engine/common/little_endian.h"
#include "engine/kv_store/block_head.h"
#include "engine/kv_store/kv_error.h"

namespace quib {

using kv_detail::decode_error;
using kv_detail::invalid_bytes;

namespace {

// Length of the prefix a key shares with the first key, as stored in a
// record: 0 when one key is a prefix of the other within 255 bytes (the
// whole key is then the suffix), else the first difference, at most 255.
std::uint8_t shared_prefix(ByteView first, ByteView key) {
  std::size_t shorter = std::min(first.size(), key.size());
  for (std::size_t i = 0;; ++i) {
    if (i == shorter) return 0;
    if (i == 255) return 255;
    if (first[i] != key[i]) return static_cast<std::uint8_t>(i);
  }
}

// Compares the concatenation a1 ++ a2 with b.
int compare_parts(ByteView a1, ByteView a2, ByteView b) {
  std::size_t n1 = std::min(a1.size(), b.size());
  if (n1 != 0) {
    int c = std::memcmp(a1.data(), b.data(), n1);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a1.size() > b.size()) return 1;
  return compare_bytes(a2, b.subspan(a1.size()));
}

}  // namespace

QuibResult<CompressionType> compression_type_from(std::uint8_t byte) {
  switch (byte) {
    case 0:
      return CompressionType::None;
    case 1:
      return CompressionType::LZ4;
    default:
      return std::unexpected(decode_error("Invalid compression type: " + std::to_string(byte)));
  }
}

namespace {

// One compression context per thread. The high-compression matcher's
// tables are about 256 KiB; a context made per frame would allocate and
// clear them for every block of an image.
LZ4F_cctx* thread_compression_context() {
  struct Context {
    LZ4F_cctx* cctx = nullptr;
    Context() {
      std::size_t rc = LZ4F_createCompressionContext(&cctx, LZ4F_VERSION);
      QUIB_ASSERT_MSG(!LZ4F_isError(rc), "lz4 context: {}", LZ4F_getErrorName(rc));
    }
    ~Context() { LZ4F_freeCompressionContext(cctx); }
  };
  thread_local Context context;
  return context.cctx;
}

}  // namespace

void compress_block(std::vector<std::uint8_t>& out, ByteView body, CompressionType compression) {
  if (compression == CompressionType::None) {
    out.insert(out.end(), body.begin(), body.end());
    return;
  }
  LZ4F_preferences_t prefs{};
  // The high-compression matcher writes the same block format, which every
  // LZ4 decoder reads, 6% smaller for the op-log and state images of an
  // editing history than the fast matcher. Images are written when a
  // project is created or compacted, not per edit, so the extra encoding
  // time is paid rarely.
  prefs.compressionLevel = kLz4CompressionLevel;
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.blockChecksumFlag = LZ4F_noBlockChecksum;
  prefs.frameInfo.contentChecksumFlag = LZ4F_noContentChecksum;
  prefs.frameInfo.contentSize = 0;
  prefs.frameInfo.dictID = 0;
  prefs.frameInfo.blockSizeID = body.size() <= 65536    ? LZ4F_max64KB
                                : body.size() <= 262144 ? LZ4F_max256KB
                                                        : LZ4F_max4MB;
  std::size_t bound = LZ4F_compressFrameBound(body.size(), &prefs);
  std::size_t start = out.size();
  out.resize(start + bound);
  std::size_t written = LZ4F_compressFrame_usingCDict(thread_compression_context(), out.data() + start, bound,
                                                      body.data(), body.size(), nullptr, &prefs);
  QUIB_ASSERT_MSG(!LZ4F_isError(written), "lz4 frame compression failed: {}", LZ4F_getErrorName(written));
  out.resize(start + written);
}

namespace {

// One decompression context per thread, reset before each frame. A fresh
// context would allocate its frame buffers anew for every block, and a
// table read touches thousands of blocks. A reset does not clear everything
// a frame that failed part way leaves behind (the content size its header
// named is still counted down), so the next frame on the thread would fail
// too; after a failure the context is replaced.
class DecompressionContext {
 public:
  static DecompressionContext& of_this_thread() {
    thread_local DecompressionContext context;
    return context;
  }
  DecompressionContext(const DecompressionContext&) = delete;
  DecompressionContext& operator=(const DecompressionContext&) = delete;
  ~DecompressionContext() { LZ4F_freeDecompressionContext(dctx_); }

  LZ4F_dctx* for_next_frame() {
    LZ4F_resetDecompressionContext(dctx_);
    return dctx_;
  }
  void replace() {
    LZ4F_freeDecompressionContext(dctx_);
    dctx_ = create();
  }

 private:
  DecompressionContext() : dctx_(create()) {}
  static LZ4F_dctx* create() {
    LZ4F_dctx* dctx = nullptr;
    std::size_t rc = LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
    QUIB_ASSERT_MSG(!LZ4F_isError(rc), "lz4 context: {}", LZ4F_getErrorName(rc));
    return dctx;
  }

  LZ4F_dctx* dctx_;
};

// Room for the decoder to write into: grown by doubling and never zeroed,
// since the decoder writes every byte it reports.
class OutputBuffer {
 public:
  // Room for `want` bytes after the first `used`, which are kept.
  std::uint8_t* room(std::size_t used, std::size_t want) {
    if (used + want > capacity_) {
      std::size_t capacity = std::max(used + want, capacity_ * 2);
      auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      if (used != 0) std::memcpy(bytes.get(), bytes_.get(), used);
      bytes_ = std::move(bytes);
      capacity_ = capacity;
    }
    return bytes_.get() + used;
  }
  const std::uint8_t* data() const { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t capacity_ = 0;
};

// Decodes one LZ4 frame into `out` with `dctx`; gives the number of bytes
// it holds.
QuibResult<std::size_t> lz4_decode_frame(LZ4F_dctx* dctx, OutputBuffer& out, ByteView stored_body,
                                         std::size_t max_output) {
  const std::uint8_t* src = stored_body.data();
  std::size_t src_left = stored_body.size();
  std::size_t produced = 0;
  std::size_t hint = 1;
  // Grow the output in steps as the decoder produces bytes; never trust a
  // size the frame may claim. A step as large as a frame block lets the
  // decoder write straight into the output, without buffers of its own; the
  // room costs only address space until written.
  std::size_t chunk = std::min<std::size_t>(max_output, std::size_t{4} << 20);
  // Input first, then what the decoder still holds once it is consumed.
  while (src_left > 0 || hint != 0) {
    if (produced >= max_output) return std::unexpected(decode_error("decompressed block too large"));
    std::size_t room = std::min(chunk, max_output - produced);
    std::size_t dst_size = room;
    std::size_t src_size = src_left;
    hint = LZ4F_decompress(dctx, out.room(produced, room), &dst_size, src, &src_size, nullptr);
    if (LZ4F_isError(hint)) return std::unexpected(decode_error(LZ4F_getErrorName(hint)));
    produced += dst_size;
    src += src_size;
    src_left -= src_size;
    if (src_size == 0 && dst_size == 0 && (src_left > 0 || hint != 0)) {
      return std::unexpected(decode_error(src_left > 0 ? "lz4 frame makes no progress" : "truncated lz4 frame"));
    }
  }
  return produced;
}

QuibResult<std::size_t> lz4_decompress(OutputBuffer& out, ByteView stored_body, std::size_t max_output) {
  DecompressionContext& context = DecompressionContext::of_this_thread();
  auto produced = lz4_decode_frame(context.for_next_frame(), out, stored_body, max_output);
  if (!produced) context.replace();
  return produced;
}

}  // namespace

QuibResult<void> decompress_block(std::vector<std::uint8_t>& out, ByteView stored_body,
                                                CompressionType compression, std::size_t max_output) {
  if (compression == CompressionType::None) {
    if (stored_body.size() > max_output) return std::unexpected(decode_error("block too large"));
    out.insert(out.end(), stored_body.begin(), stored_body.end());
    return {};
  }
  // The decoder writes into a buffer this thread keeps; `out` then gets the
  // exact bytes in one copy. Fresh memory for every block would be faulted
  // in block by block.
  thread_local OutputBuffer scratch;
  auto produced = lz4_decompress(scratch, stored_body, max_output);
  if (produced) out.insert(out.end(), scratch.data(), scratch.data() + *produced);
  if (scratch.capacity() > (std::size_t{1} << 22)) scratch = OutputBuffer();
  if (!produced) return std::unexpected(produced.error());
  return {};
}

bool decompress_block_head(std::vector<std::uint8_t>& out, ByteView stored_body, CompressionType compression,
                           std::size_t len) {
  // The frame layout: magic, a descriptor (FLG, BD, the optional content
  // size and dictionary id) and its one-byte checksum, then blocks, each a
  // u32 size (high bit set: stored raw) and its bytes. Only the first block
  // is read, and it holds the value's start whatever the frame's block mode.
  constexpr std::uint32_t kFrameMagic = 0x184D2204;
  constexpr std::uint8_t kContentSizeFlag = 0x08, kDictionaryFlag = 0x01;
  constexpr std::uint32_t kRawBlockFlag = 0x80000000u;
  if (compression != CompressionType::LZ4 || len == 0 || len > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return false;
  if (stored_body.size() < 7 || load_u32_le(stored_body.data()) != kFrameMagic) return false;
  const std::uint8_t flags = stored_body[4];
  if ((flags >> 6) != 1 || (flags & kDictionaryFlag) != 0) return false;
  const std::size_t descriptor_len = 2 + ((flags & kContentSizeFlag) != 0 ? 8 : 0);
  const std::size_t blocks_at = 4 + descriptor_len + 1;
  if (stored_body.size() < blocks_at + 4) return false;
  const auto descriptor_check = static_cast<std::uint8_t>(XXH32(stored_body.data() + 4, descriptor_len, 0) >> 8);
  if (stored_body[4 + descriptor_len] != descriptor_check) return false;
  const std::uint32_t block_word = load_u32_le(stored_body.data() + blocks_at);
  const std::size_t block_len = block_word & ~kRawBlockFlag;
  const ByteView block = stored_body.subspan(blocks_at + 4);
  if (block_len == 0 || block_len > block.size() || block_len > LZ4_MAX_INPUT_SIZE) return false;
  if ((block_word & kRawBlockFlag) != 0) {
    if (block_len < len) return false;
    out.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(len));
    return true;
  }
  out.resize(len);
  // Given the block's exact size, the decoder stops at `len` bytes or at
  // the block's end, whichever comes first, and never reads past the block.
  const int produced = LZ4_decompress_safe_partial(reinterpret_cast<const char*>(block.data()),
                                                   reinterpret_cast<char*>(out.data()), static_cast<int>(block_len),
                                                   static_cast<int>(len), static_cast<int>(len));
  return produced >= 0 && static_cast<std::size_t>(produced) == len;
}

QuibResult<ReadResult<std::uint8_t>> read_u8(ByteView bytes) {
  if (bytes.size() < 1) return std::unexpected(invalid_bytes());
  return ReadResult<std::uint8_t>{bytes[0], bytes.subspan(1)};
}

QuibResult<ReadResult<std::uint16_t>> read_u16_le(ByteView bytes) {
  if (bytes.size() < 2) return std::unexpected(invalid_bytes());
  return ReadResult<std::uint16_t>{load_u16_le(bytes.data()), bytes.subspan(2)};
}

QuibResult<ReadResult<std::uint32_t>> read_u32_le(ByteView bytes) {
  if (bytes.size() < 4) return std::unexpected(invalid_bytes());
  return ReadResult<std::uint32_t>{load_u32_le(bytes.data()), bytes.subspan(4)};
}

// ---- Block ----

Block Block::normal(SharedBytes data, std::vector<std::uint16_t> offsets, SharedBytes first_key) {
  Block b;
  b.data_ = std::move(data);
  b.offsets_ = std::move(offsets);
  b.first_key_ = std::move(first_key);
  b.index_keys();
  return b;
}

Block Block::large(SharedBytes value, SharedBytes first_key) {
  Block b;
  b.is_large_ = true;
  b.data_ = std::move(value);
  b.first_key_ = std::move(first_key);
  b.index_keys();
  return b;
}

QuibResult<Block> Block::decode(SharedBytes stored, bool is_large, SharedBytes first_key,
                                              CompressionType compression, std::size_t max_body) {
  if (stored.size() < 4) return std::unexpected(invalid_bytes());
  ByteView body = stored.view().first(stored.size() - 4);
  SharedBytes buffer;
  if (compression == CompressionType::None) {
    if (body.size() > max_body) return std::unexpected(decode_error("block too large"));
    buffer = stored.slice(0, body.size());
  } else {
    std::vector<std::uint8_t> out;
    if (auto r = decompress_block(out, body, compression, max_body); !r) return std::unexpected(r.error());
    buffer = SharedBytes(std::move(out));
  }
  Block block;
  block.first_key_ = std::move(first_key);
  block.stored_ = std::move(stored);
  block.stored_compression_ = compression;
  if (is_large) {
    block.is_large_ = true;
    block.data_ = std::move(buffer);
    block.index_keys();
    return block;
  }
  const std::size_t n = buffer.size();
  if (n < 2) return std::unexpected(decode_error("block shorter than its count"));
  const std::size_t count = load_u16_le(buffer.data() + n - 2);
  if (count == 0) return std::unexpected(decode_error("block without entries"));
  if (2 + 2 * count > n) return std::unexpected(decode_error("block offsets run past its body"));
  const std::size_t area = n - 2 - 2 * count;
  block.offsets_.resize(count);
  for (std::size_t i = 0; i < count; ++i) block.offsets_[i] = load_u16_le(buffer.data() + area + 2 * i);
  if (block.offsets_[0] != 0) return std::unexpected(decode_error("block's first entry is not at 0"));
  for (std::size_t i = 1; i < count; ++i) {
    std::size_t at = block.offsets_[i];
    std::size_t end = i + 1 < count ? block.offsets_[i + 1] : area;
    if (at < block.offsets_[i - 1] || end < at || end > area || end - at < 3) {
      return std::unexpected(decode_error("block record out of range"));
    }
    std::size_t p = buffer[at];
    std::size_t s = load_u16_le(buffer.data() + at + 1);
    if (p > block.first_key_.size() || s > end - at - 3) {
      return std::unexpected(decode_error("block record out of range"));
    }
  }
  block.data_ = buffer.slice(0, area);
  block.index_keys();
  return block;
}

CompressionType Block::encode(std::vector<std::uint8_t>& out, CompressionType compression) const {
  if (stored_ && stored_compression_ == compression) {
    out.insert(out.end(), stored_->data(), stored_->data() + stored_->size());
    return compression;
  }
  std::vector<std::uint8_t> body_buf;
  ByteView body;
  if (is_large_) {
    body = data_.view();
  } else {
    body_buf.reserve(data_.size() + 2 * offsets_.size() + 2);
    body_buf.insert(body_buf.end(), data_.data(), data_.data() + data_.size());
    for (std::uint16_t off : offsets_) append_u16_le(body_buf, off);
    append_u16_le(body_buf, static_cast<std::uint16_t>(offsets_.size()));
    body = body_buf;
  }
  const std::size_t start = out.size();
  compress_block(out, body, compression);
  CompressionType used = compression;
  if (compression == CompressionType::LZ4 && out.size() - start > body.size()) {
    out.resize(start);
    out.insert(out.end(), body.begin(), body.end());
    used = CompressionType::None;
  }
  append_u32_le(out, checksum32(ByteView(out).subspan(start)));
  return used;
}

std::pair<ByteView, ByteView> Block::key_parts(std::size_t i) const {
  QUIB_ASSERT(i < count());
  if (i == 0) return {first_key_.view(), {}};
  std::size_t at = offsets_[i];
  std::size_t p = data_[at];
  std::size_t s = load_u16_le(data_.data() + at + 1);
  return {first_key_.view().first(p), data_.view().subspan(at + 3, s)};
}

std::size_t Block::key_length(std::size_t i) const {
  auto [prefix, suffix] = key_parts(i);
  return prefix.size() + suffix.size();
}

SharedBytes Block::key_at(std::size_t i) const {
  if (i == 0) return first_key_;
  auto [prefix, suffix] = key_parts(i);
  std::vector<std::uint8_t> key;
  key.reserve(prefix.size() + suffix.size());
  key.insert(key.end(), prefix.begin(), prefix.end());
  key.insert(key.end(), suffix.begin(), suffix.end());
  return SharedBytes(std::move(key));
}

std::pair<std::size_t, std::size_t> Block::value_range(std::size_t i) const {
  QUIB_ASSERT(i < count());
  if (is_large_) return {0, data_.size()};
  std::size_t end = i + 1 < offsets_.size() ? offsets_[i + 1] : data_.size();
  if (i == 0) return {0, end};
  std::size_t at = offsets_[i];
  std::size_t s = load_u16_le(data_.data() + at + 1);
  return {at + 3 + s, end};
}

int Block::compare_key(std::size_t i, ByteView key) const {
  auto [prefix, suffix] = key_parts(i);
  return compare_parts(prefix, suffix, key);
}

void Block::index_keys() {
  prefixes_.clear();
  prefixes_.reserve(count());
  for (std::size_t i = 0; i < count(); ++i) {
    auto [prefix, suffix] = key_parts(i);
    prefixes_.push_back(KeyPrefix::of(prefix, suffix));
  }
}

std::optional<SharedBytes> Block::find(ByteView key, const KeyPrefix& prefix) const {
  auto range = find_range(key, prefix);
  if (!range) return std::nullopt;
  return data_.slice(range->first, range->second);
}

std::optional<ByteView> Block::find_view(ByteView key, const KeyPrefix& prefix) const {
  auto range = find_range(key, prefix);
  if (!range) return std::nullopt;
  return data_.view().subspan(range->first, range->second - range->first);
}

std::optional<std::pair<std::size_t, std::size_t>> Block::find_range(ByteView key, const KeyPrefix& wanted) const {
  std::size_t lo = 0;
  std::size_t hi = count();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    auto order = prefixes_[mid] <=> wanted;
    int c = order < 0 ? -1 : order > 0 ? 1 : 0;
    if (c == 0) {
      // Equal prefixes of two keys that both fit in them leave only the
      // lengths to compare.
      std::size_t len = key_length(mid);
      c = len <= 16 && key.size() <= 16 ? (len < key.size() ? -1 : len > key.size() ? 1 : 0) : compare_key(mid, key);
    }
    if (c == 0) return value_range(mid);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

bool Block::keys_ascend() const {
  for (std::size_t i = 1; i < count(); ++i) {
    if (prefixes_[i - 1] < prefixes_[i]) continue;
    if (prefixes_[i - 1] > prefixes_[i] || compare_key(i, key_at(i - 1)) <= 0) return false;
  }
  return true;
}

SharedBytes Block::last_key() const {
  if (is_large_ || offsets_.size() <= 1) return first_key_;
  return key_at(offsets_.size() - 1);
}

// ---- BlockBuilder ----

BlockBuilder::BlockBuilder(std::size_t block_size) : block_size_(block_size) {
  QUIB_ASSERT(block_size < 65536);
}

bool BlockBuilder::add(ByteView key, ByteView value) {
  if (first_key_.empty() && is_empty()) {
    first_key_ = SharedBytes::copy_of(key);
    if (value.size() > block_size_) {
      data_.assign(value.begin(), value.end());
      is_large_ = true;
      return true;
    }
    offsets_.push_back(0);
    data_.insert(data_.end(), value.begin(), value.end());
    return true;
  }
  std::size_t estimated = is_large_ ? data_.size() : data_.size() + 2 * offsets_.size() + 6;
  if (estimated + key.size() + value.size() + 3 > block_size_) return false;
  offsets_.push_back(static_cast<std::uint16_t>(data_.size()));
  std::uint8_t p = shared_prefix(first_key_.view(), key);
  data_.push_back(p);
  append_u16_le(data_, static_cast<std::uint16_t>(key.size() - p));
  data_.insert(data_.end(), key.begin() + p, key.end());
  data_.insert(data_.end(), value.begin(), value.end());
  return true;
}

Block BlockBuilder::build() && {
  if (is_large_) return Block::large(SharedBytes(std::move(data_)), std::move(first_key_));
  return Block::normal(SharedBytes(std::move(data_)), std::move(offsets_), std::move(first_key_));
}

// ---- BlockIter ----

BlockIter::BlockIter(std::shared_ptr<const Block> block) : block_(std::move(block)) {
  back_index_ = static_cast<std::int64_t>(block_->count()) - 1;
  front_to_idx(0);
  back_to_idx(back_index_);
}

BlockIter BlockIter::new_from_key(std::shared_ptr<const Block> block, ByteView key) {
  BlockIter it(std::move(block));
  it.front_to_key(key);
  return it;
}

BlockIter BlockIter::new_until_key(std::shared_ptr<const Block> block, ByteView key) {
  BlockIter it(std::move(block));
  it.back_to_key(key);
  return it;
}

void BlockIter::place(Position& pos, std::size_t index) {
  pos.valid = true;
  pos.key = block_->key_at(index);
  auto [start, end] = block_->value_range(index);
  pos.value_start = start;
  pos.value_end = end;
}

void BlockIter::front_to_idx(std::size_t index) {
  front_index_ = index;
  if (index >= block_->count()) {
    front_ = Position{};
    return;
  }
  place(front_, index);
}

void BlockIter::back_to_idx(std::int64_t index) {
  back_index_ = index;
  if (index < 0 || static_cast<std::size_t>(index) >= block_->count()) {
    back_ = Position{};
    return;
  }
  place(back_, static_cast<std::size_t>(index));
}

void BlockIter::front_to_key(ByteView key) {
  std::size_t lo = 0;
  std::size_t hi = block_->count();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    int c = block_->compare_key(mid, key);
    if (c == 0) {
      front_to_idx(mid);
      return;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  front_to_idx(lo);
}

void BlockIter::back_to_key(ByteView key) {
  std::size_t lo = std::min(front_index_, block_->count());
  std::size_t hi = block_->count();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (block_->compare_key(mid, key) > 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  back_to_idx(static_cast<std::int64_t>(lo) - 1);
}

bool BlockIter::has_front() const {
  return front_.valid && static_cast<std::int64_t>(front_index_) <= back_index_;
}

bool BlockIter::has_back() const {
  return back_.valid && static_cast<std::int64_t>(front_index_) <= back_index_;
}

std::optional<SharedBytes> BlockIter::front_value() const {
  if (!has_front()) return std::nullopt;
  return block_->data().slice(front_.value_start, front_.value_end);
}

std::optional<SharedBytes> BlockIter::back_value() const {
  if (!has_back()) return std::nullopt;
  return block_->data().slice(back_.value_start, back_.value_end);
}

std::optional<std::pair<SharedBytes, SharedBytes>> BlockIter::next() {
  if (!has_front()) return std::nullopt;
  std::pair<SharedBytes, SharedBytes> out{front_.key, *front_value()};
  front_index_ += 1;
  if (static_cast<std::int64_t>(front_index_) > back_index_) {
    front_ = Position{};
  } else {
    front_to_idx(front_index_);
  }
  return out;
}

}  // namespace quib
