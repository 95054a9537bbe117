// The container wrapper: entry bytes, the lazily decoded forms, and kinds
// this engine cannot decode kept byte for byte.
#include <gtest/gtest.h>

#include "engine/state/container_wrapper.h"

#include <fmt/format.h>

#include "engine/encoding/compact.h"
#include "engine/state/map_state.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

SharedBytes bytes_of(const char* h) { return SharedBytes(hex(h)); }

TEST(ContainerWrapper, RootMapEntryBytes) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  ContainerWrapper w = ContainerWrapper::from_state(ContainerState::new_empty(idx), arena);
  EXPECT_FALSE(w.saved());
  EXPECT_EQ(to_hex(w.encode().view()), "00 01 00 00 00 00");

  auto read = ContainerWrapper::new_from_bytes(bytes_of("00 01 00 00 00 00"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind(), ContainerType::Map);
  EXPECT_EQ(read->depth(), 1u);
  EXPECT_FALSE(read->parent().has_value());
  EXPECT_EQ(read->value_offset(), 3u);
  EXPECT_TRUE(read->saved());
  EXPECT_TRUE(read->is_state_empty());
}

TEST(ContainerWrapper, MapFormsFollowTheirLifecycle) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  // "a" -> null, written by peer 7 at Lamport 3.
  const char* entry = "00 01 00  01 01 61 00  00  01 07 00 00 00 00 00 00 00  00 03";
  auto w = ContainerWrapper::new_from_bytes(bytes_of(entry));
  ASSERT_TRUE(w);
  auto value = w->get_value(idx);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->as_map()->get().size(), 1u);
  EXPECT_FALSE(w->has_state());

  // A read-only look at the state keeps the stored bytes.
  ASSERT_TRUE(w->get_state(idx));
  EXPECT_TRUE(w->has_bytes());
  EXPECT_EQ(w->encode().view().size(), hex(entry).size());

  auto state = w->get_state_mut(idx);
  ASSERT_TRUE(state);
  EXPECT_FALSE(w->has_bytes());
  EXPECT_FALSE(w->has_value());
  EXPECT_FALSE(w->saved());
  (*state)->as_map()->insert(InternalString("b"), MapValue{QuibValue::from_i64(1), 4, 7});
  SharedBytes again = w->encode();
  auto reread = ContainerWrapper::new_from_bytes(again);
  ASSERT_TRUE(reread);
  auto s2 = reread->get_state(idx);
  ASSERT_TRUE(s2);
  EXPECT_EQ((*s2)->as_map()->len(), 2u);
  EXPECT_EQ(*(*s2)->as_map()->get_entry("b"), (MapValue{QuibValue::from_i64(1), 4, 7}));
}

TEST(ContainerWrapper, UnchangedEntriesKeepTheirBytesOnEveryPath) {
  SharedArena arena;
  struct Case {
    const char* name;
    const char* entry;
    ContainerIdx idx;
  };
  // Kind byte 9 (a newer engine's kind) under root map "m"; a text entry
  // "abc" typed by peer 1, whose state decodes and encodes back to the same
  // bytes.
  const Case cases[] = {
      {"unknown kind", "09 02 01 00 01 6D 01 DE AD BE EF", ContainerIdx::pack(ContainerType::unknown(9), 0)},
      {"text",
       "02 01 00 03 61 62 63  01 01 00 00 00 00 00 00 00  03 04 02 01 00 02 01 00 02 01 00 02 01 06  00  00",
       ContainerIdx::pack(ContainerType::Text, 0)},
      {"unknown kind of 128 or more", "C8 02 01 00 01 6D 01 DE AD BE EF",
       ContainerIdx::pack(ContainerType::unknown(200), 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ContainerWrapper::new_from_bytes(bytes_of(c.entry));
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->is_state_empty());
    EXPECT_EQ(to_hex(w->encode().view()), to_hex(hex(c.entry)));
    auto value = w->get_value(c.idx);
    ASSERT_TRUE(value);
    auto state = w->get_state_mut(c.idx);
    ASSERT_TRUE(state);
    EXPECT_FALSE(w->has_bytes());
    EXPECT_EQ(to_hex(w->encode().view()), to_hex(hex(c.entry)));
    auto after = w->get_value(c.idx);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *value);
  }
  auto unknown = ContainerWrapper::new_from_bytes(bytes_of(cases[0].entry));
  EXPECT_TRUE(unknown->kind().is_unknown());
  EXPECT_EQ(unknown->kind_byte(), 9);
  EXPECT_TRUE(unknown->get_value(cases[0].idx)->is_null());
  ASSERT_TRUE(unknown->parent().has_value());
  EXPECT_EQ(*unknown->parent(), ContainerID::new_root("m", ContainerType::Map));
  auto text = ContainerWrapper::new_from_bytes(bytes_of(cases[1].entry));
  EXPECT_EQ(text->get_value(cases[1].idx)->as_string()->view(), "abc");
}

// A map body whose key "a" is both in the value and among the deleted keys
// (its second record has a Lamport time above 32 bits): the key is deleted,
// and the value read after the state is decoded shows that.
TEST(ContainerWrapper, AMapKeyBothLiveAndDeletedReadsAsDeleted) {
  auto w = ContainerWrapper::new_from_bytes(bytes_of(
      "00 01 00  01 01 61 03 02  01 01 61  01 01 00 00 00 00 00 00 00  00 05  00 87 80 80 80 10"));
  ASSERT_TRUE(w);
  const ContainerIdx idx = ContainerIdx::pack(ContainerType::Map, 0);
  auto state = w->get_state(idx);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ((*state)->as_map()->len(), 0u);
  EXPECT_EQ((*state)->as_map()->get_entry("a")->lamp, 7u);
  auto value = w->get_value(idx);
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->as_map()->get().empty());
}

TEST(ContainerWrapper, DamagedEntriesAreErrors) {
  const char* cases[] = {"", "00", "00 01", "00 01 02", "00 01 01 07", "00 FF FF FF FF FF FF FF FF FF 7F 00"};
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ContainerWrapper::new_from_bytes(bytes_of(c)));
  }
  // A header that reads but a value section that does not.
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  auto w = ContainerWrapper::new_from_bytes(bytes_of("00 01 00 05 01"));
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->get_value(idx));
  EXPECT_FALSE(w->get_state_mut(idx));
  EXPECT_TRUE(w->has_bytes());
}

// The header checks that read nothing of an entry accept and refuse exactly
// what the full read does, for every cut and every byte replaced in headers
// with each form of parent.
TEST(ContainerWrapper, HeaderChecksAgreeWithTheFullRead) {
  const char* headers[] = {
      "00 01 00",                                        // no parent
      "00 02 01 00 01 6D 01",                            // root "m", a map
      "03 81 01 01 01 FF FF FF FF FF FF FF FF FF 01 8F FF FF FF 0F 04",  // long peer and counter
      "09 02 01 00 02 C3 A9 02",                         // unknown kind, root "é"
      "04 00 01 01 07 04 03",                            // tree under a movable list
  };
  const std::uint8_t replacements[] = {0x00, 0x01, 0x02, 0x05, 0x0F, 0x10, 0x7F, 0x80, 0x81, 0xC3, 0xFF};
  auto agree = [](const std::vector<std::uint8_t>& bytes) {
    auto full = ContainerWrapper::new_from_bytes(SharedBytes(std::vector<std::uint8_t>(bytes)));
    auto quick = ContainerWrapper::read_stored(bytes);
    ASSERT_EQ(full.has_value(), quick.has_value()) << to_hex(bytes);
    if (!full) {
      EXPECT_FALSE(ContainerWrapper::check_stored(ContainerType::Map, bytes));
      return;
    }
    EXPECT_EQ(full->kind(), quick->kind) << to_hex(bytes);
    ContainerID own = full->kind().is_unknown() ? ContainerID::new_root("m", ContainerType::unknown(9))
                                                : ContainerID::new_root("m", full->kind());
    if (own.container_type() == full->kind()) {
      EXPECT_TRUE(ContainerWrapper::check_stored(own.container_type(), bytes)) << to_hex(bytes);
    }
    ContainerType other = full->kind() == ContainerType::List ? ContainerType::Map : ContainerType::List;
    EXPECT_FALSE(ContainerWrapper::check_stored(other, bytes)) << to_hex(bytes);
  };
  for (const char* h : headers) {
    const std::vector<std::uint8_t> header = hex(h);
    ASSERT_TRUE(ContainerWrapper::read_stored(header)) << h;
    std::vector<std::uint8_t> entry = header;
    entry.push_back(0x00);  // a value byte after the header
    EXPECT_EQ(ContainerWrapper::read_stored(entry)->value_offset, header.size()) << h;
    for (std::size_t cut = 0; cut <= entry.size(); ++cut) {
      agree(std::vector<std::uint8_t>(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(cut)));
    }
    for (std::size_t at = 0; at < header.size(); ++at) {
      for (std::uint8_t b : replacements) {
        std::vector<std::uint8_t> changed = entry;
        changed[at] = b;
        agree(changed);
      }
    }
  }
}

// One key of a stored map, and whether it holds a child, are read in place;
// they must answer as the whole decoded value does, repeated keys and
// damage included, and leave nothing cached.
TEST(ContainerWrapper, OneEntryOfAStoredMapReadsAsTheWholeValue) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::new_root("m", ContainerType::Map));
  const ContainerID first = ContainerID::new_normal(ID(7, 1), ContainerType::Map);
  const ContainerID second = ContainerID::new_normal(ID(7, 2), ContainerType::Map);
  const ContainerID kept = ContainerID::new_normal(ID(8, 1), ContainerType::List);
  // Entries a -> first, b -> 5, c -> kept, a -> second, written one by one
  // so that "a" repeats and its last value holds.
  std::vector<std::uint8_t> entry = hex("00 01 00");
  entry.push_back(4);
  const std::pair<const char*, QuibValue> entries[] = {{"a", QuibValue::from_container(first)},
                                                       {"b", QuibValue::from_i64(5)},
                                                       {"c", QuibValue::from_container(kept)},
                                                       {"a", QuibValue::from_container(second)}};
  for (const auto& [key, value] : entries) {
    std::vector<std::uint8_t> one;
    serialize_map(one, QuibValueMap{{key, value}});
    entry.insert(entry.end(), one.begin() + 1, one.end());  // without its count
  }
  auto fresh = [&](const std::vector<std::uint8_t>& bytes) {
    return ContainerWrapper::new_from_bytes(SharedBytes(std::vector<std::uint8_t>(bytes)));
  };
  auto w = fresh(entry);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w->stored_map_entry(idx, "a"), QuibValue::from_container(second));
  EXPECT_EQ(*w->stored_map_entry(idx, "b"), QuibValue::from_i64(5));
  EXPECT_EQ(*w->stored_map_entry(idx, "z"), std::nullopt);
  EXPECT_TRUE(*w->stored_map_holds(idx, second));
  EXPECT_TRUE(*w->stored_map_holds(idx, kept));
  EXPECT_FALSE(*w->stored_map_holds(idx, first));  // its key was written again
  EXPECT_FALSE(w->has_value());
  EXPECT_FALSE(w->has_state());

  // Every cut: both reads fail exactly when the whole value does not decode,
  // and otherwise agree with it.
  for (std::size_t cut = 3; cut <= entry.size(); ++cut) {
    std::vector<std::uint8_t> bytes(entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(cut));
    auto whole = fresh(bytes)->get_value(idx);
    auto one = fresh(bytes)->stored_map_entry(idx, "a");
    auto holds = fresh(bytes)->stored_map_holds(idx, kept);
    ASSERT_EQ(one.has_value(), whole.has_value()) << cut;
    ASSERT_EQ(holds.has_value(), whole.has_value()) << cut;
    if (!whole) continue;
    const QuibValueMap& map = whole->as_map()->get();
    auto a = map.find("a");
    EXPECT_EQ(*one, a == map.end() ? std::nullopt : std::optional<QuibValue>(a->second)) << cut;
    EXPECT_EQ(*holds, map.contains("c")) << cut;
  }
  // A wrapper of another kind, or one whose value is decoded, is not read
  // this way.
  ContainerIdx list = arena.register_container(ContainerID::new_root("l", ContainerType::List));
  EXPECT_FALSE(fresh(entry)->stored_map_entry(list, "a"));
  ASSERT_TRUE(w->get_value(idx));
  EXPECT_EQ(*w->stored_map_entry(idx, "a"), std::nullopt);
}

// A large stored map is indexed at its first lookup; every lookup after it
// must answer as the decoded state does, and a body cut short anywhere
// fails each lookup exactly when the whole value fails.
TEST(ContainerWrapper, LookupsInALargeStoredMapAnswerAsTheDecodedState) {
  SharedArena arena;
  ContainerIdx idx = arena.register_container(ContainerID::new_root("tasks", ContainerType::Map));
  auto child = [](std::size_t i) {
    // Peers of every varint length, counters of one and several bytes.
    return ContainerID::new_normal(ID(std::uint64_t{1} << (i % 64), static_cast<Counter>(i * 37)),
                                   i % 7 == 0 ? ContainerType::List : ContainerType::Map);
  };
  auto state = std::make_unique<MapState>(idx);
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < 400; ++i) {
    keys.push_back(fmt::format("01JABCDEFGH{:015}", i));
    std::optional<QuibValue> value = QuibValue::from_container(child(i));
    if (i % 11 == 0) value = std::nullopt;  // deleted
    if (i % 13 == 0) value = QuibValue::from_i64(static_cast<std::int64_t>(i));
    if (i == 5) value = QuibValue::from_container(ContainerID::new_root("meta", ContainerType::Map));
    state->insert(InternalString(keys.back()), MapValue{value, static_cast<Lamport>(i), 3});
  }
  const SharedBytes entry = ContainerWrapper::from_state(ContainerState(std::move(state)), arena).encode();
  ASSERT_GE(entry.size(), 4096u);
  auto fresh = [&](std::span<const std::uint8_t> bytes) {
    return ContainerWrapper::new_from_bytes(SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  };
  auto decoded = fresh(entry.view());
  ASSERT_TRUE(decoded);
  auto whole = decoded->get_value(idx);
  ASSERT_TRUE(whole);
  const QuibValueMap& map = whole->as_map()->get();

  auto w = fresh(entry.view());
  ASSERT_TRUE(w);
  std::vector<ContainerID> probes{ContainerID::new_root("meta", ContainerType::Map),
                                  ContainerID::new_root("other", ContainerType::Map),
                                  ContainerID::new_normal(ID(2, 37), ContainerType::Map)};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto found = map.find(keys[i]);
    EXPECT_EQ(*w->stored_map_entry(idx, keys[i]), found == map.end() ? std::nullopt : std::optional(found->second))
        << keys[i];
    probes.push_back(child(i));
    // The same id but for its kind.
    probes.push_back(ContainerID::new_normal(child(i).as_normal()->id(), ContainerType::Text));
  }
  EXPECT_EQ(*w->stored_map_entry(idx, "01JABCDEFGH"), std::nullopt);
  for (std::size_t n = 0; n < probes.size(); ++n) {
    const ContainerID& probe = probes[n];
    const bool held = std::any_of(map.begin(), map.end(), [&](const auto& e) {
      return e.second.as_container() != nullptr && *e.second.as_container() == probe;
    });
    EXPECT_EQ(*w->stored_map_holds(idx, probe), held) << n;
  }
  EXPECT_FALSE(w->has_value());
  EXPECT_FALSE(w->has_state());

  for (std::size_t cut = 3; cut < entry.size(); cut += 211) {
    auto bytes = entry.view().first(cut);
    auto value = fresh(bytes)->get_value(idx);
    auto one = fresh(bytes)->stored_map_entry(idx, keys[1]);
    auto holds = fresh(bytes)->stored_map_holds(idx, child(1));
    EXPECT_EQ(one.has_value(), value.has_value()) << cut;
    EXPECT_EQ(holds.has_value(), value.has_value()) << cut;
  }
}

TEST(ContainerWrapper, EmptinessFromBytesAlone) {
  EXPECT_TRUE(ContainerWrapper::new_from_bytes(bytes_of("00 01 00 00 00 00 00 00 00 00"))->is_state_empty());
  EXPECT_FALSE(ContainerWrapper::new_from_bytes(bytes_of("00 01 00 00 00 00 00 00 00 00 00"))->is_state_empty());
}

}  // namespace
}  // namespace quib
