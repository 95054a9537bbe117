/*
 * Forwards each operation to the key-value store behind the shared handle, running it as a
 * callback while the store is locked. The single-key calls and the image calls take one lock each,
 * while remove_same holds the locks of two stores at once.
 */
#include "engine/utils/kv_wrapper.h"

#include <vector>

#include "engine/common/assert.h"
#include "engine/kv_store/mem_store.h"

namespace quib {

KvWrapper::KvWrapper() : store_(std::make_shared<LockedKvStore>(MemKvStore::with_default_settings())) {}

std::optional<SharedBytes> KvWrapper::get(ByteView key) const {
  return store_->with([&](KvStore& kv) { return kv.get(key); });
}

void KvWrapper::set(ByteView key, SharedBytes value) {
  store_->with([&](KvStore& kv) { kv.set(key, std::move(value)); });
}

std::optional<SharedBytes> KvWrapper::remove(ByteView key) {
  return store_->with([&](KvStore& kv) { return kv.remove(key); });
}

bool KvWrapper::is_empty() const {
  return store_->with([](KvStore& kv) { return kv.is_empty(); });
}

QuibResult<SharedBytes> KvWrapper::export_all() {
  return store_->with([](KvStore& kv) { return kv.export_all(); });
}

QuibResult<void> KvWrapper::import_all(SharedBytes image) {
  return store_->with([&](KvStore& kv) { return kv.import_all(std::move(image)); });
}

QuibResult<void> KvWrapper::import_all_checking_sums_on_read(SharedBytes image) {
  return store_->with([&](KvStore& kv) { return kv.import_all_checking_sums_on_read(std::move(image)); });
}

// The copy is made under this store's lock, so it shows the content between two operations.
KvWrapper KvWrapper::clone_store() const {
  return KvWrapper(store_->with([](KvStore& kv) { return kv.clone_store(); }));
}

void KvWrapper::remove_same(const KvWrapper& other) {
  // With one store on both sides, the calls below would nest its lock and remove entries under
  // their own scan.
  QUIB_ASSERT(!same_store(other));
  other.store_->with([&](KvStore& theirs) {
    store_->with([&](KvStore& ours) {
      auto it = theirs.scan(Bound::unbounded(), Bound::unbounded());
      while (auto entry = it->next()) {
        std::optional<SharedBytes> mine = ours.get(entry->key);
        // A key that this store holds with a different value stays.
        if (mine && *mine == entry->value) ours.remove(entry->key);
      }
    });
  });
}

void KvWrapper::retain_keys(const std::set<SharedBytes, BytesLess>& keys) {
  store_->with([&](KvStore& kv) {
    // Keys are collected first and removed after the inner scope has ended the scan, so no
    // iterator is open while the store changes.
    std::vector<SharedBytes> doomed;
    {
      auto it = kv.scan(Bound::unbounded(), Bound::unbounded());
      while (auto entry = it->next()) {
        if (!keys.contains(entry->key)) doomed.push_back(std::move(entry->key));
      }
    }
    for (const SharedBytes& key : doomed) kv.remove(key);
  });
}

}  // namespace quib
