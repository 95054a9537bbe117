#include "engine/state/container_wrapper.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/common/assert.h"
#include "engine/common/column_cursor.h"
#include "engine/common/leb128.h"
#include "engine/encoding/compact.h"
#include "engine/state/list_value_decode.h"
#include "engine/state/peer_table.h"

namespace quib {

namespace {

QuibError damaged_header() { return QuibError::DecodeError{"Decode container entry header failed"}; }

struct Header {
  ContainerType kind = ContainerType::Map;
  std::uint8_t kind_byte = 0;
  std::uint64_t depth = 0;
  std::optional<ContainerID> parent;
  std::size_t value_offset = 0;
};

// Reads an entry's header.
QuibResult<Header> read_header(std::span<const std::uint8_t> bytes) {
  ColumnCursor reader(bytes);
  Header h;
  auto kind = reader.read_u8();
  if (!kind) return std::unexpected(damaged_header());
  h.kind_byte = *kind;
  // A whole byte: any value but the known five is an unknown kind, kept in kind_byte to be written back.
  h.kind = ContainerType::from_u8(*kind);
  auto depth = reader.read_varint_u64();
  if (!depth) return std::unexpected(damaged_header());
  h.depth = *depth;
  auto flag = reader.read_u8();
  if (!flag || *flag > 1) return std::unexpected(damaged_header());
  if (*flag == 1) {
    auto parent = deserialize_container_id(reader);
    if (!parent) return std::unexpected(damaged_header());
    h.parent = std::move(*parent);
  }
  h.value_offset = reader.position();
  return h;
}

// The kind and value offset of an entry whose header read_header reads,
// the parent passed over; none where read_header fails.
// Opening a document checks every entry's header and reading a project
// visits thousands of maps, so this reads the bytes in place instead of
// through a cursor.
struct KindAndOffset {
  ContainerType kind;
  std::size_t value_offset;
};
class HeaderBytes {
 public:
  explicit HeaderBytes(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.size()) {}
  std::size_t position() const { return pos_; }
  bool u8(std::uint8_t& out) {
    if (pos_ >= end_) return false;
    out = p_[pos_++];
    return true;
  }
  // A varint of at most `max_bytes` bytes whose last byte is at most
  // `last_max`, as the cursor's varint reads check it.
  bool varint(int max_bytes, std::uint8_t last_max, std::uint64_t& out) {
    // Most header varints (kinds, depths, flags, name lengths) are one byte.
    if (pos_ < end_ && p_[pos_] < 0x80) [[likely]] {
      out = p_[pos_++];
      return true;
    }
    out = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= end_) return false;
      const std::uint8_t b = p_[pos_++];
      if (i == max_bytes - 1) {
        out |= static_cast<std::uint64_t>(b) << (7 * i);
        return b <= last_max;
      }
      out |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  // Passes over a varint that varint() would accept, without its value:
  // a parent's peer takes ten bytes and is never looked at.
  bool skip_varint(int max_bytes, std::uint8_t last_max) {
    const std::size_t limit = std::min(end_, pos_ + static_cast<std::size_t>(max_bytes));
    std::size_t at = pos_;
    if constexpr (std::endian::native == std::endian::little) {
      // Eight bytes are looked at in one word for the byte that ends the
      // varint; a peer's ten bytes leave two for the loop.
      if (limit - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_ + at, 8);
        const std::uint64_t ends = ~word & 0x8080808080808080ull;
        if (ends == 0) {
          at += 8;
        } else {
          at += static_cast<std::size_t>(std::countr_zero(ends)) / 8;
          if (at - pos_ == static_cast<std::size_t>(max_bytes - 1) && p_[at] > last_max) return false;
          pos_ = at + 1;
          return true;
        }
      }
    }
    for (; at < limit; ++at) {
      if (p_[at] < 0x80) {
        if (at - pos_ == static_cast<std::size_t>(max_bytes - 1) && p_[at] > last_max) return false;
        pos_ = at + 1;
        return true;
      }
    }
    return false;
  }
  bool u64(std::uint64_t& out) { return varint(10, 0x01, out); }
  bool u32(std::uint64_t& out) { return varint(5, 0x0F, out); }
  bool skip_u64() { return skip_varint(10, 0x01); }
  bool skip_u32() { return skip_varint(5, 0x0F); }
  std::span<const std::uint8_t> take(std::uint64_t n, bool& ok) {
    ok = n <= end_ - pos_;
    if (!ok) return {};
    std::span<const std::uint8_t> out(p_ + pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }

 private:
  const std::uint8_t* p_;
  std::size_t pos_ = 0;
  std::size_t end_;
};

std::optional<KindAndOffset> read_kind_and_offset(std::span<const std::uint8_t> bytes) {
  HeaderBytes in(bytes);
  std::uint8_t kind_byte = 0;
  if (!in.u8(kind_byte)) return std::nullopt;
  const ContainerType kind = ContainerType::from_u8(kind_byte);
  std::uint8_t flag = 0;
  if (!in.skip_u64() || !in.u8(flag) || flag > 1) return std::nullopt;
  if (flag == 1) {
    // The parent's id: a root's name or a normal id's peer and counter,
    // then its kind.
    std::uint64_t index = 0;
    if (!in.u32(index)) return std::nullopt;
    if (index == 0) {
      std::uint64_t len = 0;
      bool ok = false;
      if (!in.u64(len)) return std::nullopt;
      std::span<const std::uint8_t> name = in.take(len, ok);
      if (!ok || !is_valid_utf8(name)) return std::nullopt;
    } else if (index == 1) {
      if (!in.skip_u64() || !in.skip_u32()) return std::nullopt;
    } else {
      return std::nullopt;
    }
    std::uint8_t parent_kind = 0;
    if (!in.u8(parent_kind)) return std::nullopt;
  }
  return KindAndOffset{kind, in.position()};
}

// Whether an entry of kind `kind` can be the state of the container `idx`.
// An entry is stored under its container's id, which carries the kind too;
// entries whose two kinds disagree are damaged. The handle keeps only the low
// bits of an unknown kind.
bool kind_fits(ContainerType kind, ContainerIdx idx) {
  if (kind.is_unknown()) return idx.is_unknown() && (kind.to_u8() & 15u) == (idx.kind().to_u8() & 15u);
  return kind == idx.kind();
}

QuibError kind_mismatch() { return QuibError::DecodeError{"Decode container entry failed: its kind is not its container's"}; }

// The entry's kind byte for a state's kind; an unknown kind keeps its own.
std::uint8_t kind_byte_of(ContainerType kind, std::uint8_t unknown_byte) {
  return kind.is_unknown() ? unknown_byte : kind.to_u8();
}

// Indexes a stored map body whose value section starts at `value_offset`:
// none when any part of it does not decode as MapState::decode reads it, and
// also when its keys or deleted keys are not strictly ascending, a key is
// both live and deleted or a Lamport time is stored above 32 bits, which the
// state decoder accepts but the index does not (such a body is decoded).
std::optional<StoredMapIndex> index_map_body(std::span<const std::uint8_t> bytes, std::size_t value_offset) {
  std::vector<std::pair<std::string_view, std::size_t>> live;
  {
    ColumnCursor peek(bytes.subspan(value_offset));
    if (auto n = peek.read_varint_u64())
      live.reserve(compact_seq_reserve<std::pair<std::string_view, std::size_t>>(*n, peek.remaining()));
  }
  ColumnCursor reader(bytes.subspan(value_offset));
  bool ascending = true;
  const auto* base = reinterpret_cast<const char*>(bytes.data());
  auto visited = visit_value_map_where(
      reader,
      [&](std::string_view key) {
        if (!live.empty() && !(live.back().first < key)) ascending = false;
        // The value follows its key.
        live.emplace_back(key, static_cast<std::size_t>(key.data() + key.size() - base));
        return false;
      },
      [](std::string_view, const ValueView&) {});
  if (!visited || !ascending) return std::nullopt;

  auto tomb_count = reader.read_varint_u64();
  if (!tomb_count) return std::nullopt;
  std::vector<std::string_view> deleted;
  deleted.reserve(compact_seq_reserve<std::string_view>(*tomb_count, reader.remaining()));
  for (std::uint64_t i = 0; i < *tomb_count; ++i) {
    auto raw = reader.read_bytes();
    if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
    std::string_view key(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (!deleted.empty() && !(deleted.back() < key)) return std::nullopt;
    deleted.push_back(key);
  }

  std::optional<std::vector<PeerID>> read_peers = read_peer_table(reader);
  if (!read_peers) return std::nullopt;
  const std::vector<PeerID>& peers = *read_peers;

  // One record per key, live and deleted keys merged in key order.
  StoredMapIndex index;
  index.entries.reserve(live.size() + deleted.size());
  std::size_t a = 0, b = 0;
  while (a < live.size() || b < deleted.size()) {
    bool is_live = b == deleted.size();
    if (a < live.size() && b < deleted.size()) {
      if (live[a].first == deleted[b]) return std::nullopt;  // both live and deleted
      is_live = live[a].first < deleted[b];
    }
    auto peer_idx = reader.read_varint_u64();
    if (!peer_idx || *peer_idx >= peers.size()) return std::nullopt;
    auto lamport = reader.read_varint_u64();
    if (!lamport || *lamport > 0xFFFFFFFFull) return std::nullopt;
    const auto lamp = static_cast<Lamport>(*lamport);
    if (is_live) {
      index.entries.push_back(StoredMapIndex::Entry{live[a].first, live[a].second, lamp, peers[*peer_idx]});
      ++a;
    } else {
      index.entries.push_back(StoredMapIndex::Entry{deleted[b], StoredMapIndex::kTombstone, lamp, peers[*peer_idx]});
      ++b;
    }
  }
  return index;
}

QuibError damaged_map_value() { return QuibError::DecodeError{"Decode map value failed"}; }

}  // namespace

const StoredMapIndex::Entry* StoredMapIndex::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

QuibResult<StoredEntry> ContainerWrapper::read_stored(std::span<const std::uint8_t> bytes) {
  std::optional<KindAndOffset> h = read_kind_and_offset(bytes);
  if (!h) return std::unexpected(damaged_header());
  return StoredEntry{h->kind, h->value_offset};
}

QuibResult<void> ContainerWrapper::check_stored(ContainerType kind, std::span<const std::uint8_t> bytes) {
  std::optional<KindAndOffset> h = read_kind_and_offset(bytes);
  if (!h) return std::unexpected(damaged_header());
  // `kind` comes from the key, whose byte form keeps 7 bits of an unknown kind; the entry keeps its whole byte.
  if (ContainerID::kind_in_byte_form(h->kind) != kind) return std::unexpected(kind_mismatch());
  return {};
}

QuibResult<ContainerWrapper> ContainerWrapper::new_from_bytes(SharedBytes bytes) {
  auto h = read_header(bytes.view());
  if (!h) return std::unexpected(h.error());
  ContainerWrapper w;
  w.kind_ = h->kind;
  w.kind_byte_ = h->kind_byte;
  w.depth_ = h->depth;
  w.parent_ = std::move(h->parent);
  w.value_offset_ = h->value_offset;
  w.bytes_ = std::move(bytes);
  w.saved_ = true;
  return w;
}

ContainerWrapper ContainerWrapper::from_state(ContainerState state, const SharedArena& arena) {
  ContainerIdx idx = state.idx();
  ContainerWrapper w;
  // The handle keeps only the low bits of an unknown kind; the id has it
  // whole.
  std::optional<ContainerID> id = arena.idx_to_id(idx);
  w.kind_ = id ? id->container_type() : idx.kind();
  w.kind_byte_ = w.kind_.to_u8();
  if (std::optional<ContainerIdx> parent = arena.get_parent(idx)) w.parent_ = arena.idx_to_id(*parent);
  w.depth_ = arena.get_depth(idx).value_or(0);
  w.state_ = std::move(state);
  w.saved_ = false;
  return w;
}

SharedBytes ContainerWrapper::encode() {
  if (in_place_) {
    // The index checked everything the decoder reads.
    auto made = decode_state(*index_idx_);
    QUIB_ASSERT_MSG(made.has_value(), "a stored map body that was indexed decodes");
  }
  if (bytes_) return *bytes_;
  QUIB_ASSERT_MSG(state_.has_value(), "ContainerWrapper is empty");
  std::vector<std::uint8_t> out;
  out.push_back(kind_byte_of(kind_, kind_byte_));
  write_varint_u64(out, depth_);
  if (parent_) {
    out.push_back(1);
    serialize_container_id(out, *parent_);
  } else {
    out.push_back(0);
  }
  if (const MapState* map = state_->as_map()) {
    map->encode(out);
  } else if (const ListState* list = state_->as<ListState>()) {
    list->encode_snapshot(out);
  } else if (const MovableListState* movable = state_->as<MovableListState>()) {
    movable->encode_snapshot(out);
  } else if (const TreeState* tree = state_->as<TreeState>()) {
    tree->encode_snapshot(out);
  } else if (const RichtextState* text = state_->as<RichtextState>()) {
    text->encode_snapshot(out);
  } else if (const SharedBytes* body = state_->stored_body()) {
    out.insert(out.end(), body->view().begin(), body->view().end());
  }
  bytes_ = SharedBytes(std::move(out));
  value_offset_.reset();
  state_offset_.reset();
  forget_index();
  return *bytes_;
}

QuibResult<std::size_t> ContainerWrapper::ensure_value_offset() {
  if (value_offset_) return *value_offset_;
  auto h = read_header(bytes_->view());
  if (!h) return std::unexpected(h.error());
  value_offset_ = h->value_offset;
  return *value_offset_;
}

QuibResult<void> ContainerWrapper::load_value(ContainerIdx idx) {
  QUIB_ASSERT_MSG(!in_place_, "the stored value of a map with sets in place is not its value");
  if (value_ || state_ || !bytes_) return {};
  if (!kind_fits(kind_, idx)) return std::unexpected(kind_mismatch());
  auto offset = ensure_value_offset();
  if (!offset) return std::unexpected(offset.error());
  std::span<const std::uint8_t> section = bytes_->view().subspan(*offset);
  switch (kind_.kind()) {
    case ContainerType::Kind::kText: {
      ColumnCursor reader(section);
      auto s = reader.read_string();
      if (!s) return std::unexpected(QuibError::DecodeError{"Decode list value failed"});
      value_ = QuibValue::from_string(std::move(*s));
      state_offset_ = *offset + reader.position();
      return {};
    }
    case ContainerType::Kind::kList:
    case ContainerType::Kind::kMovableList: {
      auto r = decode_list_value(section);
      if (!r) return std::unexpected(r.error());
      value_ = std::move(r->first);
      state_offset_ = bytes_->size() - r->second.size();
      return {};
    }
    case ContainerType::Kind::kMap: {
      auto r = decode_map_value(section);
      if (!r) return std::unexpected(r.error());
      value_ = std::move(r->first);
      state_offset_ = bytes_->size() - r->second.size();
      return {};
    }
    case ContainerType::Kind::kTree: {
      // A tree has no value section: its value comes from its whole state,
      // which is kept too.
      auto tree = TreeState::decode_snapshot(section, idx, 0, max_rows_);
      if (!tree) return std::unexpected(tree.error());
      value_ = tree->get_value();
      state_offset_ = *offset;
      state_ = ContainerState(std::make_unique<TreeState>(std::move(*tree)));
      return {};
    }
    case ContainerType::Kind::kUnknown:
      value_ = QuibValue::null();
      state_offset_ = *offset;
      return {};
  }
  QUIB_UNREACHABLE();
}

QuibResult<void> ContainerWrapper::decode_state(ContainerIdx idx) {
  if (state_) return {};
  if (!in_place_) return decode_stored_state(idx);
  // The cached value, if any, is the overlaid one; the stored state is
  // decoded from the stored value.
  value_.reset();
  in_place_ = false;
  if (auto r = decode_stored_state(idx); !r) {
    in_place_ = true;
    return r;
  }
  MapState* map = state_->as_map();
  QUIB_ASSERT_MSG(map != nullptr, "a map wrapper with sets in place decodes to a map state");
  for (auto& [key, value] : overlay_) map->insert(key, std::move(value));
  overlay_.clear();
  forget_index();
  // The stored bytes no longer show the map.
  bytes_.reset();
  value_.reset();
  value_offset_.reset();
  state_offset_.reset();
  return {};
}

QuibResult<void> ContainerWrapper::decode_stored_state(ContainerIdx idx) {
  QUIB_ASSERT_MSG(bytes_.has_value(), "ContainerWrapper is empty");
  if (!kind_fits(kind_, idx)) return std::unexpected(kind_mismatch());
  switch (kind_.kind()) {
    case ContainerType::Kind::kMap:
    case ContainerType::Kind::kList:
    case ContainerType::Kind::kMovableList:
    case ContainerType::Kind::kTree:
    case ContainerType::Kind::kText: {
      if (auto r = load_value(idx); !r) return r;
      if (state_) return {};  // a tree's came with its value
      std::span<const std::uint8_t> rest = bytes_->view().subspan(*state_offset_);
      if (kind_ == ContainerType::Map) {
        auto state = MapState::decode(idx, *value_, rest);
        if (!state) return std::unexpected(state.error());
        // A key both live and deleted is deleted: the cached value must show what the state holds.
        if (const QuibMapValue* map = value_->as_map(); map && map->get().size() != state->len()) {
          value_ = state->get_value();
        }
        state_ = ContainerState(std::make_unique<MapState>(std::move(*state)));
      } else if (kind_ == ContainerType::Text) {
        auto state = RichtextState::decode_snapshot(idx, *value_, rest, nullptr, max_rows_);
        if (!state) return std::unexpected(state.error());
        state_ = ContainerState(std::make_unique<RichtextState>(std::move(*state)));
      } else if (kind_ == ContainerType::List) {
        auto state = ListState::decode_snapshot(idx, *value_, rest);
        if (!state) return std::unexpected(state.error());
        // Values without an id row are not in the state: the cached value must show what the state holds.
        if (const QuibListValue* list = value_->as_list(); list && list->get().size() != state->len()) {
          value_ = state->get_value();
        }
        state_ = ContainerState(std::make_unique<ListState>(std::move(*state)));
      } else {
        auto state = MovableListState::decode_snapshot(idx, *value_, rest, max_rows_);
        if (!state) return std::unexpected(state.error());
        if (const QuibListValue* list = value_->as_list(); list && list->get().size() != state->len()) {
          value_ = state->get_value();
        }
        state_ = ContainerState(std::make_unique<MovableListState>(std::move(*state)));
      }
      return {};
    }
    default:
      break;
  }
  // Unknown kinds keep their body as stored, value section included.
  auto offset = ensure_value_offset();
  if (!offset) return std::unexpected(offset.error());
  state_ = ContainerState::stored(idx, tail(*offset));
  return {};
}

QuibResult<ContainerState*> ContainerWrapper::get_state_mut(ContainerIdx idx) {
  if (auto r = decode_state(idx); !r) return std::unexpected(r.error());
  bytes_.reset();
  forget_index();
  value_.reset();
  value_offset_.reset();
  state_offset_.reset();
  saved_ = false;
  return &*state_;
}

QuibResult<const ContainerState*> ContainerWrapper::get_state(ContainerIdx idx) {
  if (auto r = decode_state(idx); !r) return std::unexpected(r.error());
  return &*state_;
}

QuibResult<QuibValue> ContainerWrapper::get_value(ContainerIdx idx) {
  if (in_place_) {
    if (auto r = decode_state(idx); !r) return std::unexpected(r.error());
  }
  if (value_) return *value_;
  if (!state_) {
    QUIB_ASSERT_MSG(bytes_.has_value(), "ContainerWrapper is empty");
    if (auto r = load_value(idx); !r) return std::unexpected(r.error());
    if (value_) return *value_;
  }
  return state_->get_value();
}

QuibResult<std::optional<QuibValue>> ContainerWrapper::stored_map_entry(ContainerIdx idx, std::string_view key) {
  if (value_ || state_ || !bytes_ || kind_.kind() != ContainerType::Kind::kMap) return std::optional<QuibValue>();
  if (!kind_fits(kind_, idx)) return std::unexpected(kind_mismatch());
  if (index_) {
    auto entry = current_entry(key);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::optional<QuibValue>();
    return std::move((*entry)->value);
  }
  auto offset = ensure_value_offset();
  if (!offset) return std::unexpected(offset.error());
  if (index_for_lookups(idx, *offset)) return stored_map_entry(idx, key);
  ColumnCursor reader(bytes_->view().subspan(*offset));
  std::optional<QuibValue> found;
  // A repeated key holds its last value, as in the decoded map.
  auto visited = visit_value_map_where(
      reader, [&](std::string_view k) { return k == key; },
      [&](std::string_view, const ValueView& value) { found = value.to_value(); });
  if (!visited) return std::unexpected(QuibError::DecodeError{"Decode map value failed"});
  return found;
}

QuibResult<bool> ContainerWrapper::stored_map_holds(ContainerIdx idx, const ContainerID& child) {
  if (value_ || state_ || !bytes_ || kind_.kind() != ContainerType::Kind::kMap) return false;
  if (!kind_fits(kind_, idx)) return std::unexpected(kind_mismatch());
  auto offset = ensure_value_offset();
  if (!offset) return std::unexpected(offset.error());
  // A child set in place (the task a write just made) is found without
  // reading the stored entries.
  const bool set_here = std::any_of(overlay_.begin(), overlay_.end(), [&](const auto& entry) {
    const ContainerID* held = entry.second.value ? entry.second.value->as_container() : nullptr;
    return held != nullptr && *held == child;
  });
  if (set_here) return true;
  if (index_for_lookups(idx, *offset)) {
    // The index was made from a body that decodes whole, so each value is
    // read on its own and no entry can fail.
    for (const StoredMapIndex::Entry& e : index_->entries) {
      if (e.value_at == StoredMapIndex::kTombstone) continue;
      if (!overlay_.empty() && overlay_find(e.key) != nullptr) continue;
      if (value_is_container(bytes_->view().subspan(e.value_at), child)) return true;
    }
    return false;
  }
  ColumnCursor reader(bytes_->view().subspan(*offset));
  // A key written twice holds only its last value, so a child that an
  // earlier entry of its key named is held no more.
  std::vector<std::string_view> holding_keys;
  // A key set in place holds what the overlay says.
  std::function<bool(std::string_view)> stored;
  if (!overlay_.empty()) stored = [&](std::string_view key) { return overlay_find(key) == nullptr; };
  auto visited = visit_value_map_where(reader, stored, [&](std::string_view key, const ValueView& value) {
    std::erase(holding_keys, key);
    if (value.kind == QuibValue::Kind::kContainer && value.container && *value.container == child) {
      holding_keys.push_back(key);
    }
  });
  if (!visited) return std::unexpected(QuibError::DecodeError{"Decode map value failed"});
  return !holding_keys.empty();
}

bool ContainerWrapper::is_state_empty() const {
  if (state_) return state_->is_empty();
  if (in_place_) return overlay_.empty() && index_->entries.empty();
  return !bytes_ || bytes_->size() <= 10;
}

bool ContainerWrapper::index_for_lookups(ContainerIdx idx, std::size_t value_offset) {
  if (index_) return true;
  // Below this a walk costs less than the index; above it, a writer's
  // second lookup of the map already pays for it.
  constexpr std::size_t kIndexFromBytes = 4096;
  if (unindexed_ || bytes_->size() < kIndexFromBytes) return false;
  std::optional<StoredMapIndex> index = index_map_body(bytes_->view(), value_offset);
  if (!index) {
    unindexed_ = true;
    return false;
  }
  index_ = std::move(*index);
  index_idx_ = idx;
  return true;
}

void ContainerWrapper::forget_index() {
  index_.reset();
  index_idx_.reset();
  unindexed_ = false;
}

QuibResult<bool> ContainerWrapper::ready_for_sets(ContainerIdx idx) {
  if (state_) return false;
  QUIB_ASSERT_MSG(bytes_.has_value(), "ContainerWrapper is empty");
  if (index_) return true;
  // The checks decode_state makes before it reads the body, in its order;
  // the first makes sure the entry is a map's.
  if (!kind_fits(kind_, idx)) return std::unexpected(kind_mismatch());
  auto offset = ensure_value_offset();
  if (!offset) return std::unexpected(offset.error());
  std::optional<StoredMapIndex> index = index_map_body(bytes_->view(), *offset);
  if (!index) {
    // Damaged or unusual: the decoder gives its answer, error or state.
    if (auto r = decode_state(idx); !r) return std::unexpected(r.error());
    return false;
  }
  index_ = std::move(*index);
  index_idx_ = idx;
  return true;
}

QuibResult<std::optional<MapValue>> ContainerWrapper::current_entry(std::string_view key) const {
  if (const MapValue* set = overlay_find(key)) return std::optional<MapValue>(*set);
  const StoredMapIndex::Entry* e = index_->find(key);
  if (!e) return std::optional<MapValue>();
  MapValue out{std::nullopt, e->lamp, e->peer};
  if (e->value_at != StoredMapIndex::kTombstone) {
    ColumnCursor reader(bytes_->view().subspan(e->value_at));
    auto value = deserialize_value(reader);
    if (!value) return std::unexpected(damaged_map_value());
    out.value = std::move(*value);
  }
  return std::optional<MapValue>(std::move(out));
}

const MapValue* ContainerWrapper::overlay_find(std::string_view key) const {
  auto it = overlay_.find(key);
  return it == overlay_.end() ? nullptr : &it->second;
}

void ContainerWrapper::note_set_in_place() {
  in_place_ = true;
  value_.reset();
  saved_ = false;
}

QuibResult<MapState*> ContainerWrapper::decoded_map(ContainerIdx idx) {
  auto state = get_state_mut(idx);
  if (!state) return std::unexpected(state.error());
  MapState* map = (*state)->as_map();
  QUIB_ASSERT_MSG(map != nullptr, "the state of a map container is a map state");
  return map;
}

QuibResult<std::vector<ContainerID>> ContainerWrapper::apply_local_map_set(ContainerIdx idx, const Op& op,
                                                                          PeerID peer, Lamport lamport) {
  auto ready = ready_for_sets(idx);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) {
    auto map = decoded_map(idx);
    if (!map) return std::unexpected(map.error());
    return (*map)->apply_local_op(op, peer, lamport);
  }
  const MapSet* set = op.content.as_map();
  QUIB_ASSERT_MSG(set != nullptr, "a local op on a map is a map set");
  auto before = current_entry(set->key.as_str());
  if (!before) return std::unexpected(before.error());
  overlay_.insert_or_assign(set->key, MapValue{set->value, lamport, peer});
  note_set_in_place();
  std::vector<ContainerID> replaced;
  if (*before && (*before)->value) {
    const ContainerID* old_child = (*before)->value->as_container();
    if (old_child) replaced.push_back(*old_child);
  }
  return replaced;
}

QuibResult<std::optional<EventDiff>> ContainerWrapper::apply_map_delta(ContainerIdx idx, const MapDelta& delta,
                                                                      const DiffApplyContext& ctx, bool convert) {
  // Only Checkout takes keys out, which the overlay does not hold.
  QuibResult<bool> ready = false;
  if (ctx.mode != DiffCalcMode::Checkout) ready = ready_for_sets(idx);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) {
    auto map = decoded_map(idx);
    if (!map) return std::unexpected(map.error());
    if (!convert) {
      (*map)->apply_diff(delta, ctx);
      return std::optional<EventDiff>();
    }
    return std::optional<EventDiff>((*map)->apply_diff_and_convert(delta, ctx));
  }
  const bool compare = ctx.mode == DiffCalcMode::Import || ctx.mode == DiffCalcMode::ImportGreaterUpdates;
  ResolvedMapDelta event;
  for (const auto& [key, entry] : delta.updated) {
    QUIB_ASSERT_MSG(entry.has_value(), "assertion `left == right` failed: removal outside checkout");
    if (compare) {
      auto current = current_entry(key.as_str());
      if (!current) return std::unexpected(current.error());
      if (*current && !import_replaces((*current)->lamp, (*current)->peer, *entry)) continue;
    }
    overlay_.insert_or_assign(key, *entry);
    if (convert) event.updated.insert_or_assign(key, resolve_map_value(*entry, ctx.arena));
  }
  note_set_in_place();
  if (!convert) return std::optional<EventDiff>();
  return std::optional<EventDiff>(make_event_map_diff(std::move(event)));
}

QuibResult<void> ContainerWrapper::check_map(ContainerIdx idx) {
  auto ready = ready_for_sets(idx);
  if (!ready) return std::unexpected(ready.error());
  return {};
}

QuibResult<void> ContainerWrapper::visit_map_entries(const std::function<void(std::string_view, const ValueView&)>& visit,
                                                     const std::function<bool(std::string_view)>& wanted) {
  QUIB_ASSERT_MSG(in_place_, "visit_map_entries reads a map with sets in place");
  auto next = overlay_.begin();
  // The overlay's entries up to `key` (all of them without one), in key
  // order among the stored ones.
  auto visit_overlay_to = [&](std::optional<std::string_view> key) {
    for (; next != overlay_.end() && (!key || next->first.as_str() <= *key); ++next) {
      const MapValue& entry = next->second;
      if (entry.value && (!wanted || wanted(next->first.as_str())))
        visit(next->first.as_str(), ValueView::of(*entry.value));
    }
  };
  if (wanted) {
    // A filtered visit (a lookup of a few keys of a large map) reads the
    // values of the keys it takes alone, through the index.
    for (const StoredMapIndex::Entry& e : index_->entries) {
      visit_overlay_to(e.key);
      if (next != overlay_.begin() && std::prev(next)->first.as_str() == e.key) continue;
      if (e.value_at == StoredMapIndex::kTombstone || !wanted(e.key)) continue;
      ColumnCursor reader(bytes_->view().subspan(e.value_at));
      auto value = deserialize_value(reader);
      if (!value) return std::unexpected(damaged_map_value());
      visit(e.key, ValueView::of(*value));
    }
    visit_overlay_to(std::nullopt);
    return {};
  }
  ColumnCursor reader(bytes_->view().subspan(*value_offset_));
  auto visited = visit_value_map_where(
      reader,
      [&](std::string_view key) {
        visit_overlay_to(key);
        if (next != overlay_.begin() && std::prev(next)->first.as_str() == key) return false;
        return !wanted || wanted(key);
      },
      visit);
  if (!visited) return std::unexpected(damaged_map_value());
  visit_overlay_to(std::nullopt);
  return {};
}

}  // namespace quib
