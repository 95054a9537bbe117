/*
 * Keeps writes in an ordered memory table above a list of sorted tables, oldest first, and answers
 * a key from the newest source that holds it. An empty value is a deletion mark: it stays in place
 * to hide older values of its key. Point reads search the memory table and then the list from its
 * back, while scans merge the same sources and can be drawn from both ends. Whole-store walks go
 * block by block, without a merge, when a single table is the only source. Export folds the
 * sources into one image, and import appends a table as the newest.
 */
#include "engine/kv_store/mem_store.h"

#include <fmt/format.h>

#include "engine/common/debug.h"
#include "engine/common/log.h"
#include "engine/common/parallel.h"

#include "engine/kv_store/kv_error.h"
#include "engine/kv_store/sstable_iter.h"

namespace quib {

namespace {

using MemTable = MemKvStore::MemTable;
using MemIt = MemTable::const_iterator;

// The memory table's entries within two bounds, consumable from both ends.
struct MemRange {
  MemIt front;
  MemIt back;  // one past the last entry

  // Turns the bounds into a half-open iterator pair: an excluded start and an included end both
  // use upper_bound, so over keys a, b, c the range (a, b] holds just b. The bounds must not
  // cross. With both ends excluding a stored key a, front would land one past a and back on a, and
  // the test front == back would miss the end.
  MemRange(const MemTable& table, const Bound& start, const Bound& end) {
    switch (start.kind) {
      case Bound::Kind::Included:
        front = table.lower_bound(start.key);
        break;
      case Bound::Kind::Excluded:
        front = table.upper_bound(start.key);
        break;
      case Bound::Kind::Unbounded:
        front = table.begin();
        break;
    }
    switch (end.kind) {
      case Bound::Kind::Included:
        back = table.upper_bound(end.key);
        break;
      case Bound::Kind::Excluded:
        back = table.lower_bound(end.key);
        break;
      case Bound::Kind::Unbounded:
        back = table.end();
        break;
    }
  }

  // The two ends share one stop test, front == back, so an entry taken from one end is out of
  // reach of the other.
  std::optional<KvEntry> next() {
    if (front == back) return std::nullopt;
    KvEntry e{front->first, front->second};
    ++front;
    return e;
  }
  std::optional<KvEntry> next_back() {
    if (front == back) return std::nullopt;
    // back is one past the last remaining entry, so it steps down before it is read; the test
    // above keeps it from passing front.
    --back;
    return KvEntry{back->first, back->second};
  }
};

class EmptyIter final : public KvIterator {
 public:
  std::optional<KvEntry> next() override { return std::nullopt; }
  std::optional<KvEntry> next_back() override { return std::nullopt; }
};

// Serves scans of a store without tables. Nothing older can lie beneath a deletion mark here, so
// marks are simply skipped.
class MemOnlyIter final : public KvIterator {
 public:
  explicit MemOnlyIter(MemRange range) : range_(range) {}
  std::optional<KvEntry> next() override {
    while (auto e = range_.next()) {
      if (!e->value.empty()) return e;
    }
    return std::nullopt;
  }
  std::optional<KvEntry> next_back() override {
    while (auto e = range_.next_back()) {
      if (!e->value.empty()) return e;
    }
    return std::nullopt;
  }

 private:
  MemRange range_;
};

// Merges the memory table with the tables' merge. Each source keeps one
// entry in hand per end; when a source's two ends meet, the slot of one end
// hands over its entry to the other, so any mix of next and next_back sees
// every entry once.
class StoreMergeIter final : public KvIterator {
 public:
  StoreMergeIter(MergeIterator tables, MemRange mem, bool filter_empty)
      : tables_(std::move(tables)), mem_(mem), filter_empty_(filter_empty) {
    // The order matters for short ranges: a single entry goes to the front slot and leaves the
    // back slot empty, and next_back() later fetches it from there. The table slots are filled on
    // first use instead.
    mem_front_ = mem_.next();
    mem_back_ = mem_.next_back();
  }

  std::optional<KvEntry> next() override {
    for (;;) {
      if (!table_front_) table_front_ = tables_.next();
      // An empty slot after the refill means the tables' merge has run dry, so the one entry that
      // may remain is the one held by the other end. Without this hand-over, a mix of both
      // directions would lose it.
      if (!table_front_) table_front_ = std::exchange(table_back_, std::nullopt);
      if (!mem_front_) mem_front_ = std::exchange(mem_back_, std::nullopt);
      std::optional<KvEntry> taken;
      if (!table_front_ && !mem_front_) return std::nullopt;
      // On equal keys the memory entry wins, being the newer, and the table's entry is dropped in
      // the same step so that it cannot come out next. With memory {b: mark} and a table {a: 1, b:
      // 2}, the first call gives a; the second drops the table's b, filters the mark and ends.
      if (!table_front_ || (mem_front_ && compare_bytes(mem_front_->key, table_front_->key) <= 0)) {
        if (table_front_ && mem_front_->key == table_front_->key) table_front_.reset();
        // The slot is refilled at once. When the range is used up it becomes empty, and the next
        // call takes over the back slot's entry.
        taken = std::exchange(mem_front_, mem_.next());
      } else {
        taken = std::exchange(table_front_, std::nullopt);
      }
      // The filter runs after the merge has settled the key. Filtering marks out of the sources
      // earlier would let the older value beneath a mark show through.
      if (filter_empty_ && taken->value.empty()) continue;
      return taken;
    }
  }

  std::optional<KvEntry> next_back() override {
    for (;;) {
      if (!table_back_) table_back_ = tables_.next_back();
      if (!table_back_) table_back_ = std::exchange(table_front_, std::nullopt);
      if (!mem_back_) mem_back_ = std::exchange(mem_front_, std::nullopt);
      std::optional<KvEntry> taken;
      if (!table_back_ && !mem_back_) return std::nullopt;
      // Mirror of next(): the larger key goes first, and on equal keys the memory entry again wins
      // and the table's is dropped.
      if (!table_back_ || (mem_back_ && compare_bytes(mem_back_->key, table_back_->key) >= 0)) {
        if (table_back_ && mem_back_->key == table_back_->key) table_back_.reset();
        taken = std::exchange(mem_back_, mem_.next_back());
      } else {
        taken = std::exchange(table_back_, std::nullopt);
      }
      if (filter_empty_ && taken->value.empty()) continue;
      return taken;
    }
  }

 private:
  MergeIterator tables_;
  MemRange mem_;
  std::optional<KvEntry> mem_front_;
  std::optional<KvEntry> table_front_;
  std::optional<KvEntry> mem_back_;
  std::optional<KvEntry> table_back_;
  // False when export_all() merges, so that deletion marks reach the table builder; true for
  // scans.
  bool filter_empty_;
};

std::string bytes_text(ByteView bytes) { return debug_string(DebugBytes{bytes}); }

}  // namespace

MemKvStore::MemKvStore(std::size_t block_size, CompressionType compression, bool should_encode_none)
    : block_size_(block_size), compression_type_(compression), should_encode_none_(should_encode_none) {
  QUIB_ASSERT(block_size < 65536);
}

std::unique_ptr<MemKvStore> MemKvStore::with_default_settings() {
  return std::make_unique<MemKvStore>(4096, CompressionType::LZ4, false);
}

std::string MemKvStore::debug_string() const {
  std::string out = "MemKvStore { mem_table: {";
  bool first = true;
  for (const auto& [k, v] : mem_table_) {
    out += fmt::format("{}{}: {}", first ? "" : ", ", bytes_text(k), bytes_text(v));
    first = false;
  }
  out += "}, ss_table: [";
  for (std::size_t i = 0; i < ss_table_.size(); ++i) out += (i ? ", " : "") + ss_table_[i]->debug_string();
  out += fmt::format("], block_size: {}, compression_type: {}, should_encode_none: {} }}", block_size_,
                     compression_type_ == CompressionType::LZ4 ? "LZ4" : "None", should_encode_none_);
  return out;
}

// The first source that knows the key decides, even if it holds a deletion mark. With an older
// table {a: 1} and a newer one {a: mark}, the search stops at the mark and gives none.
std::optional<SharedBytes> MemKvStore::get(ByteView key) const {
  if (auto it = mem_table_.find(key); it != mem_table_.end()) {
    if (it->second.empty()) return std::nullopt;
    return it->second;
  }
  // Imports append to the list, so walking it backwards meets the newest table first.
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) {
    if (auto v = (*t)->get(key)) {
      if (v->empty()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

namespace {

// Visits the live entries of `block` in order, their keys made whole in
// `key`; false when `visit` asked to stop.
bool visit_block(const Block& block, std::vector<std::uint8_t>& key,
                 const std::function<bool(ByteView, ByteView)>& visit) {
  const ByteView data = block.data().view();
  for (std::size_t i = 0; i < block.count(); ++i) {
    auto [start, stop] = block.value_range(i);
    // Deletion marks are not live entries.
    if (start == stop) continue;
    auto [prefix, suffix] = block.key_parts(i);
    // A key with no suffix of its own is a plain prefix of the first key and can be shown from the
    // block without copying. Otherwise the parts are joined in the shared buffer: first key "abc",
    // shared length 2 and suffix "x" give "abx". The next joined key overwrites that buffer, so
    // the view is good only during the call.
    ByteView whole = prefix;
    if (!suffix.empty()) {
      key.assign(prefix.begin(), prefix.end());
      key.insert(key.end(), suffix.begin(), suffix.end());
      whole = key;
    }
    if (!visit(whole, data.subspan(start, stop - start))) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<KvReader> MemKvStore::reader() const {
  class Reader final : public KvReader {
   public:
    explicit Reader(const MemKvStore& store) : store_(store) {
      tables_.reserve(store.ss_table_.size());
      // Built once, newest table first, so the set of tables must not change while the reader
      // lives.
      for (auto t = store.ss_table_.rbegin(); t != store.ss_table_.rend(); ++t) tables_.emplace_back(**t);
    }
    // The sources in get()'s order: memory table, then newest table first.
    std::optional<ByteView> get(ByteView key) override {
      if (auto it = store_.mem_table_.find(key); it != store_.mem_table_.end()) {
        if (it->second.empty()) return std::nullopt;
        return it->second.view();
      }
      for (SsTableReader& table : tables_) {
        if (auto v = table.get(key)) {
          if (v->empty()) return std::nullopt;
          return v;
        }
      }
      return std::nullopt;
    }
    void visit_image_block(std::size_t block, const std::function<bool(ByteView, ByteView)>& visit) override {
      // The count is above zero only when the store has exactly one table, so passing this check
      // also means that tables_.front() exists and is that table.
      QUIB_ASSERT_MSG(block < store_.image_block_count(), "image block {} is not in the store", block);
      visit_block(tables_.front().hold_block(block), key_, visit);
    }

   private:
    const MemKvStore& store_;
    std::vector<SsTableReader> tables_;
    std::vector<std::uint8_t> key_;  // the whole key of the entry visited
  };
  return std::make_unique<Reader>(*this);
}

// Touches only the memory table. An empty value is stored like any other rather than erasing the
// entry, since a table below may still hold an older value. The key is copied only when it is new
// here.
void MemKvStore::set(ByteView key, SharedBytes value) {
  if (auto it = mem_table_.find(key); it != mem_table_.end()) {
    it->second = std::move(value);
  } else {
    mem_table_.emplace(SharedBytes::copy_of(key), std::move(value));
  }
}

bool MemKvStore::compare_and_swap(ByteView key, std::optional<ByteView> expected, SharedBytes new_value) {
  std::optional<SharedBytes> current = get(key);
  // get() reports a deleted key and an unknown one alike as none, so both match an absent
  // `expected`. An `expected` that is present but empty never matches, because get() never returns
  // an empty value.
  bool matches = (!current && !expected) || (current && expected && bytes_equal(*current, *expected));
  if (!matches) return false;
  set(key, std::move(new_value));
  return true;
}

// Writes the mark even when the key was absent. Erasing the memory entry instead would bring back
// a value still held by a table.
std::optional<SharedBytes> MemKvStore::remove(ByteView key) {
  std::optional<SharedBytes> old = get(key);
  set(key, SharedBytes());
  return old;
}

bool MemKvStore::contains_key(ByteView key) const { return get(key).has_value(); }

namespace {

// Visits the live entries of blocks [begin, end) of `table` in order; false
// when `visit` asked to stop.
bool visit_blocks(const SsTable& table, std::size_t begin, std::size_t end,
                  const std::function<bool(ByteView, ByteView)>& visit, bool keep_blocks = true) {
  // One key buffer serves the whole range, so its memory is reused from block to block.
  std::vector<std::uint8_t> key;
  for (std::size_t b = begin; b < end; ++b) {
    std::shared_ptr<const Block> block = keep_blocks ? table.block(b) : table.block_uncached(b);
    if (!visit_block(*block, key, visit)) return false;
  }
  return true;
}

// A block takes some tens of microseconds to decompress and walk. A thread
// is worth its hand-over from a few dozen on, but its first start costs a
// few milliseconds, so an image of a few hundred blocks or fewer stays on
// the calling thread.
constexpr std::size_t kBlocksPerThread = 128;

}  // namespace

void MemKvStore::visit_entries(const std::function<bool(ByteView, ByteView)>& visit) const {
  // Walking blocks directly is right only when one table is the sole source. A write, a deletion
  // mark or a second table could replace or hide an entry, and then the merging scan is needed.
  if (!mem_table_.empty() || ss_table_.size() != 1) {
    KvStore::visit_entries(visit);
    return;
  }
  const SsTable& table = *ss_table_.front();
  visit_blocks(table, 0, table.block_count(), visit);
}

std::size_t MemKvStore::image_block_count() const {
  // Writes in the memory table do not change the count: the blocks describe the image alone.
  return ss_table_.size() == 1 ? ss_table_.front()->block_count() : 0;
}

std::optional<std::size_t> MemKvStore::image_block_of(ByteView key) const {
  if (ss_table_.size() != 1) return std::nullopt;
  return ss_table_.front()->block_for(key, KeyPrefix::of(key));
}

void MemKvStore::visit_image_block(std::size_t block, const std::function<bool(ByteView, ByteView)>& visit) const {
  QUIB_ASSERT_MSG(block < image_block_count(), "image block {} is not in the store", block);
  visit_blocks(*ss_table_.front(), block, block + 1, visit);
}

void MemKvStore::visit_entry_runs(const std::function<bool(std::size_t, ByteView, ByteView)>& visit,
                                  bool keep_blocks) const {
  if (!mem_table_.empty() || ss_table_.size() != 1) {
    KvStore::visit_entry_runs(visit, keep_blocks);
    return;
  }
  const SsTable& table = *ss_table_.front();
  // The index of a range's first block serves as its run number, so numbers rise with key order
  // whichever thread finishes first: blocks 128 to 255 as one range would report run 128. A false
  // from `visit` ends only its own range, as the result of visit_blocks() is dropped.
  parallel_ranges(table.block_count(), kBlocksPerThread, [&](std::size_t begin, std::size_t end) {
    visit_blocks(
        table, begin, end, [&](ByteView key, ByteView value) { return visit(begin, key, value); }, keep_blocks);
  });
}

// Works like visit_entry_runs() without keeping blocks, but a large block may give only the first
// head_len bytes of its value. The last argument of `visit` tells the two apart: true for a whole
// value, false for a head.
void MemKvStore::visit_entry_heads(
    std::size_t head_len, const std::function<bool(std::size_t, ByteView, ByteView, bool)>& visit) const {
  if (!mem_table_.empty() || ss_table_.size() != 1) {
    visit_entry_runs([&](std::size_t run, ByteView key, ByteView value) { return visit(run, key, value, true); },
                     false);
    return;
  }
  const SsTable& table = *ss_table_.front();
  parallel_ranges(table.block_count(), kBlocksPerThread, [&](std::size_t begin, std::size_t end) {
    // Each range has its own buffer because ranges may run on several threads; the next head
    // overwrites it.
    std::vector<std::uint8_t> head;
    auto whole = [&](ByteView key, ByteView value) { return visit(begin, key, value, true); };
    for (std::size_t b = begin; b < end; ++b) {
      // A large block's one key is its index entry's first key.
      const bool cut = table.large_block_head(b, head_len, head);
      // When no head can be had, the block is decoded and its entries are visited whole, so the
      // caller still sees them. A false from either path ends this range.
      if (!(cut ? visit(begin, table.meta()[b].first_key.view(), head, false)
                : visit_blocks(table, b, b + 1, whole, false))) {
        return;
      }
    }
  });
}

std::unique_ptr<KvIterator> MemKvStore::scan(const Bound& start, const Bound& end) const {
  return merged_scan(start, end, true);
}

std::unique_ptr<KvIterator> MemKvStore::scan_once(const Bound& start, const Bound& end) const {
  return merged_scan(start, end, true, false);
}

std::unique_ptr<KvIterator> MemKvStore::merged_scan(const Bound& start, const Bound& end, bool filter_empty,
                                                    bool keep_blocks) const {
  // Must come before the MemRange is built, since its iterators would never meet on crossed
  // bounds.
  if (bounds_cross(start, end)) return std::make_unique<EmptyIter>();
  MemRange mem(mem_table_, start, end);
  // A caller that wants deletion marks needs the merge even without tables, because MemOnlyIter
  // drops them.
  if (ss_table_.empty() && filter_empty) return std::make_unique<MemOnlyIter>(mem);
  std::vector<SsTableIter> iters;
  iters.reserve(ss_table_.size());
  // Newest table first, the same order in which get() searches.
  for (auto t = ss_table_.rbegin(); t != ss_table_.rend(); ++t) iters.emplace_back(**t, start, end, keep_blocks);
  return std::make_unique<StoreMergeIter>(MergeIterator(std::move(iters)), mem, filter_empty);
}

// Walks the whole merge, because one key may sit in several sources and a mark may cancel it;
// adding up the sources' counts would be too high.
std::size_t MemKvStore::len() const {
  auto it = scan(Bound::unbounded(), Bound::unbounded());
  std::size_t n = 0;
  while (it->next()) ++n;
  return n;
}

bool MemKvStore::is_empty() const { return len() == 0; }

// Counts replaced values and the keys of deletion marks too. A memory entry "a" with value "xyz"
// adds 4 bytes, and each table adds its full encoded size.
std::size_t MemKvStore::size() const {
  std::size_t total = 0;
  for (const auto& [k, v] : mem_table_) total += k.size() + v.size();
  for (const auto& t : ss_table_) total += t->data().size();
  return total;
}

// Merges the memory table with the store's one table block by block, so that blocks no write falls
// into are handed on whole instead of entry by entry. Requires exactly one table. Entries and
// blocks go to the builder in ascending key order. For a block spanning d to h, a write at b is
// added before it, a write at m lets the block pass whole, and a write at f opens it.
QuibResult<void> MemKvStore::export_with_encoded_block(SsTableBuilder& builder) const {
  LogSpan span(LogLevel::kDebug, "quib_internal::kv_store::mem_store", "export_with_encoded_block");
  SsTableIter table(*ss_table_.front(), Bound::unbounded(), Bound::unbounded());
  auto mem = mem_table_.begin();
  while (mem != mem_table_.end()) {
    // Tested first, as there is no front block to compare with once the table has ended.
    if (table.is_exhausted()) {
      if (auto r = builder.add(mem->first, mem->second); !r) return r;
      ++mem;
      continue;
    }
    const std::shared_ptr<const Block> block = table.front_block();
    if (compare_bytes(block->last_key(), mem->first) < 0) {
      if (auto r = builder.add_block(block); !r) return r;
      table.next_block();
      continue;
    }
    if (compare_bytes(block->first_key(), mem->first) > 0) {
      if (auto r = builder.add(mem->first, mem->second); !r) return r;
      ++mem;
      continue;
    }
    // The write lies between the block's first and last key, so the two are interleaved by entry.
    // Writes above the last key stay for the next round of the outer loop, where they meet the
    // following block.
    BlockIter entries(block);
    while (auto entry = entries.next()) {
      while (mem != mem_table_.end() && compare_bytes(mem->first, entry->first) < 0) {
        if (auto r = builder.add(mem->first, mem->second); !r) return r;
        ++mem;
      }
      // The write replaces the block's entry of the same key; the old value is never added.
      if (mem != mem_table_.end() && mem->first == entry->first) {
        if (auto r = builder.add(mem->first, mem->second); !r) return r;
        ++mem;
      } else {
        if (auto r = builder.add(entry->first, entry->second); !r) return r;
      }
    }
    table.next_block();
  }
  // Past the last write, the remaining blocks need no comparison and go over whole.
  while (!table.is_exhausted()) {
    if (auto r = builder.add_block(table.front_block()); !r) return r;
    table.next_block();
  }
  return {};
}

namespace {

// A table whose checksums were left to its reads is checked whole before
// its bytes go anywhere else: an export copies blocks as they are stored
// and seals them anew, which would pass off a damaged block as sound.
QuibResult<void> check_every_sum(const std::vector<std::unique_ptr<SsTable>>& tables) {
  for (const auto& table : tables) {
    if (!table->all_sums_match()) return std::unexpected(kv_detail::checksum_mismatch());
  }
  return {};
}

}  // namespace

QuibResult<SharedBytes> MemKvStore::export_all() {
  // Comes before the shortcut below as well, which hands out the stored bytes directly.
  if (auto checked = check_every_sum(ss_table_); !checked) return std::unexpected(checked.error());
  if (mem_table_.empty() && ss_table_.size() == 1) return ss_table_.front()->data();
  SsTableBuilder builder(block_size_, compression_type_, should_encode_none_);
  if (ss_table_.size() == 1) {
    if (auto r = export_with_encoded_block(builder); !r) return std::unexpected(r.error());
  } else {
    // With no table or several, blocks cannot be matched against writes one to one, so the export
    // goes through the entry merge. Deletion marks are passed on to the builder, which was given
    // the should_encode_none_ setting.
    auto it = merged_scan(Bound::unbounded(), Bound::unbounded(), false);
    while (auto entry = it->next()) {
      if (auto r = builder.add(entry->key, entry->value); !r) return std::unexpected(r.error());
    }
  }
  if (builder.is_empty()) return SharedBytes();
  auto table = std::move(builder).finish();
  if (!table) return std::unexpected(table.error());
  // The old content is dropped only once the new table is finished. The error returns above leave
  // both the memory table and the list untouched.
  mem_table_.clear();
  ss_table_.clear();
  ss_table_.push_back(std::make_unique<SsTable>(std::move(*table)));
  return ss_table_.front()->data();
}

QuibResult<void> MemKvStore::import_all(SharedBytes image) {
  if (image.empty()) return {};
  // The tables below the new one are read through it, unchecked.
  if (auto checked = check_every_sum(ss_table_); !checked) return std::unexpected(checked.error());
  auto table = SsTable::import_all(std::move(image), SsTable::BlockCheck::kWhole);
  if (!table) return std::unexpected(table.error());
  // Appending makes the image the newest table, while the memory table still ranks above it. A
  // malformed image has already returned, so the list never holds half an import.
  ss_table_.push_back(std::make_unique<SsTable>(std::move(*table)));
  return {};
}

QuibResult<void> MemKvStore::import_all_checking_sums_on_read(SharedBytes image) {
  // check_image_block() can name blocks only while the store has exactly one table, so an image
  // beside others could not be checked block by block.
  QUIB_ASSERT_MSG(mem_table_.empty() && ss_table_.empty(), "an image checked on read goes into an empty store");
  if (image.empty()) return {};
  auto table = SsTable::import_all(std::move(image), SsTable::BlockCheck::kRangesNow);
  if (!table) return std::unexpected(table.error());
  ss_table_.push_back(std::make_unique<SsTable>(std::move(*table)));
  return {};
}

QuibResult<void> MemKvStore::check_image_block(std::size_t block) const {
  QUIB_ASSERT_MSG(block < image_block_count(), "image block {} is not in the store", block);
  if (!ss_table_.front()->block_sum_matches(block)) return std::unexpected(kv_detail::checksum_mismatch());
  return {};
}

std::shared_ptr<LockedKvStore> MemKvStore::clone_store() const {
  auto copy = std::make_unique<MemKvStore>(block_size_, compression_type_, should_encode_none_);
  // The tables are copied in list order, which keeps their precedence. The copy has its own memory
  // table and its own lock, so later writes to either store do not show in the other.
  copy->mem_table_ = mem_table_;
  for (const auto& t : ss_table_) copy->ss_table_.push_back(std::make_unique<SsTable>(t->copy()));
  return std::make_shared<LockedKvStore>(std::move(copy));
}

}  // namespace quib
