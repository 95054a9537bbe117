// Builders for hand-made changes and ops, and a canonical text of a change
// that tests compare (values and text resolved through the arena, so two
// arenas holding the same content describe equal changes equally).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/shared_arena/shared_arena.h"
#include "engine/change/change.h"
#include "engine/common/container_id.h"
#include "engine/common/value.h"
#include "engine/encoding/value_encoding.h"
#include "engine/change/op.h"
#include "engine/version/version.h"

namespace quib::testing {

// Ops are built in two steps: a container ID is registered in a SharedArena to get a ContainerIdx,
// and an op builder then pairs that index with a counter and a payload. Inserted text and list
// values are stored in the arena first, so an op has to be described with the arena it was built
// from. The change builder gathers such ops under one peer, and the describe functions go the
// other way, from change to op to arena contents.
inline ContainerIdx root(const SharedArena& arena, std::string_view name, ContainerType type) {
  return arena.register_container(ContainerID::new_root(name, type));
}

inline ContainerIdx normal(const SharedArena& arena, PeerID peer, Counter counter, ContainerType type) {
  return arena.register_container(ContainerID::new_normal(ID(peer, counter), type));
}

// An empty optional makes the op a deletion of the key, which describe_op prints as "deleted"; a
// held value sets it.
inline Op map_set(ContainerIdx map, Counter counter, std::string_view key, std::optional<QuibValue> value) {
  return Op(OpContent(MapSet{InternalString(key), std::move(value)}), counter, map);
}

// The op's length comes from the unicode range the arena returns, not from s.size(), which counts
// bytes and so differs for non-ASCII text.
inline Op text_insert(const SharedArena& arena, ContainerIdx text, Counter counter, std::uint32_t pos,
                      std::string_view s) {
  StrAllocResult r = arena.alloc_str(s);
  return Op(OpContent(ListOpContent(ListOpContent::InsertText{r.bytes, r.unicode.start, r.unicode.len(), pos})),
            counter, text);
}

// The whole vector goes into the arena in one call, so a single range covers every inserted value.
inline Op list_insert(const SharedArena& arena, ContainerIdx list, Counter counter, std::uint64_t pos,
                      std::vector<QuibValue> values) {
  SliceRange range = arena.alloc_values(values);
  return Op(OpContent(ListOpContent(ListOpContent::Insert{range, pos})), counter, list);
}

// signed_len is passed on with its sign. The caller has to supply start, since there is no history
// here to look it up in.
inline Op list_delete(ContainerIdx list, Counter counter, std::int64_t pos, std::int64_t signed_len, ID start) {
  return Op(OpContent(ListOpContent(ListOpContent::Delete{DeleteSpanWithId{start, DeleteSpan{pos, signed_len}}})),
            counter, list);
}

inline Op list_op(ContainerIdx c, Counter counter, ListOpContent content) {
  return Op(OpContent(std::move(content)), counter, c);
}

inline Op tree_op(ContainerIdx tree, Counter counter, TreeOp op) {
  return Op(OpContent(std::move(op)), counter, tree);
}

inline FractionalIndex position(std::vector<std::uint8_t> bytes) { return FractionalIndex::from_vec(std::move(bytes)); }

// Counters inside ops are taken as given, not derived from the change's counter, so the caller has
// to number them consistently.
inline Change change(PeerID peer, Counter counter, Lamport lamport, std::int64_t timestamp, Frontiers deps,
                     std::vector<Op> ops, std::optional<std::string> message = std::nullopt) {
  Change c;
  c.id = ID(peer, counter);
  c.lamport = lamport;
  c.timestamp = timestamp;
  c.deps = std::move(deps);
  if (message) c.commit_msg = std::make_shared<const std::string>(*message);
  for (Op& op : ops) c.push_op(std::move(op));
  return c;
}

inline std::string describe_frontiers(const Frontiers& f) {
  std::vector<ID> ids = f.to_vec();
  // Sorting makes the text independent of the order in which the frontiers hold their IDs.
  std::sort(ids.begin(), ids.end());
  std::string out = "[";
  for (const ID& id : ids) out += fmt::format("{}@{} ", id.counter, id.peer);
  return out + "]";
}

inline std::string describe_op(const SharedArena& arena, const Op& op) {
  // Stays "?" when the arena does not know the container index, so a wrong arena shows up in the
  // text instead of failing.
  std::string cid = "?";
  if (auto id = arena.idx_to_id(op.container)) cid = fmt::format("{:?}", *id);
  std::string content;
  if (const ListOpContent* list = op.content.as_list()) {
    if (const auto* t = list->get_if<ListOpContent::InsertText>()) {
      content = fmt::format("InsertText({:?} len {} pos {})", std::string(t->slice.as_str()), t->unicode_len, t->pos);
    } else if (const auto* ins = list->get_if<ListOpContent::Insert>()) {
      content = fmt::format("Insert(pos {}", ins->pos);
      for (const QuibValue& v : arena.get_values(ins->slice)) content += fmt::format(" {:?}", v);
      content += ")";
    } else {
      // List ops other than the two inserts, such as deletes, use their own formatter, with no
      // arena lookup.
      content = fmt::format("{:?}", *list);
    }
  } else if (const MapSet* m = op.content.as_map()) {
    content = m->value ? fmt::format("Map({} = {:?})", m->key.as_str(), *m->value)
                       : fmt::format("Map({} deleted)", m->key.as_str());
  } else if (const TreeOp* t = op.content.as_tree()) {
    // Whatever is neither a create nor a move is printed as a delete.
    std::string kind = t->get_if<TreeOp::Create>() ? "create" : t->get_if<TreeOp::Move>() ? "move" : "delete";
    std::string parent = t->parent() ? fmt::format("{:?}", *t->parent()) : "root";
    std::string pos = t->position() ? t->position()->to_hex() : "-";
    content = fmt::format("Tree({} {:?} under {} at {})", kind, t->target(), parent, pos);
  } else if (const UnknownOpContent* u = op.content.as_unknown()) {
    // Only the property and the value's kind are printed, so two unknown ops that differ just in
    // payload give the same text.
    content = fmt::format("Unknown(prop {} kind {})", u->prop, static_cast<int>(u->value->kind()));
  }
  return fmt::format("{} {} {}", op.counter, cid, content);
}

inline std::string describe(const SharedArena& arena, const Change& c) {
  std::string out = fmt::format("{}@{} L{} t{} msg={} deps={}\n", c.id.counter, c.id.peer, c.lamport, c.timestamp,
                                c.commit_msg ? *c.commit_msg : std::string("<none>"), describe_frontiers(c.deps));
  for (const Op& op : c.ops) out += "  " + describe_op(arena, op) + "\n";
  return out;
}

// Changes are joined in vector order, so the same changes in another order compare as different.
inline std::string describe(const SharedArena& arena, const std::vector<Change>& cs) {
  std::string out;
  for (const Change& c : cs) out += describe(arena, c);
  return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) out += fmt::format("{:02X} ", b);
  // Drops the trailing space, so bytes 0A and FF give "0A FF"; the check is needed because
  // pop_back on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace quib::testing
