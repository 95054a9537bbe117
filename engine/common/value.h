// QuibValue: the engine's value.
//
// What a map entry or a list element holds, what a container's state reads
// back as and what the application reads out of a task document. Variants in
// declaration order: Null, Bool, Double, I64, Binary, String, List, Map,
// Container. Binary, String, List and Map payloads are shared and
// reference-counted: copying a value copies the reference, never the bytes,
// elements or entries. A payload is immutable while shared; make_mut() gives
// a private copy to change.
//
// Not thread-safe to mutate; shared payloads may be read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/common/container_id.h"
#include "engine/common/debug.h"
#include "engine/common/error.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"

namespace quib {

class QuibValue;

// Hash for the string keys of map values.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using QuibValueMap = std::unordered_map<std::string, QuibValue, StringHash, std::equal_to<>>;
using QuibValueList = std::vector<QuibValue>;

// A shared, immutable payload of type T. Never null.
template <class T>
class SharedPayload {
 public:
  SharedPayload() : p_(std::make_shared<T>()) {}
  explicit SharedPayload(T value) : p_(std::make_shared<T>(std::move(value))) {}

  const T& get() const { return *p_; }
  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  // Whether both refer to one payload.
  bool same_payload(const SharedPayload& o) const { return p_ == o.p_; }
  long use_count() const { return p_.use_count(); }
  // The payload, copied first when it is shared.
  T& make_mut() {
    if (p_.use_count() != 1) p_ = std::make_shared<T>(*p_);
    return *p_;
  }

 private:
  std::shared_ptr<T> p_;
};

struct QuibBinaryValue : SharedPayload<std::vector<std::uint8_t>> {
  using SharedPayload::SharedPayload;
};
struct QuibStringValue : SharedPayload<std::string> {
  using SharedPayload::SharedPayload;
  std::string_view view() const { return get(); }
};
struct QuibListValue : SharedPayload<QuibValueList> {
  using SharedPayload::SharedPayload;
};
struct QuibMapValue : SharedPayload<QuibValueMap> {
  using SharedPayload::SharedPayload;
};

class QuibValue {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kDouble, kI64, kBinary, kString, kList, kMap, kContainer };

  // Null.
  QuibValue() = default;
  static QuibValue null() { return QuibValue(); }
  static QuibValue from_bool(bool v) { return QuibValue(Variant(std::in_place_index<1>, v)); }
  static QuibValue from_double(double v) { return QuibValue(Variant(std::in_place_index<2>, v)); }
  static QuibValue from_i64(std::int64_t v) { return QuibValue(Variant(std::in_place_index<3>, v)); }
  static QuibValue from_binary(std::vector<std::uint8_t> bytes) {
    return QuibValue(Variant(std::in_place_index<4>, QuibBinaryValue(std::move(bytes))));
  }
  static QuibValue from_binary(QuibBinaryValue v) { return QuibValue(Variant(std::in_place_index<4>, std::move(v))); }
  // Takes over an owned string's buffer; copies a view.
  static QuibValue from_string(std::string text) {
    return QuibValue(Variant(std::in_place_index<5>, QuibStringValue(std::move(text))));
  }
  static QuibValue from_string(QuibStringValue v) { return QuibValue(Variant(std::in_place_index<5>, std::move(v))); }
  static QuibValue from_list(QuibValueList items) {
    return QuibValue(Variant(std::in_place_index<6>, QuibListValue(std::move(items))));
  }
  static QuibValue from_list(QuibListValue v) { return QuibValue(Variant(std::in_place_index<6>, std::move(v))); }
  // Moves every entry of `map` into a new shared map; `map`'s table is
  // released.
  static QuibValue from_map(QuibValueMap map);
  static QuibValue from_map(QuibMapValue v) { return QuibValue(Variant(std::in_place_index<7>, std::move(v))); }
  static QuibValue from_container(ContainerID id) {
    return QuibValue(Variant(std::in_place_index<8>, std::move(id)));
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_container() const { return kind() == Kind::kContainer; }

  // The payload when the value is of that variant, else nullptr.
  const bool* as_bool() const { return std::get_if<1>(&v_); }
  const double* as_double() const { return std::get_if<2>(&v_); }
  const std::int64_t* as_i64() const { return std::get_if<3>(&v_); }
  const QuibBinaryValue* as_binary() const { return std::get_if<4>(&v_); }
  const QuibStringValue* as_string() const { return std::get_if<5>(&v_); }
  const QuibListValue* as_list() const { return std::get_if<6>(&v_); }
  const QuibMapValue* as_map() const { return std::get_if<7>(&v_); }
  const ContainerID* as_container() const { return std::get_if<8>(&v_); }
  QuibListValue* as_list_mut() { return std::get_if<6>(&v_); }
  QuibMapValue* as_map_mut() { return std::get_if<7>(&v_); }

  using Variant = std::variant<std::monostate, bool, double, std::int64_t, QuibBinaryValue, QuibStringValue,
                               QuibListValue, QuibMapValue, ContainerID>;
  const Variant& variant() const { return v_; }

  // Equality: different variants never; doubles by IEEE (NaN equals
  // nothing, 0.0 equals -0.0); binaries and strings by bytes, lists by
  // elements, maps by keys and values, each with a shortcut for one shared
  // payload (so a list holding NaN equals itself when shared).
  friend bool operator==(const QuibValue& a, const QuibValue& b);

 private:
  explicit QuibValue(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// A List value taking the vector over.
inline QuibValue list_value_from_slice(QuibValueList items) { return QuibValue::from_list(std::move(items)); }

// The JSON form for the application: null; true/false; numbers (null for
// non-finite doubles); Binary as an array of byte numbers; strings; arrays;
// objects with keys in ascending byte order; a container as the string
// "zarn:" + its cid: text. Cannot fail.
nlohmann::json quib_value_to_json(const QuibValue& value);

void debug_fmt(DebugOut& out, const QuibValue& v);
void debug_fmt(DebugOut& out, const QuibBinaryValue& v);
void debug_fmt(DebugOut& out, const QuibStringValue& v);
void debug_fmt(DebugOut& out, const QuibListValue& v);
void debug_fmt(DebugOut& out, const QuibMapValue& v);

// The change-block decoder's tables as the decoders of a block's contents
// see them. The record borrows both lists for the decoding of one block.
// Tree moves have no decoder here: a stored tree move met in a block must be
// reported as DecodeDataCorruptionError by the caller.
struct ValueDecodeContext {
  std::span<const InternalString> keys;
  std::span<const PeerID> peers;
};

// Rebuilds one stored container id of a change block: with `is_root` a root
// id named keys[n], otherwise the normal id (peers[peer_idx], n). The kind
// follows the type codes (any code of 5 or more gives Unknown with it). A
// position outside its list (a negative n included) fails with
// DecodeDataCorruptionError.
QuibResult<ContainerID> container_id_from_parts(const ValueDecodeContext& ctx, std::uint64_t peer_idx,
                                                std::int32_t n, std::uint8_t type_code, bool is_root);

}  // namespace quib

QUIB_FMT_DEBUG(quib::QuibValue);
