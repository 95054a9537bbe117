#include "engine/common/internal_string.h"

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_set>

#include <xxhash.h>

#include "engine/common/assert.h"
#include "engine/common/debug.h"

namespace quib {
namespace {

// One shared string: the count lies just before the text part, and a handle's
// word is the address of the text part. The bytes follow the record in the
// same allocation.
struct Record {
  std::atomic<std::size_t> count;
  const char* data;
  std::size_t len;

  std::string_view text() const { return {data, len}; }
};

static_assert(std::endian::native == std::endian::little, "inline words are read as little-endian");
static_assert(alignof(Record) >= 4, "the two tag bits of an interned word must be 0");

constexpr std::size_t kTextOffset = offsetof(Record, data);
// Counts above this are treated as an overflow; far below the real limit so
// that concurrent increments cannot wrap before one of them sees it.
constexpr std::size_t kMaxCount = std::numeric_limits<std::size_t>::max() / 2;

Record* record_of(std::uint64_t word) {
  return reinterpret_cast<Record*>(static_cast<std::uintptr_t>(word) - kTextOffset);
}

std::uint64_t word_of(Record* record) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(record) + kTextOffset);
}

Record* new_record(std::string_view text) {
  void* memory = ::operator new(sizeof(Record) + text.size());
  char* bytes = static_cast<char*>(memory) + sizeof(Record);
  std::memcpy(bytes, text.data(), text.size());
  auto* record = new (memory) Record;
  record->count.store(1, std::memory_order_relaxed);
  record->data = bytes;
  record->len = text.size();
  return record;
}

void free_record(Record* record) {
  record->~Record();
  ::operator delete(record);
}

// Drops one reference; frees the record with its last one.
void unref(Record* record) {
  if (record->count.fetch_sub(1, std::memory_order_acq_rel) == 1) free_record(record);
}

void ref(Record* record) {
  if (record->count.fetch_add(1, std::memory_order_relaxed) >= kMaxCount) {
    fatal("InternalString reference count overflow");
  }
}

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return XXH3_64bits(text.data(), text.size()); }
  std::size_t operator()(const Record* record) const { return (*this)(record->text()); }
};

struct TextEq {
  using is_transparent = void;
  static std::string_view view(std::string_view text) { return text; }
  static std::string_view view(const Record* record) { return record->text(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a) == view(b);
  }
};

class InternTable {
 public:
  static InternTable& get() {
    // Created on first use and never freed: handles may be dropped during
    // process exit, after static destructors have started to run.
    static InternTable* table = new InternTable;
    return *table;
  }

  std::uint64_t intern(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!set_.empty()) {
      auto it = set_.find(text);
      if (it != set_.end()) {
        ref(*it);
        return word_of(*it);
      }
    }
    Record* record = new_record(text);
    ref(record);  // the table's reference
    set_.insert(record);
    if (capacity() >= sweep_threshold_) {
      if (!set_.empty()) sweep();
      sweep_threshold_ *= 2;
    }
    return word_of(record);
  }

  // Drops a handle whose record was seen with count 2 (the handle and the
  // table).
  void drop_last(Record* record) {
    std::lock_guard lock(mutex_);
    auto it = set_.find(record->text());
    // The entry with this text may be another record when this one already
    // left the table (a racing drop); then only our reference goes.
    if (it != set_.end() && *it == record) {
      set_.erase(it);
      unref(record);
    }
    unref(record);
    std::size_t cap = capacity();
    if (cap >= 129 && set_.size() < cap / 2) shrink();
  }

  InternTableStats stats() {
    std::lock_guard lock(mutex_);
    return {set_.size(), capacity(), sweep_threshold_};
  }

  bool contains(std::string_view text) {
    std::lock_guard lock(mutex_);
    return set_.find(text) != set_.end();
  }

 private:
  std::size_t capacity() const {
    return static_cast<std::size_t>(static_cast<double>(set_.bucket_count()) * set_.max_load_factor());
  }

  // Removes every entry that only the table still holds.
  void sweep() {
    std::size_t removed = 0;
    for (auto it = set_.begin(); it != set_.end();) {
      Record* record = *it;
      if (record->count.load(std::memory_order_acquire) <= 1) {
        it = set_.erase(it);
        unref(record);
        ++removed;
      } else {
        ++it;
      }
    }
    if (removed > set_.size() / 2) shrink();
  }

  void shrink() { set_.rehash(0); }

  std::mutex mutex_;
  std::unordered_set<Record*, TextHash, TextEq> set_;
  std::size_t sweep_threshold_ = 65536;
};

}  // namespace

std::uint64_t InternalString::intern_word(std::string_view text) { return InternTable::get().intern(text); }

InternalString InternalString::intern(std::string_view text) {
  if (text.size() < 8) return InternalString(text);
  InternalString s;
  s.word_ = intern_word(text);
  return s;
}

InternalString::InternalString(const InternalString& other) noexcept : word_(other.word_) {
  if (!is_inline()) ref(record_of(word_));
}

InternalString& InternalString::operator=(const InternalString& other) noexcept {
  if (this != &other) {
    if (!other.is_inline()) ref(record_of(other.word_));
    release();
    word_ = other.word_;
  }
  return *this;
}

InternalString& InternalString::operator=(InternalString&& other) noexcept {
  if (this != &other) {
    release();
    word_ = other.word_;
    other.word_ = kInlineTag;
  }
  return *this;
}

void InternalString::release() noexcept {
  switch (word_ & kTagMask) {
    case kInlineTag:
      return;
    case 0: {
      Record* record = record_of(word_);
      if (record->count.load(std::memory_order_acquire) != 2) {
        unref(record);
      } else {
        InternTable::get().drop_last(record);
      }
      word_ = kInlineTag;
      return;
    }
    default:
      QUIB_UNREACHABLE();
  }
}

std::string_view InternalString::as_str() const noexcept {
  switch (word_ & kTagMask) {
    case kInlineTag: {
      std::size_t len = (word_ >> 4) & 0xF;
      // Byte i + 1 of the little-endian word is byte i of the text.
      return {reinterpret_cast<const char*>(&word_) + 1, len};
    }
    case 0:
      return record_of(word_)->text();
    default:
      QUIB_UNREACHABLE();
  }
}

std::size_t InternalString::use_count() const noexcept {
  if (is_inline()) return 0;
  return record_of(word_)->count.load(std::memory_order_acquire);
}

std::string InternalString::debug_string() const {
  return "InternalString(" + quib::debug_string(as_str()) + ")";
}

InternTableStats intern_table_stats() { return InternTable::get().stats(); }

bool intern_table_contains(std::string_view text) { return InternTable::get().contains(text); }

}  // namespace quib
