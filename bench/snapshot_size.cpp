// Where the bytes of a snapshot go. Replays an editing trace as
// bench_text_trace does (KIV_TRACE, KIV_TRACE_MODE=one), exports a
// snapshot and prints, for its op-log image and its state image, what the
// sorted-table blocks hold before and after compression and, for the op
// log, the sections of the change blocks before compression. It then
// compresses the same block bodies again with other LZ4 levels and, for
// comparison only, with zlib, to show what each would give.
//
// KIV_LEVELS=1 adds the size and time of every LZ4 level over both images'
// blocks; KIV_DUMP_DIR=path writes each change-block section kind and both
// images' block bodies to files there, for trying other compressors.
#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/text_replay.h"
#include "engine/blob/blob_header.h"
#include "engine/blob/fast_snapshot.h"
#include "engine/doc/doc_inner.h"
#include "engine/kv_store/block.h"
#include "engine/kv_store/sstable.h"
#include "engine/oplog/change_store/block_encode.h"

namespace {

using quib::ByteView;

std::size_t lz4_frame_size(ByteView body, int level) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockMode = LZ4F_blockIndependent;
  prefs.frameInfo.blockSizeID = body.size() <= 65536 ? LZ4F_max64KB : body.size() <= 262144 ? LZ4F_max256KB : LZ4F_max4MB;
  prefs.compressionLevel = level;
  static LZ4F_cctx* const cctx = [] {
    LZ4F_cctx* c = nullptr;
    if (LZ4F_isError(LZ4F_createCompressionContext(&c, LZ4F_VERSION))) std::abort();
    return c;
  }();
  static std::vector<std::uint8_t> out;
  out.resize(LZ4F_compressFrameBound(body.size(), &prefs));
  std::size_t n = LZ4F_compressFrame_usingCDict(cctx, out.data(), out.size(), body.data(), body.size(), nullptr, &prefs);
  if (LZ4F_isError(n)) std::abort();
  return n;
}

std::size_t zlib_size(ByteView body) {
  uLongf n = compressBound(body.size());
  std::vector<Bytef> out(n);
  if (compress2(out.data(), &n, body.data(), body.size(), 9) != Z_OK) std::abort();
  return n;
}

struct TableFigures {
  std::size_t blocks = 0, large = 0, compressed = 0;
  std::size_t stored = 0;     // block bytes as stored, checksums included
  std::size_t raw = 0;        // block bodies before compression
  std::size_t index = 0;      // header, block index and trailer
  std::size_t hc9 = 0, hc12 = 0, zlib9 = 0;  // the bodies compressed again (+ checksum)
  std::vector<std::vector<std::uint8_t>> bodies;
};

// Every block body of an image, with what it costs as stored and as it
// would cost compressed otherwise (the encoder keeps a body uncompressed
// when compression does not shrink it).
TableFigures table_figures(const quib::SharedBytes& image) {
  TableFigures f;
  auto table = quib::SsTable::import_all(image, true);
  if (!table) {
    std::fprintf(stderr, "image does not parse: %s\n", table.error().message().c_str());
    std::exit(1);
  }
  const auto& meta = table->meta();
  f.blocks = meta.size();
  f.index = image.size();
  for (std::size_t i = 0; i < meta.size(); ++i) {
    std::size_t end = i + 1 < meta.size() ? meta[i + 1].offset : table->meta_offset();
    ByteView stored = image.view().subspan(meta[i].offset, end - meta[i].offset);
    f.index -= stored.size();
    f.stored += stored.size();
    f.large += meta[i].is_large;
    f.compressed += meta[i].compression_type == quib::CompressionType::LZ4;
    std::vector<std::uint8_t> body;
    if (!quib::decompress_block(body, stored.first(stored.size() - 4), meta[i].compression_type, 1 << 26)) std::abort();
    f.raw += body.size();
    f.hc9 += std::min(body.size(), lz4_frame_size(body, 9)) + 4;
    f.hc12 += std::min(body.size(), lz4_frame_size(body, 12)) + 4;
    f.zlib9 += std::min(body.size(), zlib_size(body)) + 4;
    f.bodies.push_back(std::move(body));
  }
  return f;
}

void print_table(const char* name, const TableFigures& f) {
  std::printf("%s: %zu blocks (%zu large, %zu compressed), stored %zu B = bodies %zu B -> %zu B + index %zu B\n", name,
              f.blocks, f.large, f.compressed, f.stored + f.index, f.raw, f.stored, f.index);
  std::printf("  ratio %.2f; the same bodies as LZ4HC 9: %zu B, LZ4HC 12: %zu B, zlib 9: %zu B\n",
              static_cast<double>(f.raw) / static_cast<double>(f.stored), f.hc9, f.hc12, f.zlib9);
}

struct Section {
  const char* name;
  std::size_t raw = 0, lz4 = 0, hc12 = 0;
  std::vector<std::uint8_t> all = {};
};

std::uint64_t read_leb(ByteView& b) {
  std::uint64_t v = 0;
  for (int shift = 0; !b.empty(); shift += 7) {
    std::uint8_t byte = b[0];
    b = b.subspan(1);
    v |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) break;
  }
  return v;
}

// The byte lengths of the columns of a columnar record (field count,
// column count, then each column as a length and its bytes).
void add_columns(std::vector<std::size_t>& sizes, ByteView record) {
  if (record.empty()) return;
  read_leb(record);
  std::size_t n = read_leb(record);
  if (sizes.size() < n) sizes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t len = read_leb(record);
    sizes[i] += len;
    record = record.subspan(len);
  }
}

void add(Section& s, ByteView bytes) {
  s.raw += bytes.size();
  if (!bytes.empty()) {
    s.lz4 += lz4_frame_size(bytes, 0);
    s.hc12 += lz4_frame_size(bytes, 12);
  }
  s.all.insert(s.all.end(), bytes.begin(), bytes.end());
}

// The change blocks of an op-log image, section by section. Each section is
// also compressed alone per block and, concatenated over all blocks, as one
// frame: how far compression could go with a larger window.
void print_change_blocks(const quib::SharedBytes& image) {
  auto table = quib::SsTable::import_all(image, true);
  std::vector<Section> sections = {{"fixed fields"}, {"header"}, {"change_meta"}, {"cids"}, {"keys"},
                                   {"positions"},    {"ops"},    {"delete_id_starts"}, {"values"}};
  std::size_t n_blocks = 0, n_changes = 0, sizes = 0, min_size = SIZE_MAX, max_size = 0;
  std::map<std::size_t, std::size_t> by_size;
  std::vector<std::size_t> op_columns, delete_columns;
  std::map<int, std::size_t> rows_by_kind;
  std::size_t rows = 0, text_bytes = 0;
  for (std::size_t i = 0; i < table->block_count(); ++i) {
    auto block = table->block(i);
    for (std::size_t e = 0; e < block->count(); ++e) {
      if (block->key_length(e) != 12) continue;
      auto [lo, hi] = block->value_range(e);
      ByteView bytes = block->data().view().subspan(lo, hi - lo);
      auto view = quib::parse_encoded_block(bytes);
      if (!view) std::abort();
      ++n_blocks;
      n_changes += view->n_changes;
      sizes += bytes.size();
      min_size = std::min(min_size, bytes.size());
      max_size = std::max(max_size, bytes.size());
      ++by_size[bytes.size() / 1024];
      const std::size_t sections_total = view->header.size() + view->change_meta.size() + view->cids.size() +
                                         view->keys.size() + view->positions.size() + view->ops.size() +
                                         view->delete_id_starts.size() + view->values.size();
      // Fixed fields and the section lengths.
      sections[0].raw += bytes.size() - sections_total;
      add(sections[1], view->header);
      add(sections[2], view->change_meta);
      add(sections[3], view->cids);
      add(sections[4], view->keys);
      add(sections[5], view->positions);
      add(sections[6], view->ops);
      add(sections[7], view->delete_id_starts);
      add(sections[8], view->values);
      add_columns(op_columns, view->ops);
      add_columns(delete_columns, view->delete_id_starts);
      auto reader = quib::OpRowReader::open(view->ops);
      if (!reader) std::abort();
      while (true) {
        auto row = reader->next();
        if (!row || !*row) break;
        ++rows;
        ++rows_by_kind[(*row)->value_kind];
        if ((*row)->value_kind == 5) text_bytes += (*row)->length;
      }
    }
  }
  std::printf("change blocks: %zu blocks, %zu changes, %zu B (%zu..%zu B a block)\n", n_blocks, n_changes, sizes,
              min_size, max_size);
  std::printf("  block sizes (KiB: count):");
  for (auto [k, n] : by_size) std::printf(" %zu:%zu", k, n);
  std::printf("\n  op rows: %zu (", rows);
  for (auto [k, n] : rows_by_kind) std::printf(" kind %d: %zu", k, n);
  std::printf(" ), inserted code points %zu\n  ops columns (container, prop, value kind, len):", text_bytes);
  for (std::size_t n : op_columns) std::printf(" %zu", n);
  std::printf(" B\n  delete_id_starts columns (peer, counter, len):");
  for (std::size_t n : delete_columns) std::printf(" %zu", n);
  std::printf(" B");
  std::printf("\n  each section compressed alone per block, and all blocks' joined:\n  %-17s %9s %12s %12s %14s %14s\n", "section", "raw B", "LZ4 fast", "LZ4HC 12", "LZ4HC joined",
              "zlib joined");
  for (const Section& s : sections) {
    if (s.all.empty()) {
      std::printf("  %-17s %9zu\n", s.name, s.raw);
      continue;
    }
    std::printf("  %-17s %9zu %12zu %12zu %14zu %14zu\n", s.name, s.raw, s.lz4, s.hc12, lz4_frame_size(s.all, 12),
                zlib_size(s.all));
  }
}

}  // namespace

int main() {
  const bool one_txn = kiv_bench::one_transaction_from_env();
  kiv_bench::Trace trace = kiv_bench::load_trace(kiv_bench::trace_path_from_env());
  const std::vector<kiv_bench::TextPatch> patches = kiv_bench::text_patches(trace);
  std::size_t inserted = 0;
  for (const kiv_bench::TextPatch& p : patches) inserted += p.text.size();

  std::optional<quib::QuibDoc> made = kiv_bench::trace_doc(trace);
  if (!made) return 1;
  quib::QuibDoc& doc = *made;
  quib::TextHandler text = doc.get_text("text");
  const bool ok = kiv_bench::replay_text(doc, text, trace, patches, one_txn);
  if (!ok || text.to_string() != kiv_bench::u32_to_utf8(trace.end_content)) return 1;

  auto snapshot = doc.export_blob(quib::ExportMode::snapshot());
  if (!snapshot) return 1;
  auto header = quib::parse_header(*snapshot, true);
  if (!header) return 1;
  auto body = quib::parse_snapshot_sections(quib::SharedBytes::copy_of(header->body));
  if (!body) return 1;

  std::printf("snapshot: %zu B = blob header 22 + section lengths 12 + op log %zu + state %zu + shallow %zu\n",
              snapshot->size(), body->oplog_bytes.size(), body->state_bytes ? body->state_bytes->size() : 1,
              body->shallow_root_state_bytes.size());
  std::printf("trace: %zu patches, %zu inserted bytes, end text %zu bytes\n", patches.size(), inserted,
              kiv_bench::u32_to_utf8(trace.end_content).size());
  TableFigures oplog = table_figures(body->oplog_bytes);
  print_table("op-log image", oplog);
  if (const char* dump = std::getenv("KIV_DUMP_DIR")) {
    // The sections of every change block, one file per section, and the
    // state image's bodies, for trying other compressors on them.
    auto table = quib::SsTable::import_all(body->oplog_bytes, true);
    const char* names[] = {"header", "change_meta", "cids", "keys", "positions", "ops", "delete_id_starts", "values"};
    std::vector<std::FILE*> files;
    for (const char* n : names) files.push_back(std::fopen((std::string(dump) + "/" + n).c_str(), "wb"));
    for (std::size_t i = 0; i < table->block_count(); ++i) {
      auto block = table->block(i);
      for (std::size_t e = 0; e < block->count(); ++e) {
        if (block->key_length(e) != 12) continue;
        auto [lo, hi] = block->value_range(e);
        auto view = quib::parse_encoded_block(block->data().view().subspan(lo, hi - lo));
        ByteView parts[] = {view->header, view->change_meta, view->cids, view->keys,
                            view->positions, view->ops, view->delete_id_starts, view->values};
        for (int k = 0; k < 8; ++k) std::fwrite(parts[k].data(), 1, parts[k].size(), files[k]);
      }
    }
    for (std::FILE* f : files) std::fclose(f);
    std::FILE* f = std::fopen((std::string(dump) + "/oplog_bodies").c_str(), "wb");
    for (const auto& b : oplog.bodies) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    TableFigures state = table_figures(*body->state_bytes);
    f = std::fopen((std::string(dump) + "/state_bodies").c_str(), "wb");
    for (const auto& b : state.bodies) std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
  }
  if (std::getenv("KIV_LEVELS")) {
    TableFigures state = table_figures(*body->state_bytes);
    for (int level : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}) {
      auto t0 = std::chrono::steady_clock::now();
      std::size_t total = 0;
      for (int rep = 0; rep < 5; ++rep) {
        total = 0;
        for (const TableFigures* f : {&oplog, &state})
          for (const auto& b : f->bodies) total += std::min(b.size(), lz4_frame_size(b, level)) + 4;
      }
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / 5;
      std::printf("level %2d: both images' blocks %zu B, %.2f ms\n", level, total, ms);
    }
  }
  print_change_blocks(body->oplog_bytes);
  if (body->state_bytes) print_table("state image", table_figures(*body->state_bytes));
  return 0;
}
