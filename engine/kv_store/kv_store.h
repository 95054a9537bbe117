// The engine's ordered map from byte-string keys to byte-string values.
//
// Keys compare bytewise and are never empty. The empty value is the
// deletion mark: a key whose newest value is empty is absent for every
// reading operation. Values are handed out as shared, immutable byte strings
// that stay valid after the store changes or goes away.
//
// A store is used by one caller at a time; `LockedKvStore` (and the
// `KvWrapper` around it) supplies the lock.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/common/error.h"
#include "engine/kv_store/shared_bytes.h"

namespace quib {

// One end of a key range.
struct Bound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  SharedBytes key;

  static Bound included(ByteView key) { return {Kind::Included, SharedBytes::copy_of(key)}; }
  static Bound excluded(ByteView key) { return {Kind::Excluded, SharedBytes::copy_of(key)}; }
  static Bound unbounded() { return {}; }
  bool is_unbounded() const { return kind == Kind::Unbounded; }
};

// Whether a range with these ends can hold no key at all: the start lies
// above the end, or both name one key and either excludes it.
bool bounds_cross(const Bound& start, const Bound& end);

struct KvEntry {
  SharedBytes key;
  SharedBytes value;
};

// A double-ended walk over entries in key order. The two ends may be used
// alternately and never yield an entry twice. Borrows its store: the store
// must not change, nor be dropped, while the iterator lives.
class KvIterator {
 public:
  virtual ~KvIterator() = default;
  virtual std::optional<KvEntry> next() = 0;
  virtual std::optional<KvEntry> next_back() = 0;
};

// Point lookups into a store, each giving what KvStore::get() would.
// Lookups in ascending key order reuse the block the last one decoded
// rather than caching blocks. Borrows its store like an iterator; readers
// of one store may run on several threads at once while nothing writes it.
class KvReader {
 public:
  virtual ~KvReader() = default;
  // A view into the reader's block or the store, valid until the next
  // lookup on this reader: no buffer is shared per lookup.
  virtual std::optional<ByteView> get(ByteView key) = 0;
  // The image entries of block `block`, as KvStore::visit_image_block
  // walks them, except that the block is decoded into this reader rather
  // than the store's cache: a lookup that follows in the same block decodes
  // nothing again, and the block is dropped once the reader moves on.
  // Requires: block < the store's image_block_count().
  virtual void visit_image_block(std::size_t block, const std::function<bool(ByteView key, ByteView value)>& visit) = 0;
};

class LockedKvStore;

class KvStore {
 public:
  virtual ~KvStore() = default;

  virtual std::string debug_string() const = 0;
  // The newest value of the key; none when never set or deleted.
  virtual std::optional<SharedBytes> get(ByteView key) const = 0;
  // Setting the empty value deletes the key.
  virtual void set(ByteView key, SharedBytes value) = 0;
  // Sets `new_value` when the current value (none for a deleted key) equals
  // `expected`; returns whether it did.
  virtual bool compare_and_swap(ByteView key, std::optional<ByteView> expected, SharedBytes new_value) = 0;
  // What get() returned just before; records a deletion mark in any case.
  virtual std::optional<SharedBytes> remove(ByteView key) = 0;
  virtual bool contains_key(ByteView key) const = 0;
  // Every live entry within the bounds. Bounds that cross yield nothing.
  virtual std::unique_ptr<KvIterator> scan(const Bound& start, const Bound& end) const = 0;
  // The same entries, for a caller that reads them once: a store may then
  // keep less of what it decodes.
  virtual std::unique_ptr<KvIterator> scan_once(const Bound& start, const Bound& end) const {
    return scan(start, end);
  }
  // A reader for many lookups; the default one calls get().
  virtual std::unique_ptr<KvReader> reader() const;
  // Calls visit(key, value) on every live entry in ascending key order
  // until it returns false: the entries scan() yields, without making an
  // entry per key. Both views are valid only during the call, which must
  // not change the store.
  virtual void visit_entries(const std::function<bool(ByteView key, ByteView value)>& visit) const;
  // The same entries split into runs of ascending keys, which may be walked
  // on several threads at once: visit(run, key, value) is called for each
  // entry of a run in order, until it returns false, which ends that run
  // only. A run's number is larger than those of the runs before it in key
  // order. With `keep_blocks` false, a store may keep less of what it
  // decodes, as for scan_once(). Requires: visit is safe to call from
  // several threads at once.
  virtual void visit_entry_runs(const std::function<bool(std::size_t run, ByteView key, ByteView value)>& visit,
                                bool keep_blocks) const {
    if (keep_blocks) {
      visit_entries([&](ByteView key, ByteView value) { return visit(0, key, value); });
      return;
    }
    auto it = scan_once(Bound::unbounded(), Bound::unbounded());
    while (auto e = it->next()) {
      if (!visit(0, e->key.view(), e->value.view())) return;
    }
  }
  // The blocks of a store that holds one image, for a caller that checks
  // each block's entries once, when it first reads from it. The number of
  // blocks (0 when the store holds no image or several), the block that
  // would hold `key` (none when the key lies outside the image), and a walk
  // over the image entries of block `block`, as visit_entries() gives them
  // but without the writes made since, whose block stays decoded for the
  // reads that follow. A store without such blocks has none.
  // Requires (visit_image_block): block < image_block_count().
  virtual std::size_t image_block_count() const { return 0; }
  virtual std::optional<std::size_t> image_block_of(ByteView /*key*/) const { return std::nullopt; }
  virtual void visit_image_block(std::size_t /*block*/,
                                 const std::function<bool(ByteView key, ByteView value)>& /*visit*/) const {}
  // Number of live keys.
  virtual std::size_t len() const = 0;
  virtual bool is_empty() const = 0;
  // An estimate of the bytes the store holds (not the size of an export).
  virtual std::size_t size() const = 0;
  // The whole live content as one image, the empty string when nothing is
  // live; compacts the store. Fails for content an image cannot hold (a key
  // over 65,535 bytes, an image of 4 GiB or more), leaving the store as it was.
  virtual QuibResult<SharedBytes> export_all() = 0;
  // Adds the entries of an image; they take precedence over every image the
  // store already holds, not over writes made since the last export. The
  // empty string adds nothing. A malformed image adds nothing and is
  // reported; the error's message() is the store's error text.
  virtual QuibResult<void> import_all(SharedBytes image) = 0;
  // As import_all, but the checksum of each block of the image is checked
  // by check_image_block instead: a reader of a few blocks of a large image
  // hashes only those. Every read from a block must follow its check, and
  // an export checks the blocks not checked yet. By default, import_all.
  // Requires: the store is empty.
  virtual QuibResult<void> import_all_checking_sums_on_read(SharedBytes image) { return import_all(std::move(image)); }
  // Whether image block `block` (see image_block_count) is stored as its
  // checksum says; checked once for an image imported with
  // import_all_checking_sums_on_read, true for any other. Safe to call from
  // several threads at once. Errors: DecodeChecksumMismatchError.
  // Requires: block < image_block_count().
  virtual QuibResult<void> check_image_block(std::size_t /*block*/) const { return {}; }
  // A new, independent store with the same content and settings.
  virtual std::shared_ptr<LockedKvStore> clone_store() const = 0;
};

inline void KvStore::visit_entries(const std::function<bool(ByteView, ByteView)>& visit) const {
  auto it = scan(Bound::unbounded(), Bound::unbounded());
  while (auto e = it->next()) {
    if (!visit(e->key.view(), e->value.view())) return;
  }
}

inline std::unique_ptr<KvReader> KvStore::reader() const {
  class Forwarding final : public KvReader {
   public:
    explicit Forwarding(const KvStore& store) : store_(store) {}
    std::optional<ByteView> get(ByteView key) override {
      last_ = store_.get(key);
      if (!last_) return std::nullopt;
      return last_->view();
    }
    void visit_image_block(std::size_t block, const std::function<bool(ByteView, ByteView)>& visit) override {
      store_.visit_image_block(block, visit);
    }

   private:
    const KvStore& store_;
    std::optional<SharedBytes> last_;  // what the last view shows
  };
  return std::make_unique<Forwarding>(*this);
}

// One store under a mutual-exclusion lock, shared by reference counting.
class LockedKvStore {
 public:
  explicit LockedKvStore(std::unique_ptr<KvStore> store) : store_(std::move(store)) {}
  LockedKvStore(const LockedKvStore&) = delete;
  LockedKvStore& operator=(const LockedKvStore&) = delete;

  // Runs `action(KvStore&)` under the lock and returns its result.
  template <typename Action>
  decltype(auto) with(Action&& action) {
    std::lock_guard lock(mu_);
    return action(*store_);
  }

  // Swaps the stores held by two handles. Requires: this != &other.
  void swap_store(LockedKvStore& other) {
    std::scoped_lock lock(mu_, other.mu_);
    store_.swap(other.store_);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<KvStore> store_;
};

}  // namespace quib
