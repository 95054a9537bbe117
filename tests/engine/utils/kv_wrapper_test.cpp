/*
 * Exercises KvWrapper through small text keyed stores: each test builds one or two with filled,
 * changes them, then compares a full dump from contents with an expected std::map. The dump goes
 * through with_kv and an unbounded scan, so the checks see the store's entries directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <fmt/format.h>

#include "engine/utils/kv_wrapper.h"

namespace quib {
namespace {

SharedBytes B(std::string_view s) { return SharedBytes::copy_of(s); }

// Keys and values are copied into owned strings, so the result stays valid after the scan and the
// with_kv call have ended.
std::map<std::string, std::string> contents(const KvWrapper& kv) {
  return kv.with_kv([](KvStore& store) {
    std::map<std::string, std::string> out;
    auto it = store.scan(Bound::unbounded(), Bound::unbounded());
    while (auto e = it->next()) out[std::string(e->key.text())] = std::string(e->value.text());
    return out;
  });
}

KvWrapper filled(const std::map<std::string, std::string>& entries) {
  KvWrapper kv;
  for (const auto& [k, v] : entries) kv.set(as_bytes(k), B(v));
  return kv;
}

TEST(KvWrapper, RemoveSame) {
  KvWrapper ours = filled({{"same", "1"}, {"differs", "mine"}, {"only_ours", "x"}, {"gone_there", "y"}});
  KvWrapper theirs = filled({{"same", "1"}, {"differs", "theirs"}, {"gone_there", "y"}});
  theirs.remove(as_bytes("gone_there"));  // deleted in theirs: not removed from ours
  // An entry goes only when key and value both match: "same" is dropped, while "differs" stays
  // because its values are unequal.
  ours.remove_same(theirs);
  EXPECT_EQ(contents(ours), (std::map<std::string, std::string>{
                                {"differs", "mine"}, {"gone_there", "y"}, {"only_ours", "x"}}));
  EXPECT_EQ(contents(theirs).size(), 2u);
}

TEST(KvWrapper, RetainKeys) {
  struct Case {
    std::set<SharedBytes, BytesLess> keep;
    std::map<std::string, std::string> left;
  } cases[] = {
      {{}, {}},
      {{B("a"), B("b"), B("c")}, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {{B("b"), B("zz")}, {{"b", "2"}}},
  };
  // A kept key that the store lacks, such as "zz", adds nothing.
  for (const auto& c : cases) {
    KvWrapper kv = filled({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    kv.retain_keys(c.keep);
    EXPECT_EQ(contents(kv), c.left);
  }
}

TEST(KvWrapper, SetAllCloneAndImport) {
  KvWrapper kv = filled({{"a", "1"}});
  kv.set_all([]() -> std::optional<KvEntry> { return std::nullopt; });
  EXPECT_EQ(contents(kv).size(), 1u);
  int n = 0;
  // The callback is pulled until it returns nullopt, so k1, k2 and k3 join the existing "a" to
  // make four.
  kv.set_all([&]() -> std::optional<KvEntry> {
    if (n == 3) return std::nullopt;
    ++n;
    return KvEntry{B(fmt::format("k{}", n)), B("v")};
  });
  EXPECT_EQ(contents(kv).size(), 4u);

  KvWrapper copy = kv.clone_store();
  copy.set(as_bytes("a"), B("changed"));
  EXPECT_EQ(kv.get(as_bytes("a"))->text(), "1");
  EXPECT_FALSE(copy.same_store(kv));

  auto image = kv.export_all();
  ASSERT_TRUE(image.has_value());
  KvWrapper other;
  ASSERT_TRUE(other.import_all(*image).has_value());
  EXPECT_EQ(contents(other), contents(kv));
  // Bytes that fail to decode come back as an error value.
  auto bad = other.import_all(B("not an image"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Decode error: (Invalid magic number)");
  EXPECT_TRUE(KvWrapper().is_empty());
}

}  // namespace
}  // namespace quib
