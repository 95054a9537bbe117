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
// Map, List, MovableList, Tree, Unknown. Maps and texts have their whole
// behaviour (the text handler is in engine/handler/text_handler.h); the
// edits of the other kinds fail with NotImplemented for now, and their
// attach copies only an empty value.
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
#include "engine/handler/attached_handler.h"
#include "engine/handler/text_handler.h"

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

// ---- The kinds other than map: structure only for now. ----

struct DetachedListState {
  std::optional<AttachedHandler> attached;
  std::vector<ValueOrHandlerEntry> value;
};
struct DetachedTreeState {
  std::optional<AttachedHandler> attached;
};

class ListHandler {
 public:
  static ListHandler new_detached();
  explicit ListHandler(AttachedHandler a) : attached_(std::move(a)) {}
  bool is_attached() const { return attached_.has_value(); }
  const std::optional<AttachedHandler>& attached() const { return attached_; }
  QuibValue to_value() const;
  QuibResult<void> insert(std::size_t pos, QuibValue value);

 private:
  ListHandler() = default;
  friend class Handler;
  std::optional<AttachedHandler> attached_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<DetachedListState> detached_;
};

class MovableListHandler {
 public:
  static MovableListHandler new_detached();
  explicit MovableListHandler(AttachedHandler a) : attached_(std::move(a)) {}
  bool is_attached() const { return attached_.has_value(); }
  const std::optional<AttachedHandler>& attached() const { return attached_; }
  QuibValue to_value() const;
  QuibResult<void> insert(std::size_t pos, QuibValue value);

 private:
  MovableListHandler() = default;
  friend class Handler;
  std::optional<AttachedHandler> attached_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<DetachedListState> detached_;
};

class TreeHandler {
 public:
  static TreeHandler new_detached();
  explicit TreeHandler(AttachedHandler a) : attached_(std::move(a)) {}
  bool is_attached() const { return attached_.has_value(); }
  const std::optional<AttachedHandler>& attached() const { return attached_; }

 private:
  TreeHandler() = default;
  friend class Handler;
  std::optional<AttachedHandler> attached_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<DetachedTreeState> detached_;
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

  // Diagnostic: "MapHandler {id}" or "MapHandler Detached".
  std::string debug_string() const;

  bool same_detached(const MapHandler& o) const { return detached_ && detached_ == o.detached_; }

 private:
  MapHandler() = default;
  friend class Handler;
  // Runs `edit(txn)` with the document's open transaction.
  QuibResult<void> edit_in_txn(const std::function<QuibResult<void>(Transaction&)>& edit) const;
  // Whether `target`'s detached state is this map or lies below it.
  bool detached_contains(const DetachedMapState* target) const;

  std::optional<AttachedHandler> attached_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<DetachedMapState> detached_;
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
  // `txn`, and gives the attached handler of the same kind.
  QuibResult<Handler> attach(Transaction& txn, const AttachedHandler& parent, const ContainerID& id) const;

  // "Map(MapHandler ...)" and the like.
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
