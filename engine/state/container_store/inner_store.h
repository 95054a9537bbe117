// The container store: the state of every container of one document.
//
// A container that has been used is held in memory as a wrapper in a map
// keyed by its ContainerIdx; one that has not been touched since the
// document was loaded stays as encoded bytes in a key-value store keyed by
// its ContainerID bytes, and is decoded the first time it is needed. flush()
// writes changed containers back before an export; import_image() fills an
// empty store from a state image. The key-value store's image is the state
// section of a snapshot.
//
// The store is generic over the state layer, which supplies the wrapper and
// its creation through a traits type T (see the ContainerStoreTraits
// concept):
//   T::Wrapper        the container wrapper held per container
//   T::Context        what a new empty state is made from (the arena, the
//                     rich-text style configuration, the tree's value)
//   T::Config         the document's configuration
//   T::from_bytes(SharedBytes)        -> QuibResult<Wrapper>
//                     a wrapper over stored bytes; the state stays encoded
//   T::new_empty(ContainerIdx, const Context&) -> Wrapper
//                     a wrapper around the empty state of the index's kind
//                     (see empty_state_kind), parent and depth from the arena
//   T::encode(Wrapper&) -> SharedBytes       the wrapper's entry bytes
//   T::is_state_empty(Wrapper&) -> bool
//   T::is_flushed(const Wrapper&) -> bool, T::set_flushed(Wrapper&)
//                     the flag that the stored bytes match the state; the
//                     wrapper clears it when its state is taken for change
//   T::parent(const Wrapper&) -> std::optional<ContainerID>
//   T::with_hidden_roots(const Config&, F) runs F(const S&) with the
//                     configuration's lock-protected set S of root ids that
//                     are hidden while empty held, S offering contains(id)
//
// The document state owns the store and calls it under its own lock.
// flush() takes the hidden-root lock, and after releasing it the key-value
// store's lock. The arena is never called while the key-value store's lock
// is held, and the parent resolver that import_image() installs (called by
// the arena with its registry lock held) takes only that lock, so the order
// is always the arena's lock before this store's.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/shared_arena/shared_arena.h"
#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"
#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/image_check.h"
#include "engine/common/parallel.h"
#include "engine/kv_store/shared_bytes.h"
#include "engine/utils/kv_wrapper.h"
#include "engine/version/version.h"

namespace quib {

// The empty state a new container gets, by the kind code in the top 5 bits
// of its index: 0 map, 1 list, 2 rich text, 3 tree, 4 movable list, and any
// other code (an index above 0x27FFFFFF) the unknown state.
enum class EmptyStateKind : std::uint8_t { Map, List, Richtext, Tree, MovableList, Unknown };
inline EmptyStateKind empty_state_kind(ContainerIdx idx) {
  switch (idx.to_u32() >> ContainerIdx::kPositionBits) {
    case 0:
      return EmptyStateKind::Map;
    case 1:
      return EmptyStateKind::List;
    case 2:
      return EmptyStateKind::Richtext;
    case 3:
      return EmptyStateKind::Tree;
    case 4:
      return EmptyStateKind::MovableList;
    default:
      return EmptyStateKind::Unknown;
  }
}

// The key under which a snapshot's state image carries its frontiers.
inline constexpr std::string_view kFrontiersKey = "fr";

template <typename T>
concept ContainerStoreTraits = requires(typename T::Wrapper& w, const typename T::Wrapper& cw, SharedBytes b,
                                        ContainerIdx idx, const typename T::Context& ctx) {
  { T::from_bytes(b) } -> std::same_as<QuibResult<typename T::Wrapper>>;
  { T::new_empty(idx, ctx) } -> std::same_as<typename T::Wrapper>;
  { T::encode(w) } -> std::same_as<SharedBytes>;
  { T::is_state_empty(w) } -> std::same_as<bool>;
  { T::is_flushed(cw) } -> std::same_as<bool>;
  { T::set_flushed(w) };
  { T::parent(cw) } -> std::same_as<std::optional<ContainerID>>;
};

template <ContainerStoreTraits T>
class InnerStore {
 public:
  using Wrapper = typename T::Wrapper;
  using Context = typename T::Context;
  using Config = typename T::Config;

  // An empty store over a new key-value store; everything is loaded.
  InnerStore(SharedArena arena, Config config) : arena_(std::move(arena)), config_(std::move(config)) {}
  InnerStore(const InnerStore&) = delete;
  InnerStore& operator=(const InnerStore&) = delete;

  // The loaded container, else the stored one, else a new empty one. A
  // stored entry that is damaged is an error, never replaced by an empty
  // state. The pointer lives as long as the store holds the container: a
  // loaded wrapper keeps its address until import_image or
  // import_two_images replaces what the store holds, and nothing else
  // removes one.
  // Requires: `idx` is registered in the arena.
  QuibResult<Wrapper*> get_or_create_mut(ContainerIdx idx, const Context& ctx) {
    QuibResult<Wrapper*> w = get_mut(idx);
    if (!w || *w) return w;
    return remember(idx, &store_.emplace(idx, T::new_empty(idx, ctx)).first->second);
  }

  QuibResult<void> ensure_loaded(ContainerIdx idx, const Context& ctx) {
    QuibResult<Wrapper*> w = get_or_create_mut(idx, ctx);
    if (!w) return std::unexpected(w.error());
    return {};
  }

  // The loaded or stored container; none when it exists nowhere. A stored
  // entry whose header does not parse, or that lies in a block of an image
  // checked on read whose check fails, is an error (the one the image check
  // gives).
  // Requires: `idx` is registered in the arena.
  QuibResult<Wrapper*> get_mut(ContainerIdx idx) {
    // An edit looks its container up again for each keystroke; the last
    // one found answers without hashing.
    if (last_ && last_idx_ == idx) return last_;
    if (auto it = store_.find(idx); it != store_.end()) return remember(idx, &it->second);
    if (all_loaded_) return nullptr;
    std::optional<ContainerID> id = arena_.idx_to_id(idx);
    QUIB_ASSERT_MSG(id.has_value(), "container index {} is not registered", idx.to_u32());
    auto bytes = stored_entry(id->to_bytes());
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return nullptr;
    auto wrapper = from_stored(std::move(**bytes));
    if (!wrapper) return std::unexpected(wrapper.error());
    return remember(idx, &store_.emplace(idx, std::move(*wrapper)).first->second);
  }

  // Whether the store holds the container, loading it when it is stored.
  // Errors: those of get_mut for a damaged stored entry.
  QuibResult<bool> has_container(const ContainerID& id) {
    std::optional<ContainerIdx> known = arena_.id_to_idx(id);
    if (known && store_.contains(*known)) return true;
    if (all_loaded_) return false;
    auto bytes = stored_entry(id.to_bytes());
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return false;
    auto wrapper = from_stored(std::move(**bytes));
    if (!wrapper) return std::unexpected(wrapper.error());
    store_.emplace(arena_.register_container(id), std::move(*wrapper));
    return true;
  }

  // The stored bytes of `key`, none when not stored; with an image checked
  // on read, its block is checked first. Errors: the check's.
  QuibResult<std::optional<SharedBytes>> stored_entry(ByteView key) const {
    return stored_entry(kv_, lazy_.get(), key);
  }

  // For a reader that looks `key` up in the key-value store itself, which
  // it holds locked as `kv`: with an image checked on read, checks the
  // block that holds the key once. Safe to call from several threads at
  // once. Errors: the image check's, for any damaged entry of the block.
  QuibResult<void> check_stored_block(const KvStore& kv, ByteView key) const {
    return check_block_of(kv, lazy_.get(), key);
  }
  // The same check, reading the block through `reader` (a reader of `kv`),
  // which then holds it decoded for the lookups of the key that follow:
  // a reader of many keys decodes each block once and keeps none of them.
  QuibResult<void> check_stored_block(const KvStore& kv, KvReader& reader, ByteView key) const {
    const BlockChecks* lazy = lazy_.get();
    if (!lazy || lazy->unchecked.load(std::memory_order_acquire) == 0) return {};
    std::optional<std::size_t> block = kv.image_block_of(key);
    if (!block) return {};
    return check_block(kv, *lazy, *block, [&](const auto& visit) { reader.visit_image_block(*block, visit); });
  }

  // With an image checked on read, checks every entry not checked yet, as
  // the whole check would have at load; a caller about to read or write
  // out every entry calls it first. Errors: the image check's.
  QuibResult<void> check_all() {
    if (!lazy_) return {};
    auto r = kv_.with_kv([&](const KvStore& kv) { return check_blocks(kv, *lazy_); });
    if (!r) return r;
    lazy_.reset();
    return {};
  }

  // The number of blocks of an image checked on read; 0 once every entry
  // was checked. A reader of about as many entries as there are blocks
  // would meet most of them anyway, and checks them all at once faster.
  std::size_t blocks_to_check() const { return lazy_ ? lazy_->sound.size() : 0; }

  // How the next import_image checks its image (Whole by default).
  void set_image_check(ImageCheck check) { image_check_ = check; }

  // Makes the map hold every stored container. A stored key that is not a
  // container id, or an entry whose header does not parse, fails; the
  // containers loaded before it stay loaded.
  QuibResult<void> load_all() {
    if (all_loaded_) return {};
    if (auto r = check_all(); !r) return r;
    std::vector<KvEntry> entries = all_entries();
    auto r = arena_.load_containers(walk(entries), store_, make_from_current());
    if (!r) return r;
    all_loaded_ = true;
    return {};
  }

  // Writes every changed container into the key-value store and marks it
  // flushed; an empty root in the hidden set, or one that no op has named
  // (not on the arena's root list: only read through its handler), is not
  // written.
  //
  // The entries are made before the key-value store is locked: naming a
  // container takes the arena's lock, and the arena's depth lookup takes
  // this store's lock (through the parent resolver) while it holds its own.
  void flush() {
    std::vector<KvEntry> entries;
    const std::vector<ContainerIdx> listed = arena_.root_containers();
    T::with_hidden_roots(config_, [&](const auto& hidden) {
      for (auto& [idx, w] : store_) {
        if (T::is_flushed(w)) continue;
        std::optional<ContainerID> id = arena_.idx_to_id(idx);
        QUIB_ASSERT_MSG(id.has_value(), "container index {} is not registered", idx.to_u32());
        if (id->is_root() && T::is_state_empty(w) &&
            (hidden.contains(*id) || std::ranges::find(listed, idx) == listed.end()))
          continue;
        entries.push_back(KvEntry{SharedBytes(id->to_bytes()), T::encode(w)});
        T::set_flushed(w);
      }
    });
    auto it = entries.begin();
    kv_.set_all([&]() -> std::optional<KvEntry> {
      if (it == entries.end()) return std::nullopt;
      return std::move(*it++);
    });
  }

  // Fills the store from one state image and returns the frontiers of its
  // "fr" entry (none without one). The image is checked, every container
  // entry's header with T::check_stored(kind, bytes) when T offers it (the
  // kind is that of the id the entry is stored under), and its
  // "fr" entry decoded before anything changes: on failure the store is as
  // it was. Under ImageCheck::OnRead the headers are checked block by block
  // as the blocks are first read instead (see check_stored_block).
  // `max_rows`, when given, bounds the rows of each stored body as it is
  // decoded (a state holds at most one per op of the document;
  // T::set_max_rows hands it to the wrappers when T offers it).
  // Requires: the key-value store holds no live entry.
  QuibResult<std::optional<Frontiers>> import_image(
      SharedBytes image, std::optional<std::size_t> max_rows = std::nullopt) {
    QUIB_ASSERT_MSG(kv_.is_empty(), "assertion failed: self.kv.is_empty()");
    KvWrapper fresh;
    // Checked on read, a block's checksum is checked with its entries.
    auto imported = image_check_ == ImageCheck::Whole ? fresh.import_all(std::move(image))
                                                      : fresh.import_all_checking_sums_on_read(std::move(image));
    if (!imported) return std::unexpected(imported.error());
    if (image_check_ == ImageCheck::OnRead) {
      auto checked = fresh.with_kv([](const KvStore& kv) -> QuibResult<void> {
        std::optional<std::size_t> block = kv.image_block_of(as_bytes(kFrontiersKey));
        return block ? kv.check_image_block(*block) : QuibResult<void>{};
      });
      if (!checked) return std::unexpected(checked.error());
    }
    std::optional<Frontiers> frontiers;
    std::optional<SharedBytes> fr = fresh.get(as_bytes(kFrontiersKey));
    if (fr) {
      SliceReader reader(fr->view());
      auto decoded = Frontiers::deserialize(reader);
      if (!decoded) return std::unexpected(QuibError::DecodeError{"Decode Frontiers error"});
      frontiers = std::move(*decoded);
    }
    // Checked while the store is the image alone, which it walks fastest.
    std::shared_ptr<BlockChecks> lazy;
    if (image_check_ == ImageCheck::Whole) {
      if (auto r = check_entries(fresh); !r) return std::unexpected(r.error());
    } else {
      lazy = std::make_shared<BlockChecks>(fresh.with_kv([](KvStore& kv) { return kv.image_block_count(); }));
    }
    // Only a present entry is removed: a deletion mark would make the next
    // export rebuild an image that did not change.
    if (fr) fresh.remove(as_bytes(kFrontiersKey));
    kv_.swap_content(fresh);
    max_rows_ = max_rows;
    lazy_ = lazy;
    KvWrapper kv = kv_;
    // The arena cannot carry an error: a container whose entry is damaged
    // resolves to no parent here, and its own reads report the damage.
    arena_.set_parent_resolver([kv, lazy](const ContainerID& id) -> std::optional<ContainerID> {
      auto parent = stored_parent_of(kv, id, lazy.get());
      return parent ? *parent : std::nullopt;
    });
    store_.clear();
    forget_last();
    all_loaded_ = false;
    return frontiers;
  }

  // Fills the store from a shallow-root image and a state image (the second
  // wins where both hold a key), registers every stored container with its
  // parent and loads it. On failure the store is as it was.
  // Requires: the key-value store holds no live entry.
  QuibResult<void> import_two_images(SharedBytes first, SharedBytes second) {
    QUIB_ASSERT_MSG(kv_.is_empty(), "assertion failed: self.kv.is_empty()");
    KvWrapper fresh;
    if (auto r = fresh.import_all(std::move(first)); !r) return std::unexpected(r.error());
    if (auto r = fresh.import_all(std::move(second)); !r) return std::unexpected(r.error());
    if (fresh.get(as_bytes(kFrontiersKey))) fresh.remove(as_bytes(kFrontiersKey));
    std::vector<KvEntry> entries = fresh.with_kv([](KvStore& kv) { return collect(kv); });
    std::unordered_map<ContainerIdx, Wrapper> loaded;
    auto r = arena_.load_containers_with_parents(walk(entries), loaded, make_from_current(),
                                                 [](const Wrapper& w) { return T::parent(w); });
    if (!r) return r;
    kv_.swap_content(fresh);
    store_ = std::move(loaded);
    forget_last();
    all_loaded_ = true;
    lazy_.reset();
    return {};
  }

  // The recorded parent of a stored container; none when it is not stored
  // or stored without parent. Errors: a header that does not parse, and
  // the check of its block when the image is checked on read.
  QuibResult<std::optional<ContainerID>> stored_parent_of(const ContainerID& id) const {
    return stored_parent_of(kv_, id, lazy_.get());
  }

  // The loaded containers, in hash order. A caller may change wrappers and
  // add containers, never remove one (get_mut keeps the last one found).
  std::unordered_map<ContainerIdx, Wrapper>& loaded() { return store_; }
  const std::unordered_map<ContainerIdx, Wrapper>& loaded() const { return store_; }
  bool all_loaded() const { return all_loaded_; }
  KvWrapper& kv() { return kv_; }
  const SharedArena& arena() const { return arena_; }
  const Config& config() const { return config_; }

 private:
  static std::vector<KvEntry> collect(KvStore& kv) {
    std::vector<KvEntry> out;
    auto it = kv.scan(Bound::unbounded(), Bound::unbounded());
    while (auto e = it->next()) out.push_back(std::move(*e));
    return out;
  }

  // The blocks of an image checked on read whose entries were found sound.
  struct BlockChecks {
    explicit BlockChecks(std::size_t blocks) : sound(blocks), unchecked(blocks) {}
    // Set by whichever reader checked the block first.
    mutable std::vector<std::atomic<bool>> sound;
    // The blocks not found sound yet: once none is left, a read costs no
    // lookup of its block.
    mutable std::atomic<std::size_t> unchecked;
  };

  static QuibResult<std::optional<SharedBytes>> stored_entry(const KvWrapper& kv, const BlockChecks* lazy,
                                                             ByteView key) {
    return kv.with_kv([&](const KvStore& store) -> QuibResult<std::optional<SharedBytes>> {
      if (auto checked = check_block_of(store, lazy, key); !checked) return std::unexpected(checked.error());
      return store.get(key);
    });
  }

  static QuibResult<std::optional<ContainerID>> stored_parent_of(const KvWrapper& kv, const ContainerID& id,
                                                                 const BlockChecks* lazy) {
    auto bytes = stored_entry(kv, lazy, id.to_bytes());
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return std::nullopt;
    auto wrapper = T::from_bytes(std::move(**bytes));
    if (!wrapper) return std::unexpected(wrapper.error());
    return T::parent(*wrapper);
  }

  static constexpr bool kChecksHeaders = requires(ContainerType kind, ByteView b) {
    { T::check_stored(kind, b) } -> std::same_as<QuibResult<void>>;
  };

  // One entry of an image as the whole check sees it.
  static QuibResult<void> check_entry(ByteView key, ByteView value) {
    if constexpr (kChecksHeaders) {
      if (std::ranges::equal(key, as_bytes(kFrontiersKey))) return {};
      // Keys that are no container id are load_all's to refuse.
      std::optional<ContainerType> kind = ContainerID::type_of_bytes(key);
      if (!kind) return {};
      return T::check_stored(*kind, value);
    } else {
      (void)key;
      (void)value;
      return {};
    }
  }

  // A damaged block is checked again at each read, which then fails the
  // same way; only sound blocks are remembered.
  static QuibResult<void> check_block_of(const KvStore& kv, const BlockChecks* lazy, ByteView key) {
    if (!lazy || lazy->unchecked.load(std::memory_order_acquire) == 0) return {};
    std::optional<std::size_t> block = kv.image_block_of(key);
    if (!block) return {};
    return check_block(kv, *lazy, *block);
  }

  static QuibResult<void> check_block(const KvStore& kv, const BlockChecks& lazy, std::size_t block) {
    return check_block(kv, lazy, block, [&](const auto& visit) { kv.visit_image_block(block, visit); });
  }

  // `walk(visit)` walks the image entries of `block`, whose checksum is
  // checked first.
  template <typename Walk>
  static QuibResult<void> check_block(const KvStore& kv, const BlockChecks& lazy, std::size_t block, const Walk& walk) {
    if (block >= lazy.sound.size() || lazy.sound[block].load(std::memory_order_acquire)) return {};
    if (auto summed = kv.check_image_block(block); !summed) return summed;
    QuibResult<void> result;
    walk(std::function<bool(ByteView, ByteView)>([&](ByteView k, ByteView v) {
      result = check_entry(k, v);
      return result.has_value();
    }));
    if (result && !lazy.sound[block].exchange(true, std::memory_order_acq_rel))
      lazy.unchecked.fetch_sub(1, std::memory_order_acq_rel);
    return result;
  }

  // Every block not found sound yet, a range of blocks per loop thread, as
  // the whole check walks them; of several damaged blocks, the first in
  // key order is reported.
  static QuibResult<void> check_blocks(const KvStore& kv, const BlockChecks& lazy) {
    // A block costs about a tenth of a millisecond to decode and check.
    constexpr std::size_t kBlocksPerThread = 32;
    std::mutex failure_mutex;
    std::optional<std::pair<std::size_t, QuibError>> failure;
    parallel_ranges(lazy.sound.size(), kBlocksPerThread, [&](std::size_t from, std::size_t to) {
      for (std::size_t b = from; b < to; ++b) {
        QuibResult<void> checked = check_block(kv, lazy, b);
        if (checked) continue;
        std::lock_guard lock(failure_mutex);
        if (!failure || b < failure->first) failure.emplace(b, std::move(checked.error()));
        return;
      }
    });
    if (failure) return std::unexpected(std::move(failure->second));
    return {};
  }

  // A damaged header must fail the load: read later, the entry would count
  // as not stored, and the container's next write would replace it.
  static QuibResult<void> check_entries(const KvWrapper& kv) {
    if constexpr (kChecksHeaders) {
      return kv.with_kv([](KvStore& store) -> QuibResult<void> {
        // Of several damaged entries, the first in key order is reported,
        // whichever thread meets it first.
        std::mutex failure_mutex;
        std::optional<std::pair<std::size_t, QuibError>> failure;
        store.visit_entry_runs([&](std::size_t run, ByteView key, ByteView value) {
          QuibResult<void> checked = check_entry(key, value);
          if (checked) return true;
          std::lock_guard lock(failure_mutex);
          if (!failure || run < failure->first) failure.emplace(run, std::move(checked.error()));
          return false;
        }, true);
        if (failure) return std::unexpected(std::move(failure->second));
        return {};
      });
    } else {
      (void)kv;
      return {};
    }
  }

  std::vector<KvEntry> all_entries() const {
    return kv_.with_kv([](KvStore& kv) { return collect(kv); });
  }

  // The arena walks the entries; the wrapper is made from the entry's own
  // shared bytes, so it shares the image instead of copying it.
  auto walk(const std::vector<KvEntry>& entries) {
    return [this, &entries](auto&& visit) {
      for (const KvEntry& e : entries) {
        current_ = &e;
        bool go_on = visit(e.key.view(), e.value.view());
        current_ = nullptr;
        if (!go_on) break;
      }
    };
  }
  auto make_from_current() {
    return [this](std::span<const std::uint8_t>) { return from_stored(current_->value); };
  }

  // A wrapper over an entry of the imported image, bounded as the image is.
  QuibResult<Wrapper> from_stored(SharedBytes bytes) const {
    auto wrapper = T::from_bytes(std::move(bytes));
    if constexpr (requires(Wrapper& w) { T::set_max_rows(w, std::size_t{}); }) {
      if (wrapper && max_rows_) T::set_max_rows(*wrapper, *max_rows_);
    }
    return wrapper;
  }

  Wrapper* remember(ContainerIdx idx, Wrapper* w) {
    last_idx_ = idx;
    last_ = w;
    return w;
  }
  void forget_last() { last_ = nullptr; }

  SharedArena arena_;
  // Node-based, so a wrapper never moves while it is in the map.
  std::unordered_map<ContainerIdx, Wrapper> store_;
  // The wrapper get_mut found last; null when none is known.
  Wrapper* last_ = nullptr;
  ContainerIdx last_idx_;
  KvWrapper kv_;
  Config config_;
  bool all_loaded_ = true;
  ImageCheck image_check_ = ImageCheck::Whole;
  // The image's block checks while it is checked on read; none once every
  // entry was checked.
  std::shared_ptr<BlockChecks> lazy_;
  std::optional<std::size_t> max_rows_;
  const KvEntry* current_ = nullptr;
};

}  // namespace quib
