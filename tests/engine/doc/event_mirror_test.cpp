// A subscriber that knows a document only through its events: applying every
// event in order to what it had gives what the document shows, for every
// container kind, after commits, imports and checkouts alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/diff/diff.h"
#include "engine/diff/rope_diff.h"
#include "tests/engine/doc/random_edits.h"

namespace quib {
namespace {

using random_edits::root_of;

std::string text_of(const ContainerID& id) {
  std::string s;
  display_fmt(s, id);
  return s;
}

std::string text_of(const TreeID& id) {
  std::string s;
  display_fmt(s, id);
  return s;
}

std::string text_of(const Frontiers& f) {
  std::string s;
  for (ID id : f.to_vec()) {
    s += s.empty() ? "" : " ";
    display_fmt(s, id);
  }
  return "{" + s + "}";
}

ContainerID meta_of(const TreeID& node) { return ContainerID::new_normal(node.id(), ContainerType::Map); }

// The characters of UTF-8 text, one string each.
std::vector<std::string> chars_of(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// What the subscriber has of each container it was told about, built from
// the events alone. A container that an event puts into a parent (a map
// entry, a list element, a tree node's meta map) starts empty there: its
// own event, later in the same document event, brings its content. A tree
// node that is deleted leaves with its subtree.
class Mirror {
 public:
  explicit Mirror(QuibDoc& doc)
      : sub_(doc.subscribe_root([this](const DiffEventView& e) { on_event(*e.document_event); })) {}

  struct Seen {
    Frontiers from;
    Frontiers to;
  };
  std::vector<Seen> take_seen() { return std::exchange(seen_, {}); }
  const std::vector<std::string>& errors() const { return errors_; }

  // The deep value of a root as the document's get_deep_value shows it.
  QuibValue value(const ContainerID& id) const { return deep(text_of(id), id.container_type()); }

  // The text as get_delta gives it: runs of equal styles.
  std::vector<TextDeltaStep> text_delta(const ContainerID& id) const {
    std::vector<TextDeltaStep> out;
    auto it = nodes_.find(text_of(id));
    if (it == nodes_.end()) return out;
    for (const auto& [ch, attrs] : it->second.text) {
      std::optional<TextAttributes> a;
      if (!attrs.empty()) a = attrs;
      auto* last = out.empty() ? nullptr : std::get_if<TextDeltaStep::Insert>(&out.back().v);
      if (last && last->attributes == a) {
        last->insert += ch;
      } else {
        out.push_back(TextDeltaStep{TextDeltaStep::Insert{ch, a}});
      }
    }
    return out;
  }

 private:
  using Slot = std::variant<QuibValue, ContainerID>;
  struct Node {
    ContainerType kind = ContainerType::Map;
    std::map<std::string, Slot> map;
    std::vector<Slot> list;
    std::vector<std::pair<std::string, TextAttributes>> text;
    std::map<std::string, std::vector<TreeID>> children;  // by parent: "" for the root
    std::map<TreeID, std::string> positions;
  };

  void fail(std::string what) { errors_.push_back(std::move(what)); }

  Node& node(const ContainerID& id) {
    auto [it, made] = nodes_.try_emplace(text_of(id));
    if (made) it->second.kind = id.container_type();
    return it->second;
  }

  // A container put in place anew starts empty; one that a movable list
  // moves keeps what it holds.
  Slot slot_of(const ValueOrHandler& v, bool moved = false) {
    if (const ContainerHandle* h = v.as_handler()) {
      if (!moved) nodes_.erase(text_of(h->id));
      node(h->id);
      return h->id;
    }
    return *v.as_value();
  }

  void on_event(const DiffEvent& e) {
    seen_.push_back(Seen{e.from, e.to});
    for (const ContainerEvent& c : e.diffs) {
      Node& n = node(c.id);
      if (const ResolvedMapDelta* map = resolved_map_delta_of(c.diff)) {
        for (const auto& [key, entry] : map->updated) {
          if (entry.value) {
            n.map.insert_or_assign(std::string(key.as_str()), slot_of(*entry.value));
          } else {
            n.map.erase(std::string(key.as_str()));
          }
        }
      } else if (const ListDelta* list = list_delta_of(c.diff)) {
        apply_list(n, *list, text_of(c.id));
      } else if (const TextDelta* text = text_delta_of(c.diff)) {
        apply_text(n, *text, text_of(c.id));
      } else if (const TreeDiff* tree = tree_diff_of(c.diff)) {
        for (const TreeDiffItem& item : tree->diff) apply_tree(n, item);
      } else {
        fail("an event of no known kind for " + text_of(c.id));
      }
    }
  }

  void apply_list(Node& n, const ListDelta& d, const std::string& who) {
    std::size_t pos = 0;
    for (const ListDeltaItem& item : d.iter()) {
      if (const auto* r = item.as_retain()) {
        pos += r->len;
        continue;
      }
      const auto& rep = *item.as_replace();
      if (pos > n.list.size()) return fail(who + ": list insert past the end");
      for (const ValueOrHandler& v : rep.value) {
        n.list.insert(n.list.begin() + static_cast<std::ptrdiff_t>(pos++), slot_of(v, rep.attr.from_move));
      }
      if (pos + rep.del > n.list.size()) return fail(who + ": list delete past the end");
      n.list.erase(n.list.begin() + static_cast<std::ptrdiff_t>(pos),
                   n.list.begin() + static_cast<std::ptrdiff_t>(pos + rep.del));
    }
    if (pos > n.list.size()) fail(who + ": list retain past the end");
  }

  void apply_text(Node& n, const TextDelta& d, const std::string& who) {
    std::size_t pos = 0;
    for (const TextDeltaItem& item : d.iter()) {
      if (const auto* r = item.as_retain()) {
        if (pos + r->len > n.text.size()) return fail(who + ": text retain past the end");
        for (std::size_t i = pos; i < pos + r->len; ++i) {
          for (const auto& [key, value] : r->attr.map) {
            if (value.is_null()) {
              n.text[i].second.erase(key);
            } else {
              n.text[i].second.insert_or_assign(key, value);
            }
          }
        }
        pos += r->len;
        continue;
      }
      const auto& rep = *item.as_replace();
      TextAttributes attrs;
      for (const auto& [key, value] : rep.attr.map) {
        if (!value.is_null()) attrs.insert_or_assign(key, value);
      }
      if (pos > n.text.size()) return fail(who + ": text insert past the end");
      for (std::string& ch : chars_of(rep.value.as_str())) {
        n.text.insert(n.text.begin() + static_cast<std::ptrdiff_t>(pos++), {std::move(ch), attrs});
      }
      if (pos + rep.del > n.text.size()) return fail(who + ": text delete past the end");
      n.text.erase(n.text.begin() + static_cast<std::ptrdiff_t>(pos),
                   n.text.begin() + static_cast<std::ptrdiff_t>(pos + rep.del));
    }
  }

  static std::string parent_key(const TreeParent& p) { return p.node() ? text_of(*p.node()) : ""; }

  void tree_insert(Node& n, const TreeParent& parent, std::uint64_t index, const TreeID& target) {
    if (!parent.is_root() && !parent.node()) return fail("tree node " + text_of(target) + " placed outside the tree");
    if (const TreeID* p = parent.node(); p && !n.positions.contains(*p)) {
      return fail("tree node " + text_of(target) + " placed under " + text_of(*p) + ", which the subscriber lacks");
    }
    std::vector<TreeID>& kids = n.children[parent_key(parent)];
    if (index > kids.size()) {
      fail("tree node " + text_of(target) + " placed at " + std::to_string(index) + " past the end");
      index = kids.size();
    }
    kids.insert(kids.begin() + static_cast<std::ptrdiff_t>(index), target);
  }

  void tree_remove(Node& n, const TreeParent& parent, std::uint64_t index, const TreeID& target) {
    std::vector<TreeID>& kids = n.children[parent_key(parent)];
    if (index >= kids.size() || kids[index] != target) {
      return fail("tree node " + text_of(target) + " is not at " + std::to_string(index) + " of '" +
                  parent_key(parent) + "'");
    }
    kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(index));
  }

  void drop_subtree(Node& n, const TreeID& node) {
    std::vector<TreeID> stack{node};
    while (!stack.empty()) {
      TreeID x = stack.back();
      stack.pop_back();
      n.positions.erase(x);
      auto it = n.children.find(text_of(x));
      if (it == n.children.end()) continue;
      stack.insert(stack.end(), it->second.begin(), it->second.end());
      n.children.erase(it);
    }
  }

  void apply_tree(Node& n, const TreeDiffItem& item) {
    const TreeID& t = item.target;
    if (const auto* c = std::get_if<TreeDiffItem::Create>(&item.action)) {
      if (n.positions.contains(t)) return fail("tree node " + text_of(t) + " created twice");
      tree_insert(n, c->parent, c->index, t);
      n.positions[t] = c->position.to_hex();
      nodes_.erase(text_of(meta_of(t)));
      node(meta_of(t));
    } else if (const auto* m = std::get_if<TreeDiffItem::Move>(&item.action)) {
      if (!n.positions.contains(t)) return fail("tree node " + text_of(t) + " moved, which the subscriber lacks");
      tree_remove(n, m->old_parent, m->old_index, t);
      tree_insert(n, m->parent, m->index, t);
      n.positions[t] = m->position.to_hex();
    } else if (const auto* d = std::get_if<TreeDiffItem::Delete>(&item.action)) {
      if (!n.positions.contains(t)) return fail("tree node " + text_of(t) + " deleted, which the subscriber lacks");
      tree_remove(n, d->old_parent, d->old_index, t);
      drop_subtree(n, t);
    }
  }

  QuibValue deep(const std::string& key, ContainerType kind) const {
    auto it = nodes_.find(key);
    static const Node kEmpty;
    const Node& n = it == nodes_.end() ? kEmpty : it->second;
    auto slot_value = [&](const Slot& s) {
      if (const ContainerID* id = std::get_if<ContainerID>(&s)) return deep(text_of(*id), id->container_type());
      return std::get<QuibValue>(s);
    };
    if (kind == ContainerType::Map) {
      QuibValueMap out;
      for (const auto& [k, s] : n.map) out.emplace(k, slot_value(s));
      return QuibValue::from_map(std::move(out));
    }
    if (kind == ContainerType::List || kind == ContainerType::MovableList) {
      QuibValueList out;
      for (const Slot& s : n.list) out.push_back(slot_value(s));
      return QuibValue::from_list(std::move(out));
    }
    if (kind == ContainerType::Text) {
      std::string s;
      for (const auto& [ch, attrs] : n.text) s += ch;
      return QuibValue::from_string(std::move(s));
    }
    if (kind == ContainerType::Tree) return QuibValue::from_list(tree_nodes(n, ""));
    return QuibValue();
  }

  QuibValueList tree_nodes(const Node& n, const std::string& parent) const {
    QuibValueList out;
    auto it = n.children.find(parent);
    if (it == n.children.end()) return out;
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      const TreeID& id = it->second[i];
      QuibValueMap m;
      m.emplace("id", QuibValue::from_string(text_of(id)));
      m.emplace("parent", parent.empty() ? QuibValue::null() : QuibValue::from_string(parent));
      m.emplace("meta", deep(text_of(meta_of(id)), ContainerType::Map));
      m.emplace("index", QuibValue::from_i64(static_cast<std::int64_t>(i)));
      auto pos = n.positions.find(id);
      m.emplace("fractional_index", QuibValue::from_string(pos == n.positions.end() ? "?" : pos->second));
      m.emplace("children", QuibValue::from_list(tree_nodes(n, text_of(id))));
      out.push_back(QuibValue::from_map(std::move(m)));
    }
    return out;
  }

  std::map<std::string, Node> nodes_;
  std::vector<Seen> seen_;
  std::vector<std::string> errors_;
  Subscription sub_;
};

const ContainerID kRoots[] = {
    ContainerID::new_root("m", ContainerType::Map),          ContainerID::new_root("l", ContainerType::List),
    ContainerID::new_root("ml", ContainerType::MovableList), ContainerID::new_root("tr", ContainerType::Tree),
    ContainerID::new_root("t", ContainerType::Text),
};

// What the document shows of a root: its entry in the deep value, or the
// empty value of its kind when it has none.
QuibValue shown(const QuibDoc& d, const ContainerID& root) {
  QuibValue all = deep(d);
  const std::string name(root.as_root()->name.as_str());
  if (const QuibMapValue* m = all.as_map()) {
    if (auto it = m->get().find(name); it != m->get().end()) return it->second;
  }
  return root.container_type().default_value();
}

// The styled runs of the root text, a style whose value is null (an unmark
// won) left out: events carry a null for a style that is removed as well,
// so a subscriber cannot tell the two apart, and neither means a style.
std::vector<TextDeltaStep> styled_runs(const QuibDoc& d) {
  std::vector<TextDeltaStep> out;
  for (TextDeltaStep step : d.get_text("t").get_delta()) {
    auto& ins = std::get<TextDeltaStep::Insert>(step.v);
    if (ins.attributes) {
      std::erase_if(*ins.attributes, [](const auto& e) { return e.second.is_null(); });
      if (ins.attributes->empty()) ins.attributes.reset();
    }
    auto* last = out.empty() ? nullptr : std::get_if<TextDeltaStep::Insert>(&out.back().v);
    if (last && last->attributes == ins.attributes) {
      last->insert += ins.insert;
    } else {
      out.push_back(std::move(step));
    }
  }
  return out;
}

// Runs as text, each run's styles in key order.
std::string text_of(const std::vector<TextDeltaStep>& runs) {
  std::string out;
  for (const TextDeltaStep& step : runs) {
    const auto& ins = std::get<TextDeltaStep::Insert>(step.v);
    out += "[" + ins.insert;
    if (ins.attributes) {
      std::map<std::string, QuibValue> sorted(ins.attributes->begin(), ins.attributes->end());
      for (const auto& [key, value] : sorted) out += " " + key + "=" + quib_value_to_json(value).dump();
    }
    out += "]";
  }
  return out;
}

// The mirror shows what the document shows, with no complaint on the way.
void expect_mirrors(const QuibDoc& d, const Mirror& m, const std::string& when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(m.errors(), std::vector<std::string>{});
  for (const ContainerID& root : kRoots) {
    EXPECT_EQ(quib_value_to_json(m.value(root)).dump(), quib_value_to_json(shown(d, root)).dump()) << text_of(root);
  }
  EXPECT_EQ(text_of(m.text_delta(kRoots[4])), text_of(styled_runs(d)));
}

TreeHandler tree_of(const QuibDoc& d) { return root_of<TreeHandler>(d, "tr", ContainerType::Tree); }

// A node is deleted with its two children; a concurrent create sorts before
// the delete. The import first brings the node and its children back (to
// replay the create before the delete), then deletes it again.
TEST(EventMirror, ARevivedNodeBringsItsChildren) {
  QuibDoc a = auto_doc(2);
  QuibDoc b = auto_doc(1);
  Mirror mirror(a);
  const TreeID p = *tree_of(a).create(TreeParent::Root{}, 0);
  ASSERT_TRUE(tree_of(a).create(TreeParent(p), 0));
  ASSERT_TRUE(tree_of(a).create(TreeParent(p), 1));
  a.commit();
  ASSERT_TRUE(b.import(*a.export_blob(ExportMode::Snapshot{})));
  ASSERT_TRUE(tree_of(a).delete_node(p));
  a.commit();
  ASSERT_TRUE(tree_of(b).create(TreeParent::Root{}, 0));
  b.commit();
  ASSERT_TRUE(a.import(*b.export_blob(ExportMode::Updates{a.oplog_vv()})));
  expect_mirrors(a, mirror, "after the import");
}

// B deletes X; A moves Y under X, deletes Y and moves X elsewhere. Merged,
// X stays alive (its move is later than the delete) and Y stays deleted: the
// subscriber must not see Y come back with X.
TEST(EventMirror, AMoveInsideADeletedSubtreeStaysHidden) {
  QuibDoc a = auto_doc(1);
  QuibDoc b = auto_doc(2);
  Mirror mirror(a);
  const TreeID x = *tree_of(a).create(TreeParent::Root{}, 0);
  const TreeID y = *tree_of(a).create(TreeParent::Root{}, 1);
  ASSERT_TRUE(tree_of(a).create(TreeParent::Root{}, 2));
  a.commit();
  ASSERT_TRUE(b.import(*a.export_blob(ExportMode::Snapshot{})));
  ASSERT_TRUE(tree_of(b).delete_node(x));
  b.commit();
  ASSERT_TRUE(tree_of(a).mov(y, TreeParent(x), 0));
  a.commit();
  ASSERT_TRUE(tree_of(a).delete_node(y));
  a.commit();
  ASSERT_TRUE(tree_of(a).mov(x, TreeParent::Root{}, 1));
  a.commit();
  ASSERT_TRUE(a.import(*b.export_blob(ExportMode::Updates{a.oplog_vv()})));
  expect_mirrors(a, mirror, "after the import");
  ASSERT_TRUE(a.checkout(b.oplog_frontiers()));
  expect_mirrors(a, mirror, "at B's version");
  ASSERT_TRUE(a.checkout_to_latest());
  expect_mirrors(a, mirror, "back at the latest version");
}

// One branch deletes two characters and styles a range over the gap, the
// other styles the whole text otherwise. Checking out the second branch
// from the first brings the characters back and takes the first style away
// from every character, the restored ones included.
TEST(EventMirror, ACheckoutTakesAwayTheStylesTheTargetLacks) {
  QuibDoc a = auto_doc(1);
  QuibDoc b = auto_doc(2);
  Mirror from_a(a);
  Mirror from_b(b);
  ASSERT_TRUE(a.get_text("t").insert(0, "abcdefghij"));
  a.commit();
  ASSERT_TRUE(b.import(*a.export_blob(ExportMode::Snapshot{})));
  ASSERT_TRUE(a.get_text("t").delete_range(6, 2));
  ASSERT_TRUE(a.get_text("t").mark(5, 8, "code", QuibValue::from_i64(1)));
  a.commit();
  const Frontiers branch_a = a.oplog_frontiers();
  ASSERT_TRUE(b.get_text("t").mark(0, 9, "italic", QuibValue::from_bool(true)));
  b.commit();
  const Frontiers branch_b = b.oplog_frontiers();
  ASSERT_TRUE(a.import(*b.export_blob(ExportMode::Updates{a.oplog_vv()})));
  ASSERT_TRUE(b.import(*a.export_blob(ExportMode::Updates{b.oplog_vv()})));
  for (const auto& [name, to] : {std::pair{"A's branch", branch_a}, std::pair{"B's branch", branch_b},
                                 std::pair{"A's branch again", branch_a}}) {
    ASSERT_TRUE(a.checkout(to));
    expect_mirrors(a, from_a, std::string("A at ") + name);
    ASSERT_TRUE(b.checkout(to));
    expect_mirrors(b, from_b, std::string("B at ") + name);
  }
  ASSERT_EQ(a.get_text("t").to_string(), "abcdefij");
}

// Random sessions of three peers: edits of every kind, syncs in random
// directions (updates or whole snapshots), checkouts to random versions of
// the history and back. The third peer edits while detached. After every
// step each subscriber's mirror equals its document, and the events of the
// step run from the version the state showed before it to the one it shows
// after, each starting where the one before ended.
TEST(EventMirror, RandomSessionsOfEveryKindMirrorTheirDocuments) {
  constexpr int kSeeds = 40;
  constexpr int kSteps = 150;
  for (int seed = 0; seed < kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    std::vector<QuibDoc> docs;
    for (PeerID peer = 1; peer <= 3; ++peer) docs.push_back(auto_doc(peer));
    docs[2].set_detached_editing(true);
    std::vector<std::unique_ptr<Mirror>> mirrors;
    for (QuibDoc& d : docs) mirrors.push_back(std::make_unique<Mirror>(d));

    for (int step = 0; step < kSteps; ++step) {
      const std::size_t who = rng() % docs.size();
      QuibDoc& d = docs[who];
      const Frontiers before = d.state_frontiers();
      std::string what;
      const unsigned roll = rng() % 10;
      if (roll < 5 && d.can_edit()) {
        what = "edit";
        random_edits::edit_any(d, rng);
        if (testing::Test::HasFatalFailure()) return;
        d.commit();
      } else if (roll < 7 && rng() % 3 == 0) {
        // The other peers' updates, and now and then a snapshot, in one batch.
        what = "import batch";
        std::vector<std::vector<std::uint8_t>> blobs;
        for (std::size_t k = 1; k < docs.size(); ++k) {
          QuibDoc& from = docs[(who + k) % docs.size()];
          ExportMode mode = rng() % 5 == 0 ? ExportMode(ExportMode::Snapshot{}) : ExportMode(ExportMode::Updates{d.oplog_vv()});
          auto blob = from.export_blob(mode);
          ASSERT_TRUE(blob) << blob.error().message();
          blobs.push_back(std::move(*blob));
        }
        std::vector<std::span<const std::uint8_t>> views(blobs.begin(), blobs.end());
        auto results = d.import_batch(views);
        ASSERT_TRUE(results) << results.error().message();
        for (const auto& r : *results) ASSERT_TRUE(r) << r.error().message();
      } else if (roll < 7) {
        QuibDoc& from = docs[(who + 1 + rng() % (docs.size() - 1)) % docs.size()];
        what = "import";
        ExportMode mode = rng() % 4 == 0 ? ExportMode(ExportMode::Snapshot{}) : ExportMode(ExportMode::Updates{d.oplog_vv()});
        auto blob = from.export_blob(mode);
        ASSERT_TRUE(blob) << blob.error().message();
        ASSERT_TRUE(d.import(*blob));
      } else if (roll < 9 && !d.oplog_vv().empty()) {
        std::vector<std::pair<PeerID, Counter>> ends;
        for (auto [peer, end] : d.oplog_vv()) ends.emplace_back(peer, end);
        auto [peer, end] = ends[rng() % ends.size()];
        const ID at(peer, static_cast<Counter>(rng() % static_cast<std::uint32_t>(end)));
        what = "checkout";
        ASSERT_TRUE(d.checkout(Frontiers(at)));
      } else {
        what = "checkout to latest";
        ASSERT_TRUE(d.checkout_to_latest());
      }
      const std::string when = "step " + std::to_string(step) + " (" + what + " on peer " + std::to_string(who + 1) + ")";
      expect_mirrors(d, *mirrors[who], when);
      std::vector<Mirror::Seen> seen = mirrors[who]->take_seen();
      Frontiers at = before;
      for (const Mirror::Seen& e : seen) {
        EXPECT_EQ(text_of(e.from), text_of(at)) << when;
        at = e.to;
      }
      // A blob of a batch whose changes show nothing sends no event, so a
      // batch's events may end before the state does; the mirror above
      // already shows that nothing visible came after them.
      if (!seen.empty() && what != "import batch") {
        EXPECT_EQ(text_of(at), text_of(d.state_frontiers())) << when;
      }
      if (testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quib
