#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "engine/kv_store/sstable.h"
#include "engine/state/container_store/inner_store.h"

namespace quib {
namespace {

// A stand-in for the state layer's wrapper. Entry bytes: a parent flag
// (0 or 1), when 1 a length byte and the parent's ContainerID bytes, then
// the state as text.
struct FakeWrapper {
  std::optional<SharedBytes> bytes;
  std::string state;  // decoded form; authoritative when `bytes` is none
  std::optional<ContainerID> parent;
  bool flushed = false;

  void mutate(std::string s) {
    state = std::move(s);
    bytes.reset();
    flushed = false;
  }
};

struct FakeConfig {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::unordered_set<ContainerID>> hidden = std::make_shared<std::unordered_set<ContainerID>>();
};

struct FakeContext {
  SharedArena arena;
};

struct FakeTraits {
  using Wrapper = FakeWrapper;
  using Context = FakeContext;
  using Config = FakeConfig;
  static inline int encodes = 0;

  static std::expected<Wrapper, QuibError> from_bytes(SharedBytes b) {
    if (b.empty() || b[0] > 1) return std::unexpected(QuibError::DecodeDataCorruptionError{});
    Wrapper w;
    std::size_t at = 1;
    if (b[0] == 1) {
      if (b.size() < 2 || b.size() < 2u + b[1]) return std::unexpected(QuibError::DecodeDataCorruptionError{});
      auto id = ContainerID::from_bytes(b.view().subspan(2, b[1]));
      if (!id) return std::unexpected(QuibError::DecodeDataCorruptionError{});
      w.parent = *id;
      at = 2u + b[1];
    }
    w.state = std::string(b.text().substr(at));
    w.bytes = std::move(b);
    w.flushed = true;
    return w;
  }
  static Wrapper new_empty(ContainerIdx idx, const Context& ctx) {
    Wrapper w;
    if (auto p = ctx.arena.get_parent(idx)) w.parent = ctx.arena.idx_to_id(*p);
    if (empty_state_kind(idx) == EmptyStateKind::List) w.state = "";
    return w;
  }
  static SharedBytes encode(Wrapper& w) {
    if (w.bytes) return *w.bytes;
    ++encodes;
    std::vector<std::uint8_t> out;
    if (w.parent) {
      auto p = w.parent->to_bytes();
      out.push_back(1);
      out.push_back(static_cast<std::uint8_t>(p.size()));
      out.insert(out.end(), p.begin(), p.end());
    } else {
      out.push_back(0);
    }
    out.insert(out.end(), w.state.begin(), w.state.end());
    w.bytes = SharedBytes(out);
    return *w.bytes;
  }
  static bool is_state_empty(Wrapper& w) { return w.state.empty(); }
  static bool is_flushed(const Wrapper& w) { return w.flushed; }
  static void set_flushed(Wrapper& w) { w.flushed = true; }
  static std::optional<ContainerID> parent(const Wrapper& w) { return w.parent; }
  template <typename F>
  static void with_hidden_roots(const Config& c, F&& f) {
    std::lock_guard lock(*c.mu);
    f(*c.hidden);
  }
};

using Store = InnerStore<FakeTraits>;
// Stored entries by key, in the store's own bytewise order.
using Entries = std::map<std::vector<std::uint8_t>, std::string, BytesLess>;

const ContainerID kRoot = ContainerID::new_root("tasks", ContainerType::Map);
const ContainerID kHidden = ContainerID::new_root("meta", ContainerType::Map);
const ContainerID kChild = ContainerID::new_normal(ID(7, 3), ContainerType::Map);
const ContainerID kList = ContainerID::new_normal(ID(7, 9), ContainerType::List);

Entries entries(Store& s) {
  return s.kv().with_kv([](KvStore& kv) {
    Entries out;
    auto it = kv.scan(Bound::unbounded(), Bound::unbounded());
    while (auto e = it->next()) out[e->key.to_vector()] = std::string(e->value.text());
    return out;
  });
}

// A store holding a root with a child, and the child; flushed and exported.
SharedBytes populated_image(Entries* written = nullptr) {
  SharedArena arena;
  Store store(arena, FakeConfig{});
  FakeContext ctx{arena};
  ContainerIdx root = arena.register_container(kRoot);
  ContainerIdx child = arena.register_container(kChild);
  arena.set_parent(child, root);
  (*store.get_or_create_mut(root, ctx))->mutate("root-state");
  (*store.get_or_create_mut(child, ctx))->mutate("child-state");
  store.flush();
  if (written) *written = entries(store);
  return *store.kv().export_all();
}

TEST(EmptyStateKind, ByKindCode) {
  struct Case {
    std::uint32_t raw;
    EmptyStateKind kind;
  } cases[] = {
      {0x00000005, EmptyStateKind::Map},        {0x08000001, EmptyStateKind::List},
      {0x10000000, EmptyStateKind::Richtext},   {0x18000000, EmptyStateKind::Tree},
      {0x20000000, EmptyStateKind::MovableList}, {0x27FFFFFF, EmptyStateKind::MovableList},
      {0x28000000, EmptyStateKind::Unknown},    {0x80000001, EmptyStateKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(empty_state_kind(ContainerIdx::from_u32(c.raw)), c.kind) << c.raw;
}

TEST(InnerStore, NewStoreKnowsNothing) {
  SharedArena arena;
  Store store(arena, FakeConfig{});
  EXPECT_EQ(store.has_container(kChild), false);
  EXPECT_FALSE(arena.id_to_idx(kChild).has_value());  // not registered by the question
  EXPECT_EQ(store.get_mut(arena.register_container(kChild)).value(), nullptr);
  EXPECT_TRUE(store.all_loaded());
}

TEST(InnerStore, FlushExportImportIsByteIdentical) {
  Entries written;
  SharedBytes image = populated_image(&written);
  ASSERT_EQ(written.size(), 2u);

  SharedArena arena;
  Store store(arena, FakeConfig{});
  auto frontiers = store.import_image(image);
  ASSERT_TRUE(frontiers.has_value());
  EXPECT_FALSE(frontiers->has_value());
  EXPECT_FALSE(store.all_loaded());
  EXPECT_EQ(entries(store), written);

  // Reading does not make containers dirty: a flush writes nothing and the
  // export is the imported image itself.
  FakeContext ctx{arena};
  ASSERT_NE(store.get_mut(arena.register_container(kRoot)).value(), nullptr);
  store.flush();
  auto again = store.kv().export_all();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->shares_buffer_with(image));

  // The child's parent is answered from the stored bytes.
  ContainerIdx child = arena.register_container(kChild);
  auto parent = arena.get_parent(child);
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(arena.idx_to_id(*parent), kRoot);

  // A stored container loads with its bytes; one not stored is created empty.
  FakeWrapper* w = store.get_mut(child).value();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->state, "child-state");
  ContainerIdx list = arena.register_container(kList);
  EXPECT_EQ(store.get_mut(list).value(), nullptr);
  FakeWrapper& fresh = **store.get_or_create_mut(list, ctx);
  EXPECT_TRUE(fresh.state.empty());
  EXPECT_FALSE(fresh.flushed);
}

TEST(InnerStore, SecondFlushWritesNothing) {
  SharedArena arena;
  Store store(arena, FakeConfig{});
  FakeContext ctx{arena};
  (*store.get_or_create_mut(arena.register_container(kRoot), ctx))->mutate("x");
  store.flush();
  auto first = store.kv().export_all();
  int encodes = FakeTraits::encodes;
  store.flush();
  EXPECT_EQ(FakeTraits::encodes, encodes);
  auto second = store.kv().export_all();
  EXPECT_TRUE(second->shares_buffer_with(*first));
  // A change makes the next flush write that container again.
  store.get_mut(arena.register_container(kRoot)).value()->mutate("y");
  store.flush();
  EXPECT_EQ(FakeTraits::encodes, encodes + 1);
}

TEST(InnerStore, EmptyHiddenRootIsNotWritten) {
  SharedArena arena;
  FakeConfig config;
  config.hidden->insert(kHidden);
  Store store(arena, config);
  FakeContext ctx{arena};
  ContainerIdx hidden = arena.register_container(kHidden);
  ContainerIdx shown = arena.register_container(kRoot);
  ASSERT_TRUE(store.ensure_loaded(hidden, ctx).has_value());
  ASSERT_TRUE(store.ensure_loaded(shown, ctx).has_value());
  store.flush();
  EXPECT_EQ(entries(store).size(), 1u);  // the empty root outside the set is written
  EXPECT_FALSE(store.get_mut(hidden).value()->flushed);
  store.get_mut(hidden).value()->mutate("data");
  store.flush();
  EXPECT_EQ(entries(store).count(kHidden.to_bytes()), 1u);
}

TEST(InnerStore, FailedImportsLeaveTheStoreAsItWas) {
  SharedBytes good = populated_image();
  KvWrapper bad_fr;
  bad_fr.set(as_bytes("fr"), SharedBytes::copy_of(std::string_view("\x05")));  // count 5, no ids
  SharedBytes bad_fr_image = *bad_fr.export_all();
  KvWrapper good_fr;
  good_fr.set(as_bytes("fr"), SharedBytes(Frontiers::from_ids({ID(7, 3)}).encode()));
  SharedBytes good_fr_image = *good_fr.export_all();
  SharedBytes broken = good.slice(0, good.size() - 1);

  SharedArena arena;
  Store store(arena, FakeConfig{});
  auto r = store.import_image(bad_fr_image);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Decode error: (Decode Frontiers error)");
  EXPECT_FALSE(store.import_image(broken).has_value());
  EXPECT_FALSE(store.import_two_images(good, broken).has_value());
  EXPECT_TRUE(entries(store).empty());
  EXPECT_TRUE(store.all_loaded());

  auto f = store.import_image(good_fr_image);  // a retry succeeds
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ(**f, Frontiers::from_ids({ID(7, 3)}));
  EXPECT_TRUE(entries(store).empty());  // "fr" is not kept
}

TEST(InnerStore, TwoImagesLoadEverythingWithParents) {
  SharedBytes first = populated_image();
  KvWrapper newer;
  newer.set(kChild.to_bytes(), SharedBytes::copy_of(std::string_view("\x00newer", 6)));
  newer.set(as_bytes("fr"), SharedBytes(Frontiers().encode()));
  SharedBytes second = *newer.export_all();

  SharedArena arena;
  Store store(arena, FakeConfig{});
  ASSERT_TRUE(store.import_two_images(first, second).has_value());
  EXPECT_TRUE(store.all_loaded());
  EXPECT_EQ(store.loaded().size(), 2u);
  ContainerIdx child = *arena.id_to_idx(kChild);
  EXPECT_EQ(store.get_mut(child).value()->state, "newer");
  EXPECT_FALSE(arena.get_parent(child).has_value());  // the newer entry has no parent
  EXPECT_EQ(arena.get_depth(*arena.id_to_idx(kRoot)), 1);
  EXPECT_EQ(entries(store).count(std::vector<std::uint8_t>{'f', 'r'}), 0u);
}

// A lookup is remembered for the next one; an import that replaces what the
// store holds must not leave the next lookup on a wrapper it freed.
TEST(InnerStore, AnImportReplacesTheWrapperFoundLast) {
  SharedBytes image = populated_image();
  struct Case {
    const char* name;
    bool two_images;
  } cases[] = {{"import_image", false}, {"import_two_images", true}};
  for (const Case& c : cases) {
    SharedArena arena;
    Store store(arena, FakeConfig{});
    FakeContext ctx{arena};
    const ContainerIdx child = arena.register_container(kChild);
    (*store.get_or_create_mut(child, ctx))->mutate("edited");
    ASSERT_EQ(store.get_mut(child).value()->state, "edited") << c.name;
    ASSERT_TRUE(c.two_images ? store.import_two_images(image, SharedBytes()).has_value()
                             : store.import_image(image).has_value())
        << c.name;
    FakeWrapper* w = store.get_mut(child).value();
    ASSERT_NE(w, nullptr) << c.name;
    EXPECT_EQ(w->state, "child-state") << c.name;
    EXPECT_EQ(store.get_mut(child).value(), w) << c.name;
  }
}

TEST(InnerStore, LoadAllAndHasContainer) {
  SharedBytes image = populated_image();
  SharedArena arena;
  Store store(arena, FakeConfig{});
  ASSERT_TRUE(store.import_image(image).has_value());
  EXPECT_EQ(store.has_container(kChild), true);  // loads it
  EXPECT_EQ(store.loaded().size(), 1u);
  EXPECT_EQ(store.has_container(kList), false);
  ASSERT_TRUE(store.load_all().has_value());
  EXPECT_TRUE(store.all_loaded());
  EXPECT_EQ(store.loaded().size(), 2u);
  EXPECT_EQ(store.loaded().at(*arena.id_to_idx(kRoot)).state, "root-state");
}

// Read later, a damaged entry that counted as not stored would be replaced
// by the container's next write: every reader reports it instead.
TEST(InnerStore, DamagedEntryIsAnErrorForEveryReader) {
  KvWrapper kv;
  kv.set(kChild.to_bytes(), SharedBytes::copy_of(std::string_view("\x02junk")));
  SharedArena arena;
  Store store(arena, FakeConfig{});
  ASSERT_TRUE(store.import_image(*kv.export_all()).has_value());
  const ContainerIdx child = arena.register_container(kChild);
  EXPECT_FALSE(store.get_mut(child).has_value());
  EXPECT_FALSE(store.get_or_create_mut(child, FakeContext{arena}).has_value());
  EXPECT_FALSE(store.has_container(kChild).has_value());
  EXPECT_FALSE(store.stored_parent_of(kChild).has_value());
  EXPECT_FALSE(arena.get_parent(child).has_value());
  EXPECT_FALSE(store.load_all().has_value());
  EXPECT_TRUE(store.loaded().empty());  // nothing took the entry's place
}

// The fake wrapper with the import's header check: an entry whose first
// byte after the parent flag is "!" is damaged, and one whose state starts
// with "k" followed by a kind code other than its key's kind is of the
// wrong kind.
struct CheckedTraits : FakeTraits {
  static QuibResult<void> check_stored(ContainerType kind, ByteView b) {
    if (b.size() >= 2 && b[1] == '!') return std::unexpected(QuibError::DecodeDataCorruptionError{});
    if (b.size() >= 3 && b[1] == 'k' && b[2] != kind.to_u8()) return std::unexpected(QuibError::DecodeDataCorruptionError{});
    return {};
  }
};

// The header check reads the kind off each key as ContainerID::from_bytes
// would: a key it refuses is not checked (load_all refuses it later), and
// every key it accepts is checked against its own kind.
TEST(InnerStore, ImportChecksEveryEntryUnderAContainerIdByItsKind) {
  auto normal = [](ContainerType kind) { return ContainerID::new_normal(ID(7, 3), kind).to_bytes(); };
  auto root = [](ContainerType kind) { return ContainerID::new_root("tasks", kind).to_bytes(); };
  auto cut = [](std::vector<std::uint8_t> key, std::size_t len) {
    key.resize(len);
    return key;
  };
  std::vector<std::uint8_t> bad_name = root(ContainerType::Map);
  bad_name.back() = 0xFF;  // the name's last byte: no longer UTF-8
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::string value;
    bool imports;
  };
  const Case cases[] = {
      {"normal map, sound", normal(ContainerType::Map), std::string("\0k\0", 3), true},
      {"normal list, sound", normal(ContainerType::List), std::string("\0k\1", 3), true},
      {"normal, damaged", normal(ContainerType::Map), std::string("\0!", 2), false},
      {"normal, kind of another", normal(ContainerType::List), std::string("\0k\0", 3), false},
      {"unknown kind, kind of another", normal(ContainerType::unknown(9)), std::string("\0k\0", 3), false},
      {"root, sound", root(ContainerType::Text), std::string("\0k\2", 3), true},
      {"root, damaged", root(ContainerType::Map), std::string("\0!", 2), false},
      {"root, kind of another", root(ContainerType::Tree), std::string("\0k\0", 3), false},
      {"root with a name that is no UTF-8", bad_name, std::string("\0!", 2), true},
      {"normal id cut short", cut(normal(ContainerType::Map), 12), std::string("\0!", 2), true},
      {"longer than a normal id", [&] {
         auto k = normal(ContainerType::Map);
         k.push_back(0);
         return k;
       }(), std::string("\0!", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvWrapper kv;
    kv.set(c.key, SharedBytes::copy_of(std::string_view(c.value)));
    SharedArena arena;
    InnerStore<CheckedTraits> store(arena, FakeConfig{});
    EXPECT_EQ(store.import_image(*kv.export_all()).has_value(), c.imports);
  }
}

// Checked on read, an image loads whatever its entries hold; a damaged
// entry fails every read of its block, with the error the whole check
// gives, and a reader of another block never meets it.
TEST(InnerStore, ImageCheckedOnReadFailsTheReadsOfADamagedBlock) {
  // Values of some hundred bytes spread the entries over several blocks.
  const std::string filler(700, 'x');
  auto id = [](Counter c) { return ContainerID::new_normal(ID(7, c), ContainerType::Map); };
  constexpr Counter kEntries = 40;
  const std::string sound = std::string("\0k\0", 3) + filler;
  struct Case {
    const char* name;
    std::string damaged;
    // The entries are sound, but the stored checksum of the block of the
    // first one is not.
    bool checksum = false;
  };
  const Case cases[] = {{"header does not parse", std::string("\0!", 2)},
                        {"kind of another", std::string("\0k\1", 3) + filler},
                        {"checksum does not match", sound, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvWrapper kv;
    for (Counter i = 0; i < kEntries; ++i) {
      std::string value = i == 0 ? c.damaged : sound;
      kv.set(id(i).to_bytes(), SharedBytes::copy_of(std::string_view(value)));
    }
    SharedBytes image = *kv.export_all();
    if (c.checksum) {
      auto table = SsTable::import_all(image, true);
      ASSERT_TRUE(table.has_value());
      const std::vector<std::uint8_t> key = id(0).to_bytes();
      const std::size_t block = *table->block_for(key, KeyPrefix::of(key));
      const std::size_t end = block + 1 < table->block_count() ? table->meta()[block + 1].offset : table->meta_offset();
      std::vector<std::uint8_t> bytes = image.to_vector();
      bytes[end - 1] ^= 0x01;
      image = SharedBytes(std::move(bytes));
    }
    SharedArena whole_arena;
    InnerStore<CheckedTraits> whole(whole_arena, FakeConfig{});
    auto refused = whole.import_image(image);
    ASSERT_FALSE(refused.has_value());

    SharedArena arena;
    InnerStore<CheckedTraits> store(arena, FakeConfig{});
    store.set_image_check(ImageCheck::OnRead);
    ASSERT_TRUE(store.import_image(image).has_value());
    auto block_of = [&](Counter i) {
      return store.kv().with_kv([&](KvStore& s) { return s.image_block_of(id(i).to_bytes()); });
    };
    ASSERT_TRUE(block_of(0).has_value());
    Counter same = 1;
    while (same < kEntries && block_of(same) != block_of(0)) ++same;
    ASSERT_LT(same, kEntries);
    ASSERT_NE(block_of(kEntries - 1), block_of(0));

    // Another block first, so its check cannot have met the damage.
    auto far = store.get_mut(arena.register_container(id(kEntries - 1)));
    ASSERT_TRUE(far.has_value());
    EXPECT_NE(*far, nullptr);
    auto near = store.get_mut(arena.register_container(id(same)));
    ASSERT_FALSE(near.has_value());
    EXPECT_EQ(near.error().message(), refused.error().message());
    // Checked again at each read, never remembered as sound.
    EXPECT_FALSE(store.has_container(id(same)).has_value());
    EXPECT_FALSE(store.stored_parent_of(id(0)).has_value());
    EXPECT_FALSE(store.stored_entry(id(same).to_bytes()).has_value());
    // A reader of many keys checks their blocks through itself alike.
    store.kv().with_kv([&](KvStore& kv) {
      auto reader = kv.reader();
      EXPECT_TRUE(store.check_stored_block(kv, *reader, id(kEntries - 1).to_bytes()).has_value());
      auto failed = store.check_stored_block(kv, *reader, id(same).to_bytes());
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().message(), refused.error().message());
    });
    EXPECT_FALSE(store.check_all().has_value());
    EXPECT_FALSE(store.load_all().has_value());
    EXPECT_EQ(store.loaded().size(), 1u);
  }
}

}  // namespace
}  // namespace quib
