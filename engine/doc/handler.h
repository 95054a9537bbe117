// Container handlers: the typed views through which code reads and edits one
// container of a document.
//
// A handler is attached (it names a container of a document and keeps that
// document alive) or detached (it owns an in-memory value of its own, shared
// by its copies, and belongs to no document). A detached handler is the
// not-yet-placed child given to insert_container; attaching it copies its
// content into the new container through the open transaction and leaves the
// detached handle as it was. An UnknownHandler is always attached.
//
// `Handler` holds a handler of any kind, in the order of ContainerType: Text,
// Map, List, MovableList, Tree, Unknown. The text handler is in
// engine/doc/handler/text_handler.h.
//
// Inserting a container that already lives in a document copies it: its
// content (children in turn) is read before the op that creates the copy
// is recorded, so a container inserted into itself or one of its own
// descendants copies what it held before the insert.
//
// Locking: reads take the document's state lock (kind 3); attached edits
// take the transaction slot (kind 1) for the whole edit, and the transaction
// takes the op log and the state inside. So no handler call may be made
// while the caller holds a document lock. A detached state's mutex is a plain
// one, held for one lookup or change, or across a whole attach.
#pragma once

#include <cstdint>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/common/container_id.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/value.h"
#include "engine/doc/handler/attached_handler.h"
#include "engine/doc/handler/text_handler.h"
#include "engine/common/fractional_index.h"
#include "engine/common/id.h"
#include "engine/common/tree_parent.h"
#include "engine/state/tree_state.h"

namespace quib {

struct DocInner;
class Transaction;
class Handler;
class MapHandler;

// A map entry as handlers see it: a plain value or a child container.
class ValueOrHandlerEntry {
 public:
  ValueOrHandlerEntry(QuibValue v);
  ValueOrHandlerEntry(Handler h);
  ValueOrHandlerEntry(const ValueOrHandlerEntry&);
  ValueOrHandlerEntry(ValueOrHandlerEntry&&) noexcept;
  ValueOrHandlerEntry& operator=(const ValueOrHandlerEntry&);
  ValueOrHandlerEntry& operator=(ValueOrHandlerEntry&&) noexcept;
  ~ValueOrHandlerEntry();

  const QuibValue* as_value() const;
  const Handler* as_handler() const;
  // The entry as a value: a child becomes QuibValue::Container of its id.
  QuibValue to_value() const;

 private:
  std::unique_ptr<QuibValue> value_;
  std::unique_ptr<Handler> handler_;
};

// ---- Lists and movable lists. ----

// The content of a detached list or movable list, in list order.
struct DetachedListState {
  std::optional<AttachedHandler> attached;
  std::vector<ValueOrHandlerEntry> value;
};

// A list: values in order, each position given as is to its op.
//
// Positions count elements from 0; a position or range end past the length
// fails with OutOfBound. The _with_txn forms record into the caller's
// transaction and fail with MisuseDetachedContainer ("inner_state") on a
// detached handler; the plain forms find the document's open transaction
// (opening it under auto-commit) or, on a detached handler, edit its own
// content.
class ListHandler {
 public:
  static ListHandler new_detached();
  explicit ListHandler(AttachedHandler a) : attached_(std::move(a)) {}
  bool is_attached() const { return attached_.has_value(); }
  const std::optional<AttachedHandler>& attached() const { return attached_; }
  // The container's id; the placeholder id for a detached list.
  ContainerID id() const;

  std::uint64_t len() const;
  bool is_empty() const { return len() == 0; }
  // The element at `pos`, a child as QuibValue::Container; none past the end.
  std::optional<QuibValue> get(std::uint64_t pos) const;
  std::optional<ValueOrHandlerEntry> get_value_or_handler(std::uint64_t pos) const;
  QuibValue to_value() const;

  // Errors: OutOfBound; ArgErr for a container value; the transaction's.
  QuibResult<void> insert(std::uint64_t pos, QuibValue value);
  // A new child at `pos`, filled with `child`'s content; its attached
  // handler (on a detached list, `child` itself, stored).
  // Errors: OutOfBound; ArgErr when a detached child holds this list.
  QuibResult<Handler> insert_container(std::uint64_t pos, Handler child);
  // Removes [pos, pos + len). Errors: OutOfBound {pos + len, length}.
  QuibResult<void> delete_range(std::uint64_t pos, std::uint64_t len);

  QuibResult<void> insert_with_txn(Transaction& txn, std::uint64_t pos, QuibValue value) const;
  QuibResult<Handler> insert_container_with_txn(Transaction& txn, std::uint64_t pos, Handler child) const;
  QuibResult<void> delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len) const;

  // Copies this list's content into the new container `id` inside `txn`.
  QuibResult<ListHandler> attach(Transaction& txn, const AttachedHandler& parent, const ContainerID& id) const;
  // A detached list holding this list's content as it is now, children
  // copied in turn.
  QuibResult<ListHandler> detached_copy() const;

  // "ListHandler {id}" (the cid: form) or "ListHandler Detached".
  std::string debug_string() const;

 private:
  ListHandler() = default;
  friend class Handler;
  std::optional<AttachedHandler> attached_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<DetachedListState> detached_;
};

// A movable list: like a list, and its elements can be moved and replaced
// in place. Its state keeps the slots that moved elements left behind, so an
// op names a slot position (counting empty slots) while callers and events
// use element positions. The _with_txn forms fail with
// MisuseDetachedContainer ("with_state") on a detached handler.
class MovableListHandler {
 public:
  static MovableListHandler new_detached();
  explicit MovableListHandler(AttachedHandler a) : attached_(std::move(a)) {}
  bool is_attached() const { return attached_.has_value(); }
  const std::optional<AttachedHandler>& attached() const { return attached_; }
  ContainerID id() const;

  // Elements (occupied slots).
  std::uint64_t len() const;
  bool is_empty() const { return len() == 0; }
  std::optional<QuibValue> get(std::uint64_t pos) const;
  std::optional<ValueOrHandlerEntry> get_value_or_handler(std::uint64_t pos) const;
  QuibValue to_value() const;

  QuibResult<void> insert(std::uint64_t pos, QuibValue value);
  QuibResult<Handler> insert_container(std::uint64_t pos, Handler child);
  QuibResult<void> delete_range(std::uint64_t pos, std::uint64_t len);
  // Moves the element at `from` so that it ends at `to` (both < len).
  QuibResult<void> mov(std::uint64_t from, std::uint64_t to);
  // Replaces the value at `pos` (< len); an equal value records nothing.
  QuibResult<void> set(std::uint64_t pos, QuibValue value);

  QuibResult<void> insert_with_txn(Transaction& txn, std::uint64_t pos, QuibValue value) const;
  QuibResult<Handler> insert_container_with_txn(Transaction& txn, std::uint64_t pos, Handler child) const;
  QuibResult<void> delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len) const;
  QuibResult<void> move_with_txn(Transaction& txn, std::uint64_t from, std::uint64_t to) const;
  QuibResult<void> set_with_txn(Transaction& txn, std::uint64_t pos, QuibValue value) const;

  QuibResult<MovableListHandler> attach(Transaction& txn, const AttachedHandler& parent,
                                        const ContainerID& id) const;
  QuibResult<MovableListHandler> detached_copy() const;

  // "MovableListHandler {id}"; a detached list shows the placeholder id.
  std::string debug_string() const;

 private:
  MovableListHandler() = default;
  friend class Handler;
  // The slot position of an insert at element position `pos` (<= len).
  std::uint64_t slot_for_insert(std::uint64_t pos) const;

  std::optional<AttachedHandler> attached_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<DetachedListState> detached_;
};

// A container of a kind this engine does not know; always attached.
class UnknownHandler {
 public:
  explicit UnknownHandler(AttachedHandler a) : attached_(std::move(a)) {}
  const AttachedHandler& attached() const { return attached_; }

 private:
  AttachedHandler attached_;
};

// ---- Map. ----

struct DetachedMapState {
  std::optional<AttachedHandler> attached;
  std::unordered_map<std::string, ValueOrHandlerEntry> entries;
};

class ValueOrChild;

class MapHandler {
 public:
  // A detached handler with an empty map. Copies share its entries.
  static MapHandler new_detached();
  explicit MapHandler(AttachedHandler a) : attached_(std::move(a)) {}

  // Another handle of the same map (copying does the same).
  MapHandler clone() const { return *this; }

  bool is_attached() const { return attached_.has_value(); }
  const std::optional<AttachedHandler>& attached() const { return attached_; }
  // The container's id; for a detached map the placeholder id (peer
  // u64::MAX, counter 0).
  ContainerID id() const;

  // Sets `key` in the open transaction of an attached map (opening it under
  // auto-commit when none is open); a key that already holds an equal value
  // records nothing. A detached map just stores the value.
  // Errors: ArgErr for a container value; AutoCommitNotStarted when no
  // transaction can be opened; the transaction's errors.
  QuibResult<void> insert(std::string_view key, QuibValue value);
  QuibResult<void> insert(std::string_view key, bool value) { return insert(key, QuibValue::from_bool(value)); }
  QuibResult<void> insert(std::string_view key, double value) { return insert(key, QuibValue::from_double(value)); }
  QuibResult<void> insert(std::string_view key, std::string value) {
    return insert(key, QuibValue::from_string(std::move(value)));
  }
  QuibResult<void> insert(std::string_view key, std::string_view value) {
    return insert(key, QuibValue::from_string(std::string(value)));
  }
  QuibResult<void> insert(std::string_view key, const char* value) { return insert(key, std::string_view(value)); }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  QuibResult<void> insert(std::string_view key, I value) {
    return insert(key, QuibValue::from_i64(static_cast<std::int64_t>(value)));
  }
  QuibResult<void> insert_with_txn(Transaction& txn, std::string_view key, QuibValue value) const;

  // Records the removal of `key` (also when absent) in the open
  // transaction; a detached map just drops the entry.
  QuibResult<void> delete_key(std::string_view key);
  QuibResult<void> delete_with_txn(Transaction& txn, std::string_view key) const;

  // Stores a new child container under `key` and gives its attached handler
  // (the child's content copied into it); on a detached map the child itself
  // is stored. Errors: as insert, and ArgErr when a detached child would end
  // up inside itself.
  QuibResult<MapHandler> insert_container(std::string_view key, MapHandler child);
  // The same for a child of any kind.
  QuibResult<Handler> insert_container(std::string_view key, Handler child);
  QuibResult<Handler> insert_container_with_txn(Transaction& txn, std::string_view key, Handler child) const;
  // The child map under `key`, made from `child` when the key holds none (or
  // null). Errors: ArgErr "Expected value type Map but found ..." when the
  // key holds another kind or a plain value.
  QuibResult<MapHandler> get_or_create_container(std::string_view key, MapHandler child);

  // Reads. A child reads as QuibValue::Container of its id.
  std::optional<QuibValue> get_value(std::string_view key) const;
  std::optional<ValueOrHandlerEntry> get_value_or_handler(std::string_view key) const;
  std::optional<ValueOrChild> get(std::string_view key) const;
  // Live keys in ascending byte order.
  std::vector<std::string> keys() const;
  // Calls f(key, entry) for each live key in ascending byte order.
  void for_each(const std::function<void(std::string_view, const ValueOrHandlerEntry&)>& f) const;
  std::size_t len() const;
  bool is_empty() const { return len() == 0; }
  // The entries as a Map value (children as container ids).
  QuibValue to_value() const;
  // The map with every child container replaced by its own value.
  QuibResult<QuibValue> get_deep_value() const;

  // Copies this map's content into the container `id` inside `txn`.
  QuibResult<MapHandler> attach(Transaction& txn, const AttachedHandler& parent, const ContainerID& id) const;
  // A detached map holding this map's entries as they are now, children
  // copied in turn.
  QuibResult<MapHandler> detached_copy() const;

  // Diagnostic: "MapHandler {id}" or "MapHandler Detached".
  std::string debug_string() const;

  bool same_detached(const MapHandler& o) const { return detached_ && detached_ == o.detached_; }

 private:
  MapHandler() = default;
  friend class Handler;
  // Runs `edit(txn)` with the document's open transaction.
  QuibResult<void> edit_in_txn(const std::function<QuibResult<void>(Transaction&)>& edit) const;

  std::optional<AttachedHandler> attached_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<DetachedMapState> detached_;
};

// ---- Trees. ----

// One node of a detached tree: its parent (none: under the root; the
// deleted-root id: deleted) and its meta map.
struct DetachedTreeNode {
  std::optional<TreeID> parent;
  MapHandler meta;
};

// A detached tree: its nodes and each parent's ordered children (the
// root's under none, the deleted nodes' under the deleted-root id).
struct DetachedTreeState {
  std::optional<AttachedHandler> attached;
  std::unordered_map<TreeID, DetachedTreeNode> nodes;
  std::unordered_map<std::optional<TreeID>, std::vector<TreeID>> children;
  Counter next_counter = 0;  // the counter of the next detached node id
};

// A tree of nodes, each under the root or another node, ordered among its
// siblings by a fractional index that the tree state generates.
//
// An index counts a parent's live children from 0. The _with_txn forms fail
// with MisuseDetachedContainer ("inner_state") on a detached handler; the
// plain forms find the open transaction or edit the detached tree. A node
// of a detached tree gets an id of the placeholder peer (u64::MAX); attaching
// the tree gives every node the id of the op that creates it.
class TreeHandler {
 public:
  static TreeHandler new_detached();
  explicit TreeHandler(AttachedHandler a) : attached_(std::move(a)) {}
  bool is_attached() const { return attached_.has_value(); }
  const std::optional<AttachedHandler>& attached() const { return attached_; }
  ContainerID id() const;

  // Creates a node at `index` among `parent`'s children (Root or Node).
  // Errors: TreeError TreeNodeDeletedOrNotExist (parent), IndexOutOfBound;
  // the transaction's.
  QuibResult<TreeID> create(const TreeParent& parent, std::uint64_t index);
  // Moves `target` under `parent` so that it ends at `index` among its
  // children. Errors: as create, TreeNodeDeletedOrNotExist (target),
  // CyclicMoveError.
  QuibResult<void> mov(const TreeID& target, const TreeParent& parent, std::uint64_t index);
  // Moves `target` and its subtree to the deleted area.
  // Errors: TreeNodeDeletedOrNotExist.
  QuibResult<void> delete_node(const TreeID& target);

  // The id of the node is the id of the transaction's next op. Fractional
  // indexes that are not enabled follow `choice`. When no key fits between
  // the neighbours, the node and the siblings after it get new keys: one
  // Create and one Move per such sibling, each at its own index.
  QuibResult<TreeID> create_with_txn(Transaction& txn, const TreeParent& parent, std::uint64_t index,
                                     WhenOff choice = WhenOff::Plain) const;
  QuibResult<TreeID> create_with_position(Transaction& txn, const TreeID& target, const TreeParent& parent,
                                          std::uint64_t index, FractionalIndex position) const;
  // Requires: the tree knows `target`.
  QuibResult<void> move_with_position(Transaction& txn, const TreeID& target, const TreeParent& parent,
                                      std::uint64_t index, FractionalIndex position, std::uint64_t old_index) const;
  QuibResult<void> move_with_txn(Transaction& txn, const TreeID& target, const TreeParent& parent,
                                 std::uint64_t index) const;
  QuibResult<void> delete_with_txn(Transaction& txn, const TreeID& target) const;

  // The node's parent (Root, Node, Deleted); none for a node the tree does
  // not know.
  std::optional<TreeParent> get_node_parent(const TreeID& target) const;
  // Whether the tree has no entry for the node (a deleted node has one).
  bool is_node_absent(const TreeID& target) const;
  // The node's meta map. Errors: TreeError TreeNodeNotExist.
  QuibResult<MapHandler> get_meta(const TreeID& target) const;
  // `parent`'s children in order; none when nothing was ever placed there.
  std::optional<std::vector<TreeID>> children(const TreeParent& parent) const;
  QuibValue to_value() const;

  // Creates the nodes of this tree in the new container `id` breadth first,
  // each with a copy of its meta map, inside `txn`.
  QuibResult<TreeHandler> attach(Transaction& txn, const AttachedHandler& parent, const ContainerID& id) const;
  // A detached tree holding this tree's live nodes and meta maps as they
  // are now (node ids kept).
  QuibResult<TreeHandler> detached_copy() const;

  // "TreeHandler {id}" (the cid: form) or "TreeHandler Detached".
  std::string debug_string() const;

 private:
  TreeHandler() = default;
  friend class Handler;
  std::optional<AttachedHandler> attached_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<DetachedTreeState> detached_;
};

class Handler {
 public:
  using Variant = std::variant<TextHandler, MapHandler, ListHandler, MovableListHandler, TreeHandler, UnknownHandler>;

  template <class H>
    requires std::is_constructible_v<Variant, H>
  Handler(H h) : v_(std::move(h)) {}

  // The attached handler of `id`'s kind, registering the id in the
  // document's arena.
  static Handler new_attached(const ContainerID& id, std::shared_ptr<DocInner> doc);

  ContainerType kind() const;
  // Attached: its own id; detached: the placeholder id of its kind.
  ContainerID id() const;
  bool is_attached() const;
  const AttachedHandler* attached() const;
  const Variant& variant() const { return v_; }
  template <class H>
  const H* get_if() const { return std::get_if<H>(&v_); }
  std::optional<MapHandler> into_map() const;
  QuibValue to_value() const;

  // Copies this handler's content into the new container `id` inside
  // `txn`, and gives the attached handler of the same kind. The new
  // container lives in the parent's document.
  QuibResult<Handler> attach(Transaction& txn, const AttachedHandler& parent, const ContainerID& id) const;
  // What an insert of this handler as a child copies: an attached handler's
  // content read now into detached handlers (children in turn); a detached
  // or unknown handler itself.
  QuibResult<Handler> detached_copy() const;
  // Whether this handler is detached and `state` is its detached record or
  // the record of a detached container below it.
  bool detached_holds(const void* state) const;
  // The record of a detached handler; null when attached.
  const void* detached_state() const;

  // The variant's name around the handler's own text, e.g.
  // "Map(MapHandler cid:root-tasks:Map)"; "Unknown(UnknownHandler)".
  std::string debug_string() const;

 private:
  Variant v_;
};

// What MapHandler::get gives: a child of some kind, or a plain value.
class ValueOrChild {
 public:
  using Variant =
      std::variant<ListHandler, MapHandler, TextHandler, TreeHandler, MovableListHandler, UnknownHandler, QuibValue>;
  template <class V>
    requires std::is_constructible_v<Variant, V>
  ValueOrChild(V v) : v_(std::move(v)) {}

  const QuibValue* as_value() const { return std::get_if<QuibValue>(&v_); }
  const MapHandler* as_map() const { return std::get_if<MapHandler>(&v_); }
  const ListHandler* as_list() const { return std::get_if<ListHandler>(&v_); }
  const TextHandler* as_text() const { return std::get_if<TextHandler>(&v_); }
  const TreeHandler* as_tree() const { return std::get_if<TreeHandler>(&v_); }
  const MovableListHandler* as_movable_list() const { return std::get_if<MovableListHandler>(&v_); }
  const UnknownHandler* as_unknown() const { return std::get_if<UnknownHandler>(&v_); }
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// The placeholder id of a detached handler of `kind`.
ContainerID detached_placeholder_id(ContainerType kind);

}  // namespace quib
