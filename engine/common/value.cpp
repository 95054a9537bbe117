/*
 * Compares values deeply, turns them into JSON or diagnostic text, builds the default value of
 * each container type and resolves container ids from decoded table indexes. The comparison and
 * both conversions switch on the value's kind and recurse into lists and maps, so stack use grows
 * with nesting depth. A new kind needs a case in each of those switches; without one, equality
 * falls through to false and JSON to null.
 */
#include "engine/common/value.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace quib {

QuibValue QuibValue::from_map(QuibValueMap map) {
  // Rebuilt in a table sized for its content; the nodes move over as they
  // are, keys and values are not copied.
  QuibValueMap fresh;
  // Reserved before the nodes move, so the inserts do not rehash along the way.
  fresh.reserve(map.size());
  while (!map.empty()) fresh.insert(map.extract(map.begin()));
  // The alternative is picked by position, so this index must follow any reordering of Variant.
  return QuibValue(Variant(std::in_place_index<7>, QuibMapValue(std::move(fresh))));
}

bool operator==(const QuibValue& a, const QuibValue& b) {
  // Kinds are never converted for comparison: the integer 1 and the double 1.0 are unequal.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case QuibValue::Kind::kNull: return true;
    case QuibValue::Kind::kBool: return *a.as_bool() == *b.as_bool();
    // Floating-point rules apply: NaN differs from itself, and 0.0 equals -0.0.
    case QuibValue::Kind::kDouble: return *a.as_double() == *b.as_double();
    case QuibValue::Kind::kI64: return *a.as_i64() == *b.as_i64();
    case QuibValue::Kind::kBinary: {
      const auto &x = *a.as_binary(), &y = *b.as_binary();
      return x.same_payload(y) || x.get() == y.get();
    }
    case QuibValue::Kind::kString: {
      const auto &x = *a.as_string(), &y = *b.as_string();
      return x.same_payload(y) || x.get() == y.get();
    }
    case QuibValue::Kind::kList: {
      const auto &x = *a.as_list(), &y = *b.as_list();
      // A shared payload settles the answer without visiting elements. A list holding a NaN
      // therefore equals a value sharing its payload, but not a separately built list with the
      // same content.
      if (x.same_payload(y)) return true;
      if (x->size() != y->size()) return false;
      for (std::size_t i = 0; i < x->size(); ++i) {
        if (!((*x)[i] == (*y)[i])) return false;
      }
      return true;
    }
    case QuibValue::Kind::kMap: {
      const auto &x = *a.as_map(), &y = *b.as_map();
      if (x.same_payload(y)) return true;
      if (x->size() != y->size()) return false;
      for (const auto& [k, v] : x.get()) {
        // Sizes already match and keys are unique, so finding each key of x in y with an equal
        // value is enough; y cannot hold an extra one.
        auto it = y->find(k);
        if (it == y->end() || !(v == it->second)) return false;
      }
      return true;
    }
    case QuibValue::Kind::kContainer: return *a.as_container() == *b.as_container();
  }
  return false;
}

QuibValue ContainerType::default_value() const {
  switch (kind()) {
    case Kind::kText: return QuibValue::from_string(std::string());
    case Kind::kMap: return QuibValue::from_map(QuibValueMap());
    case Kind::kList:
    case Kind::kMovableList:
    // A tree's default is an empty list, as for the two list types.
    case Kind::kTree: return QuibValue::from_list(QuibValueList());
    case Kind::kUnknown: return QuibValue::null();
  }
  return QuibValue::null();
}

// The conversion loses kinds: bytes become an array of numbers and a container id becomes a
// string, so the JSON alone cannot tell them from a list or a text value.
nlohmann::json quib_value_to_json(const QuibValue& value) {
  switch (value.kind()) {
    case QuibValue::Kind::kNull: return nullptr;
    case QuibValue::Kind::kBool: return *value.as_bool();
    case QuibValue::Kind::kDouble: {
      double d = *value.as_double();
      // JSON has no NaN or infinity. Returning null here makes the node itself null, instead of a
      // number node that only prints as null.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case QuibValue::Kind::kI64: return *value.as_i64();
    case QuibValue::Kind::kBinary: {
      // Created as an array explicitly: a default json is null, and empty binary would then come
      // out as null instead of [].
      auto arr = nlohmann::json::array();
      for (std::uint8_t b : value.as_binary()->get()) arr.push_back(b);
      return arr;
    }
    case QuibValue::Kind::kString: return value.as_string()->get();
    case QuibValue::Kind::kList: {
      auto arr = nlohmann::json::array();
      for (const auto& v : value.as_list()->get()) arr.push_back(quib_value_to_json(v));
      return arr;
    }
    case QuibValue::Kind::kMap: {
      // nlohmann::json keeps object keys in a std::map, i.e. in ascending
      // byte order.
      auto obj = nlohmann::json::object();
      for (const auto& [k, v] : value.as_map()->get()) obj[k] = quib_value_to_json(v);
      return obj;
    }
    case QuibValue::Kind::kContainer: return "zarn:" + display_string(*value.as_container());
  }
  return nullptr;
}

// These wrapper forms nest inside the kind names written for QuibValue below, so a string value
// prints as String(QuibStringValue("hi")).
void debug_fmt(DebugOut& out, const QuibBinaryValue& v) {
  DebugTuple t(out, "QuibBinaryValue");
  t.field(v.get()).finish();
}
void debug_fmt(DebugOut& out, const QuibStringValue& v) { DebugTuple(out, "QuibStringValue").field(v.get()).finish(); }
void debug_fmt(DebugOut& out, const QuibListValue& v) { DebugTuple(out, "QuibListValue").field(v.get()).finish(); }
void debug_fmt(DebugOut& out, const QuibMapValue& v) { DebugTuple(out, "QuibMapValue").field(v.get()).finish(); }

void debug_fmt(DebugOut& out, const QuibValue& v) {
  switch (v.kind()) {
    case QuibValue::Kind::kNull: out.write("Null"); return;
    case QuibValue::Kind::kBool: DebugTuple(out, "Bool").field(*v.as_bool()).finish(); return;
    case QuibValue::Kind::kDouble: DebugTuple(out, "Double").field(*v.as_double()).finish(); return;
    case QuibValue::Kind::kI64: DebugTuple(out, "I64").field(*v.as_i64()).finish(); return;
    case QuibValue::Kind::kBinary: DebugTuple(out, "Binary").field(*v.as_binary()).finish(); return;
    case QuibValue::Kind::kString: DebugTuple(out, "String").field(*v.as_string()).finish(); return;
    case QuibValue::Kind::kList: DebugTuple(out, "List").field(*v.as_list()).finish(); return;
    case QuibValue::Kind::kMap: DebugTuple(out, "Map").field(*v.as_map()).finish(); return;
    case QuibValue::Kind::kContainer: DebugTuple(out, "Container").field(*v.as_container()).finish(); return;
  }
}

// `n` has two meanings: for a root it is an index into ctx.keys and peer_idx is ignored; otherwise
// it is the counter of the id whose peer is ctx.peers[peer_idx].
QuibResult<ContainerID> container_id_from_parts(const ValueDecodeContext& ctx, std::uint64_t peer_idx,
                                                std::int32_t n, std::uint8_t type_code, bool is_root) {
  const ContainerType type = ContainerType::from_u8(type_code);
  if (is_root) {
    // The sign is tested before the cast, which would turn a negative n into a huge index. With 3
    // keys, 0 to 2 pass and 3 is reported as corruption.
    if (n < 0 || static_cast<std::size_t>(n) >= ctx.keys.size()) {
      return std::unexpected(QuibError::DecodeDataCorruptionError{});
    }
    return ContainerID(ContainerID::Root{ctx.keys[static_cast<std::size_t>(n)], type});
  }
  // Compared at full 64-bit width before the narrowing below, so a large index cannot wrap into
  // range where size_t is smaller. An empty peer table rejects every index.
  if (peer_idx >= ctx.peers.size()) return std::unexpected(QuibError::DecodeDataCorruptionError{});
  return ContainerID::new_normal(ID(ctx.peers[static_cast<std::size_t>(peer_idx)], n), type);
}

}  // namespace quib
