// The lock-protected, shared handle through which the engine reaches a
// key-value store. Every operation holds the store's lock for its whole
// duration, so no caller sees a store half-changed by another.
//
// Copies of a KvWrapper share one store; clone_store() makes an independent
// deep copy.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "engine/common/error.h"
#include "engine/kv_store/kv_store.h"
#include "engine/kv_store/shared_bytes.h"

namespace quib {

class KvWrapper {
 public:
  // A new in-memory store with the engine's settings (4,096-byte LZ4
  // blocks, deletion marks left out of images).
  KvWrapper();
  explicit KvWrapper(std::shared_ptr<LockedKvStore> store) : store_(std::move(store)) {}

  std::optional<SharedBytes> get(ByteView key) const;
  void set(ByteView key, SharedBytes value);
  std::optional<SharedBytes> remove(ByteView key);
  bool is_empty() const;
  // The store's image (Part of a snapshot); see KvStore::export_all.
  QuibResult<SharedBytes> export_all();
  // The store's error is handed back; a rejected image adds nothing.
  QuibResult<void> import_all(SharedBytes image);
  // See KvStore::import_all_checking_sums_on_read.
  QuibResult<void> import_all_checking_sums_on_read(SharedBytes image);
  KvWrapper clone_store() const;

  // Sets every pair that `produce` yields, under one lock. `produce` is
  // called repeatedly until it returns none; it must not use this wrapper.
  template <typename Produce>
  void set_all(Produce&& produce) {
    store_->with([&](KvStore& kv) {
      while (std::optional<KvEntry> entry = produce()) kv.set(entry->key, std::move(entry->value));
    });
  }

  // Runs `action(KvStore&)` on the locked store and returns its result. The
  // action must not use this wrapper.
  template <typename Action>
  decltype(auto) with_kv(Action&& action) const {
    return store_->with(std::forward<Action>(action));
  }

  // Removes every entry that `other` holds with the same value. Locks
  // `other` first. Requires: `other` is not a handle of this store.
  void remove_same(const KvWrapper& other);

  // Removes every entry whose key is not in `keys`.
  void retain_keys(const std::set<SharedBytes, BytesLess>& keys);

  // Swaps the content of two stores, each under its lock. Requires: the two
  // are handles of different stores.
  void swap_content(KvWrapper& other) { store_->swap_store(*other.store_); }

  // Whether both are handles of the same store.
  bool same_store(const KvWrapper& other) const { return store_ == other.store_; }

 private:
  std::shared_ptr<LockedKvStore> store_;
};

}  // namespace quib
