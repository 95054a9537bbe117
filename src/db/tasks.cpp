#include "src/db/tasks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <span>

#include "engine/common/parallel.h"
#include "engine/common/value.h"
#include "engine/doc/quib.h"
#include "src/json/json.h"
#include "src/task/sort.h"
#include "src/db/ulid.h"

namespace kiv {
namespace {

using quib::QuibValue;
using quib::QuibValueMap;
using quib::ValueView;
using EntryVisit = std::function<void(std::string_view, const ValueView&)>;

const QuibValueMap* map_of(const QuibValue& value) {
  const auto* map = value.as_map();
  return map ? &map->get() : nullptr;
}

// A map the reader goes into later: a child container of the document, or
// a map value held in place (the document's whole value, or a fixture).
struct MapRef {
  std::optional<quib::ContainerID> container;
  QuibValue value;
};

std::optional<MapRef> map_ref_of(const ValueView& view) {
  if (view.kind == QuibValue::Kind::kContainer) return MapRef{view.container, {}};
  if (view.kind == QuibValue::Kind::kMap) return MapRef{std::nullopt, view.nested};
  return std::nullopt;
}

// Where a map to read lies, borrowed from whoever keeps it: a child
// container of the document or a map value held in place; neither is no
// map.
struct MapAt {
  const quib::ContainerID* container = nullptr;
  const QuibValue* value = nullptr;

  static MapAt of(const std::optional<MapRef>& ref) {
    if (!ref) return {};
    if (ref->container) return {&*ref->container, nullptr};
    return {nullptr, &ref->value};
  }
  bool is_none() const { return !container && !value; }
};

// The tasks are read from the document's stored bytes in place, or from a
// whole value when `doc` is null. Calls visit for each entry of the map at
// `at`; false when it is not a map.
Result<bool> for_each_entry(const quib::QuibDoc* doc, MapAt at, const EntryVisit& visit) {
  if (at.container) {
    if (doc == nullptr || at.container->container_type() != quib::ContainerType::Map) return false;
    auto visited = doc->visit_map(*at.container, visit);
    if (!visited) return fail("{}", visited.error().message());
    // A map container that was never written reads as the empty map.
    return true;
  }
  const QuibValueMap* map = at.value ? map_of(*at.value) : nullptr;
  if (!map) return false;
  for (const auto& [key, value] : *map) visit(key, ValueView::of(value));
  return true;
}

// The keys of a task's map that the reader looks at.
enum Field { kTitle, kDescription, kType, kStatus, kPriority, kEffort, kParent, kCreatedAt, kUpdatedAt, kDeletedAt, kFieldCount };
constexpr std::string_view kFieldNames[kFieldCount] = {"title",    "description", "type",       "status",     "priority",
                                                      "effort",   "parent",      "created_at", "updated_at", "deleted_at"};

// A field holds text when the document's whole value shows a string there:
// a string, or a child Text container, which shows its text. A child of any
// other kind (a map, a list) is no text. The text of a child is read
// through the document once a batch's visits are over, as a visit may not
// call back into it.
bool is_child_text(const ValueView& value) {
  return value.kind == QuibValue::Kind::kContainer && value.container->container_type() == quib::ContainerType::Text;
}

// The text of the child Text container found by following `path` (map keys
// below the root map `tasks`, the last naming the text); none when a step
// is missing or of another kind.
std::optional<std::string> child_text_at(const quib::QuibDoc& doc, std::initializer_list<std::string_view> path) {
  std::optional<quib::ValueOrChild> at;
  quib::MapHandler map = doc.get_map("tasks");
  std::size_t step = 0;
  for (std::string_view key : path) {
    at = map.get(key);
    if (!at) return std::nullopt;
    if (++step == path.size()) break;
    const quib::MapHandler* child = at->as_map();
    if (child == nullptr) return std::nullopt;
    map = *child;
  }
  const quib::TextHandler* text = at ? at->as_text() : nullptr;
  if (text == nullptr) return std::nullopt;
  return text->to_string();
}

using MapEntries = std::vector<std::pair<std::string, std::optional<MapRef>>>;

// Sorts entries by key and keeps one per key: the last one visited, which
// is the one that holds.
void sort_keeping_last(MapEntries& entries) {
  auto out_of_order = std::adjacent_find(entries.begin(), entries.end(),
                                         [](const auto& a, const auto& b) { return a.first >= b.first; });
  if (out_of_order == entries.end()) return;
  stable_sort_by(entries, [](const auto& a, const auto& b) { return a.first < b.first; });
  auto last = std::unique(entries.rbegin(), entries.rend(), [](const auto& a, const auto& b) { return a.first == b.first; });
  entries.erase(entries.begin(), last.base());
}

// The keys of a child map in ascending byte order, each once, with the
// value that holds for it.
Result<MapEntries> child_entries(const quib::QuibDoc* doc, MapAt at) {
  MapEntries entries;
  auto visited = for_each_entry(doc, at, [&](std::string_view key, const ValueView& value) {
    entries.emplace_back(std::string(key), map_ref_of(value));
  });
  KIV_RETURN_IF_ERROR(visited);
  sort_keeping_last(entries);
  return entries;
}

// Per map of a batch: whether it was a map, or why it could not be read.
using MapReads = quib::BatchResults<Error>;

// for_each_entry over each of `maps`, calling visit(i, key, value) for the
// entries of maps[i]. The document's maps are read in one batch whose
// decoding is spread over threads, so visit must touch only what belongs
// to its i. A template, so that the visit of each of a batch's hundreds of
// thousands of entries is one call through the document's callback and no
// more. With `more_batches`, the document keeps what it decoded for a
// batch of the maps these ones name, which are stored beside them.
template <typename Visit>
MapReads for_each_entry_of(const quib::QuibDoc* doc, std::span<const MapAt> maps, const Visit& visit,
                           bool more_batches = false) {
  MapReads results(maps.size());
  std::vector<quib::ContainerID> ids;
  std::vector<std::size_t> ref_of_id;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const MapAt at = maps[i];
    if (at.is_none()) continue;
    if (doc && at.container && at.container->container_type() == quib::ContainerType::Map) {
      ids.push_back(*at.container);
      ref_of_id.push_back(i);
      continue;
    }
    results.assign(i, for_each_entry(doc, at, [&](std::string_view key, const ValueView& value) { visit(i, key, value); }));
  }
  if (ids.empty()) return results;
  auto visited = doc->visit_maps(
      ids, [&](std::size_t j, std::string_view key, const ValueView& value) { visit(ref_of_id[j], key, value); },
      more_batches);
  for (std::size_t j = 0; j < ids.size(); ++j) {
    // A map container that was never written reads as the empty map.
    if (!visited.failed(j)) results.set(ref_of_id[j], true);
    else results.assign(ref_of_id[j], fail("{}", visited[j].error().message()));
  }
  return results;
}

// The entries of a log's map that the reader looks at. A child Text is
// noted, and its text read after the visit.
struct StoredLog {
  std::optional<std::string> timestamp, message;
  bool child_timestamp = false, child_message = false;

  void take(std::string_view key, const ValueView& value) {
    if (key == "timestamp") take_one(value, timestamp, child_timestamp);
    else if (key == "message") take_one(value, message, child_message);
  }

 private:
  static void take_one(const ValueView& value, std::optional<std::string>& text, bool& child) {
    child = is_child_text(value);
    if (value.kind == QuibValue::Kind::kString) text.emplace(value.text);
    else text.reset();
  }
};

// Reads the tasks of a run of `tasks` map entries at once: the task maps in
// one batch, then the labels, blockers and logs maps that `parts` asks for
// in a second, then the maps of the logs in a third. Text fields are read
// straight into the records handed out. Each task is checked on its own, so
// it fails or succeeds exactly as if it had been read alone.
class TaskBatch {
 public:
  // With `tolerate_words`, an unknown status, priority or effort word does
  // not fail its task: the task gets Open, Medium or Medium in its place
  // and the word's error is kept for take_all's `malformed`.
  // A key that is a canonical id already becomes its task's id: it is
  // moved out of `entries`.
  TaskBatch(const quib::QuibDoc* doc, std::span<MapEntries::value_type> entries, TaskParts parts,
            bool tolerate_words = false)
      : entries_(entries), parts_(parts), tasks_(entries.size()), pending_(entries.size()), tolerate_words_(tolerate_words) {
    if (tolerate_words_) word_errors_.resize(entries.size());
    const std::size_t n = entries.size();
    const bool wanted[kChildCount] = {parts.labels, parts.blockers, parts.logs};
    for (int c = 0; c < kChildCount; ++c) {
      if (!wanted[c]) continue;
      slot_of_[c] = static_cast<int>(child_slots_);
      child_of_slot_[child_slots_++] = static_cast<Child>(c);
    }
    // Only the slots of kind kChildContainer are read; the others keep
    // this stand-in.
    const quib::ContainerID unset = quib::ContainerID::new_normal(quib::ID(0, 0), quib::ContainerType::Map);
    child_ids_.assign(n * child_slots_, unset);
    child_kinds_.resize(n * child_slots_, kNoChild);
    std::vector<MapAt> maps(n);
    for (std::size_t i = 0; i < n; ++i) maps[i] = MapAt::of(entries[i].second);
    visited_ = for_each_entry_of(doc, maps, guarded([&](std::size_t i, std::string_view key, const ValueView& value) {
      take_entry(i, key, value);
    }), child_slots_ > 0);
    if (doc != nullptr) read_child_texts(*doc);
    if (child_slots_ == 0) return;

    // Only the keys of the labels and blockers maps count; they go straight
    // into the task, to be put in order once all are in.
    maps.assign(child_kinds_.size(), MapAt{});
    for (std::size_t j = 0; j < maps.size(); ++j) {
      if (child_kinds_[j] == kChildContainer) maps[j].container = &child_ids_[j];
      else if (child_kinds_[j] == kChildValue) maps[j].value = &nested_children_.at(j);
    }
    if (parts.logs) log_entries_.resize(n);
    children_visited_ = for_each_entry_of(doc, maps, guarded([&](std::size_t j, std::string_view key, const ValueView& value) {
      const std::size_t i = j / child_slots_;
      switch (child_of_slot_[j % child_slots_]) {
        case kLabels: tasks_[i].labels.emplace_back(key); break;
        case kBlockers: tasks_[i].blockers.emplace_back(key); break;
        case kLogs: log_entries_[i].emplace_back(std::string(key), map_ref_of(value)); break;
        case kChildCount: break;
      }
    }), parts.logs);
    if (!parts.logs) return;
    for (MapEntries& logs : log_entries_) sort_keeping_last(logs);

    maps.clear();
    first_log_.resize(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      first_log_[i] = maps.size();
      for (const auto& entry : log_entries_[i]) maps.push_back(MapAt::of(entry.second));
    }
    first_log_[n] = maps.size();
    logs_.resize(maps.size());
    logs_visited_ = for_each_entry_of(doc, maps, guarded([&](std::size_t j, std::string_view key, const ValueView& value) {
      logs_[j].take(key, value);
    }));
    if (doc != nullptr) read_child_log_texts(*doc);
  }

  // Every task in entry order, deleted ones only with `include_deleted`;
  // the first that fails fails the whole call. The tasks are checked on
  // several threads, each stopping at its first failure.
  Result<std::vector<Task>> take_all(bool include_deleted, std::vector<MalformedTask>* malformed = nullptr) {
    std::mutex mutex;
    std::size_t first_failed = tasks_.size();
    std::optional<Error> failure;
    if (out_of_memory_) return fail("out of memory while reading the tasks");
    quib::parallel_ranges(tasks_.size(), kTasksPerThread, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        Result<> finished;
        try {
          finished = finish(i, include_deleted);
        } catch (const std::bad_alloc&) {
          finished = fail("out of memory while reading the tasks");
        }
        if (finished) continue;
        std::lock_guard lock(mutex);
        if (i < first_failed) {
          first_failed = i;
          failure = std::move(finished.error());
        }
        return;
      }
    });
    if (failure) return std::unexpected(std::move(*failure));
    if (malformed != nullptr) {
      for (std::size_t i = 0; i < word_errors_.size(); ++i) {
        if (!include_deleted && tasks_[i].deleted_at) continue;
        for (auto& [field, problem] : word_errors_[i]) {
          malformed->push_back({tasks_[i].id, std::move(field), std::move(problem)});
        }
      }
    }
    if (!include_deleted) std::erase_if(tasks_, [](const Task& task) { return task.deleted_at.has_value(); });
    return std::move(tasks_);
  }

  // Whether some task's id is not its key as it is stored (a key in
  // another letter case): without one, tasks taken in key order are in id
  // order.
  bool renamed_ids() const { return renamed_ids_.load(std::memory_order_relaxed); }

 private:
  // The visits run on the loop threads, where nothing may be thrown: running
  // out of memory there is noted and fails take_all.
  template <typename Visit>
  struct Guarded {
    TaskBatch* batch;
    Visit visit;
    void operator()(std::size_t i, std::string_view key, const ValueView& value) const {
      try {
        visit(i, key, value);
      } catch (const std::bad_alloc&) {
        batch->out_of_memory_ = true;
      }
    }
  };
  template <typename Visit>
  Guarded<Visit> guarded(Visit visit) {
    return Guarded<Visit>{this, std::move(visit)};
  }
  std::atomic<bool> out_of_memory_{false};
  std::atomic<bool> renamed_ids_{false};

  enum Child { kLabels, kBlockers, kLogs, kChildCount };
  static constexpr std::string_view kChildNames[kChildCount] = {"labels", "blockers", "logs"};
  static constexpr std::size_t kTasksPerThread = 1024;

  // What a task's fields hold until they are checked: which fields were
  // last seen holding text, and the three words that become enums, parsed
  // as they are read. A word that names none is kept in bad_words_ for its
  // error.
  struct Pending {
    std::uint16_t text_fields = 0;
    std::uint16_t child_texts = 0;  // the fields of text_fields that hold a child Text
    std::uint8_t words[3] = {};  // by field - kStatus: status, priority, effort
  };
  static constexpr std::uint8_t kBadWord = 0xff;

  // The enum value the word of `field` names, or kBadWord.
  static std::uint8_t word_code(Field field, std::string_view text) {
    switch (field) {
      case kStatus: return code_of(parse_status(text));
      case kPriority: return code_of(parse_priority(text));
      default: return code_of(parse_effort(text));
    }
  }
  template <typename Enum>
  static std::uint8_t code_of(const Result<Enum>& parsed) {
    return parsed ? static_cast<std::uint8_t>(*parsed) : kBadWord;
  }
  void take_word(std::size_t i, Field field, std::string_view text) {
    std::uint8_t& code = pending_[i].words[field - kStatus];
    const bool was_bad = code == kBadWord;
    code = word_code(field, text);
    if (code != kBadWord && !was_bad) return;
    std::lock_guard lock(side_mutex_);
    if (code == kBadWord) bad_words_.insert_or_assign({i, field}, std::string(text));
    else bad_words_.erase({i, field});
  }
  // Task i's word of `field`: its enum, or the error of the word.
  template <typename Enum>
  Result<Enum> word_of(std::size_t i, Field field, Result<Enum> (*parse)(std::string_view)) {
    const std::uint8_t code = pending_[i].words[field - kStatus];
    if (code != kBadWord) return static_cast<Enum>(code);
    std::lock_guard lock(side_mutex_);
    return parse(bad_words_.at({i, field}));
  }

  // The child maps that `parts` asks for are the slots of a task:
  // slot i * child_slots_ + slot_of_[child]. Most are containers; a map
  // value held in place is kept apart.
  enum ChildKind : std::uint8_t { kNoChild, kChildContainer, kChildValue };
  void take_child(std::size_t j, const ValueView& value) {
    if (value.kind == QuibValue::Kind::kContainer) {
      child_ids_[j] = *value.container;
      child_kinds_[j] = kChildContainer;
    } else if (value.kind == QuibValue::Kind::kMap) {
      std::lock_guard lock(side_mutex_);
      nested_children_.insert_or_assign(j, value.nested);
      child_kinds_[j] = kChildValue;
    } else {
      child_kinds_[j] = kNoChild;
    }
  }
  bool has_child(std::size_t i, Child which) const {
    return slot_of_[which] >= 0 && child_kinds_[i * child_slots_ + slot_of_[which]] != kNoChild;
  }

  // What `key` names: field f as f, child map c as kFieldCount + c, or -1
  // for a key the reader passes over. A task map's keys are compared with
  // the few names of their length only, each as two words that between
  // them hold every byte of it (for a key of 4 to 16 bytes, its first and
  // last 4 or 8), which costs two loads rather than a call to compare.
  struct KeyWords {
    std::uint64_t first = 0, last = 0;
    friend constexpr bool operator==(const KeyWords&, const KeyWords&) = default;
  };
  static constexpr std::size_t kShortest = 4, kLongest = 11;
  // The bytes of `text` from `at` as a word loaded from memory would hold them.
  static constexpr std::uint64_t word_of(std::string_view text, std::size_t at, std::size_t width) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<std::uint64_t>(static_cast<unsigned char>(text[at + i]));
      word |= byte << (8 * (std::endian::native == std::endian::little ? i : width - 1 - i));
    }
    return word;
  }
  static constexpr KeyWords name_words(std::string_view name) {
    const std::size_t width = name.size() < 8 ? 4 : 8;
    return {word_of(name, 0, width), word_of(name, name.size() - width, width)};
  }
  static KeyWords key_words(std::string_view key) {
    if (key.size() < 8) {
      std::uint32_t first, last;
      std::memcpy(&first, key.data(), 4);
      std::memcpy(&last, key.data() + key.size() - 4, 4);
      return {first, last};
    }
    KeyWords words;
    std::memcpy(&words.first, key.data(), 8);
    std::memcpy(&words.last, key.data() + key.size() - 8, 8);
    return words;
  }
  static int key_code(std::string_view key) {
    struct NamesOfSize {
      KeyWords words[4] = {};
      std::int8_t codes[4] = {};
      std::uint8_t count = 0;
    };
    static constexpr auto kBySize = [] {
      std::array<NamesOfSize, kLongest + 1> by_size{};
      auto add = [&](std::string_view name, int code) {
        NamesOfSize& names = by_size[name.size()];
        names.words[names.count] = name_words(name);
        names.codes[names.count++] = static_cast<std::int8_t>(code);
      };
      for (int f = 0; f < kFieldCount; ++f) add(kFieldNames[f], f);
      for (int c = 0; c < kChildCount; ++c) add(kChildNames[c], kFieldCount + c);
      return by_size;
    }();
    static_assert([] {
      for (std::size_t size = 0; size < kShortest; ++size) {
        if (kBySize[size].count != 0) return false;
      }
      return true;
    }(), "every name the reader looks for is long enough to be read as two words");
    if (key.size() < kShortest || key.size() > kLongest) return -1;
    const NamesOfSize& names = kBySize[key.size()];
    const KeyWords words = key_words(key);
    for (std::uint8_t n = 0; n < names.count; ++n) {
      if (words == names.words[n]) return names.codes[n];
    }
    return -1;
  }

  // Whether the text of `field` is copied into the task: every field is
  // checked as always, but a text no caller reads stays empty.
  bool keeps_text(Field field) const {
    switch (field) {
      case kDescription: return parts_.description;
      case kTitle:
      case kCreatedAt: return parts_.texts;
      case kType:
      case kUpdatedAt: return parts_.texts && parts_.type_and_updated_at;
      default: return true;
    }
  }

  void take_entry(std::size_t i, std::string_view key, const ValueView& value) {
    const int code = key_code(key);
    if (code < 0) return;
    if (code >= kFieldCount) {
      const int c = code - kFieldCount;
      if (slot_of_[c] >= 0) take_child(i * child_slots_ + slot_of_[c], value);
      return;
    }
    const auto field = static_cast<Field>(code);
    Pending& pending = pending_[i];
    const auto bit = static_cast<std::uint16_t>(1u << field);
    const bool child_text = is_child_text(value);
    if (child_text) pending.child_texts |= bit;
    else pending.child_texts &= static_cast<std::uint16_t>(~bit);
    if (value.kind != QuibValue::Kind::kString && !child_text) {
      pending.text_fields &= static_cast<std::uint16_t>(~bit);
      return;
    }
    pending.text_fields |= bit;
    if (!child_text) take_text(i, field, value.text);
  }

  void take_text(std::size_t i, Field field, std::string_view text) {
    Task& task = tasks_[i];
    switch (field) {
      case kStatus:
      case kPriority:
      case kEffort: take_word(i, field, text); return;
      case kTitle: if (keeps_text(field)) task.title.assign(text); return;
      case kDescription: if (keeps_text(field)) task.description.assign(text); return;
      case kType: if (keeps_text(field)) task.task_type.assign(text); return;
      case kCreatedAt: if (keeps_text(field)) task.created_at.assign(text); return;
      case kUpdatedAt: if (keeps_text(field)) task.updated_at.assign(text); return;
      case kParent: task.parent.emplace(text); return;
      case kDeletedAt: task.deleted_at.emplace(text); return;
      case kFieldCount: return;
    }
  }

  // The fields that hold a child Text take its text; one that cannot be
  // read counts as missing.
  void read_child_texts(const quib::QuibDoc& doc) {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      Pending& pending = pending_[i];
      if (pending.child_texts == 0) continue;
      for (int f = 0; f < kFieldCount; ++f) {
        const auto bit = static_cast<std::uint16_t>(1u << f);
        if ((pending.child_texts & bit) == 0) continue;
        const auto field = static_cast<Field>(f);
        if (auto text = child_text_at(doc, {entries_[i].first, kFieldNames[field]})) {
          take_text(i, field, *text);
        } else {
          pending.text_fields &= static_cast<std::uint16_t>(~bit);
        }
      }
    }
  }

  void read_child_log_texts(const quib::QuibDoc& doc) {
    for (std::size_t i = 0; i < log_entries_.size(); ++i) {
      for (std::size_t j = first_log_[i]; j < first_log_[i + 1]; ++j) {
        StoredLog& log = logs_[j];
        const std::string& log_key = log_entries_[i][j - first_log_[i]].first;
        if (log.child_timestamp) log.timestamp = child_text_at(doc, {entries_[i].first, "logs", log_key, "timestamp"});
        if (log.child_message) log.message = child_text_at(doc, {entries_[i].first, "logs", log_key, "message"});
      }
    }
  }

  // Checks task i in the order its reader always has, and completes it.
  Result<> finish(std::size_t i, bool include_deleted) {
    std::string& stored_key = entries_[i].first;
    if (!visited_[i]) return std::unexpected(visited_[i].error());
    if (!*visited_[i]) return fail("task '{}' is not an object", stored_key);
    Task& task = tasks_[i];
    const Pending& pending = pending_[i];
    // Ids as kiv writes them are canonical already: the key is the id.
    const bool key_is_id = is_canonical_ulid_text(stored_key);
    if (key_is_id) {
      task.id = std::move(stored_key);
    } else {
      auto id = parse_task_id(stored_key);
      KIV_RETURN_IF_ERROR(id);
      task.id = std::move(*id);
      renamed_ids_.store(true, std::memory_order_relaxed);
    }
    const std::string& key = key_is_id ? task.id : stored_key;

    auto has_text = [&](Field f) { return (pending.text_fields >> f) & 1u; };
    for (Field f : {kTitle, kDescription, kType, kStatus}) {
      if (!has_text(f)) return fail("missing or non-string key '{}'", kFieldNames[f]);
    }
    // A deleted task that the caller does not get fails nothing by its
    // words: a deletion leaves a word kiv does not know (a newer peer's)
    // where it is, and the task is still read by the readers of deleted
    // tasks.
    const bool dropped = !include_deleted && has_text(kDeletedAt) && !task.deleted_at->empty();
    const bool tolerate = tolerate_words_ || dropped;
    auto status = word_of(i, kStatus, parse_status);
    if (!status && !tolerate) return std::unexpected(status.error());
    task.status = take_word_or(i, kStatus, status, TaskStatus::Open);
    if (!has_text(kPriority)) return fail("missing or non-string key '{}'", kFieldNames[kPriority]);
    auto priority = word_of(i, kPriority, parse_priority);
    if (!priority && !tolerate) return std::unexpected(priority.error());
    task.priority = take_word_or(i, kPriority, priority, Priority::Medium);
    if (!has_text(kEffort)) return fail("missing or non-string key '{}'", kFieldNames[kEffort]);
    auto effort = word_of(i, kEffort, parse_effort);
    if (!effort && !tolerate) return std::unexpected(effort.error());
    task.effort = take_word_or(i, kEffort, effort, Effort::Medium);

    // An optional text is absent when it is missing, not text or empty.
    if (!has_text(kParent) || task.parent->empty()) task.parent.reset();
    if (task.parent && !is_canonical_ulid_text(*task.parent)) {
      auto parent_id = parse_task_id(*task.parent);
      KIV_RETURN_IF_ERROR(parent_id);
      task.parent = std::move(*parent_id);
    }
    for (Field f : {kCreatedAt, kUpdatedAt}) {
      if (!has_text(f)) return fail("missing or non-string key '{}'", kFieldNames[f]);
    }
    if (!has_text(kDeletedAt) || task.deleted_at->empty()) task.deleted_at.reset();

    if (has_child(i, kLabels)) {
      KIV_TRY(child_read(i, kLabels));
      sort_unique(task.labels);
    }
    if (has_child(i, kBlockers)) {
      KIV_TRY(child_read(i, kBlockers));
      sort_unique(task.blockers);
      for (std::string& blocker : task.blockers) {
        // Ids as kiv writes them are canonical already and stay as they are.
        if (is_canonical_ulid_text(blocker)) continue;
        auto id = parse_task_id(blocker);
        KIV_RETURN_IF_ERROR(id);
        blocker = std::move(*id);
      }
    }
    if (has_child(i, kLogs)) {
      KIV_TRY(child_read(i, kLogs));
      const MapEntries& logs = log_entries_[i];
      for (std::size_t j = first_log_[i]; j < first_log_[i + 1]; ++j) {
        auto log = take_log(key, logs[j - first_log_[i]].first, j);
        KIV_RETURN_IF_ERROR(log);
        task.logs.push_back(std::move(*log));
      }
      std::stable_sort(task.logs.begin(), task.logs.end(),
                       [](const LogEntry& a, const LogEntry& b) { return a.id < b.id; });
    }
    return {};
  }

  // The word's enum, or `stand_in` with the word's error kept.
  template <typename Enum>
  Enum take_word_or(std::size_t i, Field field, Result<Enum>& word, Enum stand_in) {
    if (word) return *word;
    if (!tolerate_words_) return stand_in;
    word_errors_[i].push_back({std::string(kFieldNames[field]), word.error().message()});
    return stand_in;
  }

  Result<bool> child_read(std::size_t i, Child which) const {
    return children_visited_[i * child_slots_ + slot_of_[which]];
  }

  static void sort_unique(std::vector<std::string>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }

  Result<LogEntry> take_log(std::string_view task_key, std::string_view log_key, std::size_t j) {
    if (!logs_visited_[j]) return std::unexpected(logs_visited_[j].error());
    if (!*logs_visited_[j]) return fail("log '{}' on task '{}' is not an object", log_key, task_key);
    auto id = parse_task_id(log_key);
    KIV_RETURN_IF_ERROR(id);
    StoredLog& log = logs_[j];
    if (!log.timestamp) return fail("missing or non-string key '{}'", "timestamp");
    if (!log.message) return fail("missing or non-string key '{}'", "message");
    return LogEntry{std::move(*id), std::move(*log.timestamp), std::move(*log.message)};
  }

  std::span<MapEntries::value_type> entries_;
  TaskParts parts_;
  std::vector<Task> tasks_;  // the records handed out, filled in place
  std::vector<Pending> pending_;
  bool tolerate_words_ = false;
  // Per task, each unknown word's field and error; written by the thread
  // that finishes the task.
  std::vector<std::vector<std::pair<std::string, std::string>>> word_errors_;
  MapReads visited_{0};
  int slot_of_[kChildCount] = {-1, -1, -1};
  Child child_of_slot_[kChildCount] = {kChildCount, kChildCount, kChildCount};
  std::size_t child_slots_ = 0;  // per task
  std::vector<quib::ContainerID> child_ids_;  // the slots of kind kChildContainer
  std::vector<ChildKind> child_kinds_;
  MapReads children_visited_{0};
  // Rare, and written from the batch's threads: under side_mutex_.
  std::mutex side_mutex_;
  std::map<std::size_t, QuibValue> nested_children_;  // the slots of kind kChildValue
  std::map<std::pair<std::size_t, Field>, std::string> bad_words_;
  std::vector<MapEntries> log_entries_;  // per task, its logs map's entries
  std::vector<std::size_t> first_log_;  // task i's logs are logs_[first_log_[i], first_log_[i + 1])
  std::vector<StoredLog> logs_;
  MapReads logs_visited_{0};
};

// Every task of the entries of a `tasks` map (sorted, one per key), in
// ascending id order; the first malformed entry (keys in byte order) fails.
// The keys that are ids already are moved into the tasks.
Result<std::vector<Task>> read_tasks(const quib::QuibDoc* doc, MapEntries& entries, bool include_deleted,
                                     TaskParts parts, std::vector<MalformedTask>* malformed = nullptr) {
  TaskBatch batch(doc, entries, parts, malformed != nullptr);
  auto records = batch.take_all(include_deleted, malformed);
  KIV_RETURN_IF_ERROR(records);
  // The entries are in key order.
  if (batch.renamed_ids()) stable_sort_by(*records, [](const Task& a, const Task& b) { return a.id < b.id; });
  return records;
}

// The engine value of a JSON document: objects become maps, arrays lists.
QuibValue value_of_json(const nlohmann::json& json) {
  switch (json.type()) {
    case nlohmann::json::value_t::boolean: return QuibValue::from_bool(json.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return QuibValue::from_i64(json.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return QuibValue::from_double(json.get<double>());
    case nlohmann::json::value_t::string: return QuibValue::from_string(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      quib::QuibValueList items;
      for (const auto& item : json) items.push_back(value_of_json(item));
      return QuibValue::from_list(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      QuibValueMap map;
      for (const auto& [key, item] : json.items()) map.emplace(key, value_of_json(item));
      return QuibValue::from_map(std::move(map));
    }
    default: return QuibValue::null();
  }
}

}  // namespace

Result<std::vector<Task>> tasks_from_document_value(const QuibValue& document, bool include_deleted) {
  const QuibValueMap* root = map_of(document);
  if (!root) return fail("missing root tasks map");
  // A root the history never wrote to is in no document's value: a project
  // without tasks yet has none, whether it was made here or bootstrapped
  // from a peer's delta.
  auto tasks = root->find("tasks");
  if (tasks == root->end()) return std::vector<Task>();
  if (!map_of(tasks->second)) return fail("missing root tasks map");
  auto entries = child_entries(nullptr, MapAt{nullptr, &tasks->second});
  KIV_RETURN_IF_ERROR(entries);
  return read_tasks(nullptr, *entries, include_deleted, TaskParts::all());
}

Result<std::vector<Task>> tasks_from_document_json(const nlohmann::json& document, bool include_deleted) {
  return tasks_from_document_value(value_of_json(document), include_deleted);
}

namespace {

// The entries of the root map `tasks` whose keys `wanted` accepts (every
// key when it is empty), in key order, each key once; none when the
// document never stored that map.
Result<std::optional<MapEntries>> stored_task_entries(const Project& project,
                                                       const std::function<bool(std::string_view)>& wanted = {}) {
  quib::ContainerID root = quib::ContainerID::new_root("tasks", quib::ContainerType::Map);
  MapEntries entries;
  auto stored = project.doc->visit_map(
      root, [&](std::string_view key, const ValueView& value) { entries.emplace_back(std::string(key), map_ref_of(value)); },
      wanted);
  if (!stored) return fail("{}", stored.error().message());
  if (!*stored) return std::optional<MapEntries>();
  sort_keeping_last(entries);
  return std::optional<MapEntries>(std::move(entries));
}

}  // namespace

// The tasks are read from the stored bytes in place; a document whose
// tasks map was never stored takes the whole-value path, which tells an
// empty map from a missing one.
Result<std::vector<Task>> load_tasks(const Project& project, bool include_deleted, TaskParts parts) {
  auto entries = stored_task_entries(project);
  KIV_RETURN_IF_ERROR(entries);
  if (*entries) return read_tasks(project.doc.get(), **entries, include_deleted, parts);
  auto value = project.doc->get_deep_value();
  if (!value) return fail("{}", value.error().message());
  return tasks_from_document_value(*value, include_deleted);
}

Result<TolerantTasks> load_tasks_tolerating_words(const Project& project, bool include_deleted, TaskParts parts) {
  auto entries = stored_task_entries(project);
  KIV_RETURN_IF_ERROR(entries);
  TolerantTasks out;
  if (*entries) {
    auto tasks = read_tasks(project.doc.get(), **entries, include_deleted, parts, &out.malformed);
    KIV_RETURN_IF_ERROR(tasks);
    out.tasks = std::move(*tasks);
    return out;
  }
  // A tasks map never stored holds no task to tolerate.
  auto tasks = load_tasks(project, include_deleted, parts);
  KIV_RETURN_IF_ERROR(tasks);
  out.tasks = std::move(*tasks);
  return out;
}

Result<std::string> required_text(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fail("missing or non-string key '{}'", key);
  return it->get<std::string>();
}

namespace {

// Whether `key` is `id` (upper case, as ids are written) in either letter case.
bool names_id(std::string_view key, std::string_view id) {
  if (key.size() != id.size()) return false;
  // Ids made close together share their leading time digits: comparing
  // from the end rejects the other keys of a large map at once.
  for (std::size_t i = key.size(); i-- > 0;) {
    char c = key[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != id[i]) return false;
  }
  return true;
}

}  // namespace

// A lookup reads the one task it needs (and the task map's keys), so its
// cost does not grow with the size of the other tasks, and a malformed
// task elsewhere in the document does not fail it. An empty task map takes
// the whole-document path, which reports a missing one.
namespace {

// The task `id` among `entries` (stored task entries in key order). With
// `tolerate_words`, `tolerated` (when given) tells whether the task found
// holds an unknown word, without which it reads as it would without
// tolerating them.
Result<std::optional<Task>> task_among(const Project& project, const MapEntries& entries, std::string_view id,
                                       bool include_deleted, bool tolerate_words, bool* tolerated = nullptr) {
  // Keys that differ from the id in letter case only name the same task;
  // they are tried in byte order, which puts the canonical key first.
  for (const auto& entry : entries) {
    if (!names_id(entry.first, id)) continue;
    std::vector<MalformedTask> malformed;
    MapEntries::value_type read = entry;
    auto task = TaskBatch(project.doc.get(), std::span(&read, 1), TaskParts::all(), tolerate_words)
                    .take_all(include_deleted, tolerate_words ? &malformed : nullptr);
    KIV_RETURN_IF_ERROR(task);
    if (task->empty()) continue;
    if (tolerated != nullptr) *tolerated = !malformed.empty();
    return std::optional<Task>(std::move(task->front()));
  }
  return std::optional<Task>();
}

// The task of each of `ids` (none for an id no task has), read in one walk
// over the task map's keys; fails on the first of them, in order, that
// would fail find_task.
Result<std::vector<std::optional<Task>>> find_tasks(const Project& project, const std::vector<std::string>& ids,
                                                    bool include_deleted, bool tolerate_words) {
  auto entries = stored_task_entries(project, [&](std::string_view key) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return names_id(key, id); });
  });
  KIV_RETURN_IF_ERROR(entries);
  std::vector<std::optional<Task>> found;
  found.reserve(ids.size());
  if (!*entries) {
    auto tasks = load_tasks(project, include_deleted);
    KIV_RETURN_IF_ERROR(tasks);
    for (const std::string& id : ids) {
      auto task = std::find_if(tasks->begin(), tasks->end(), [&](const Task& t) { return t.id == id; });
      found.push_back(task == tasks->end() ? std::nullopt : std::optional<Task>(*task));
    }
    return found;
  }
  for (const std::string& id : ids) {
    auto task = task_among(project, **entries, id, include_deleted, tolerate_words);
    KIV_RETURN_IF_ERROR(task);
    found.push_back(std::move(*task));
  }
  return found;
}

Result<std::optional<Task>> find_task_impl(const Project& project, std::string_view id, bool include_deleted,
                                           bool tolerate_words) {
  auto found = find_tasks(project, {std::string(id)}, include_deleted, tolerate_words);
  KIV_RETURN_IF_ERROR(found);
  return std::move(found->front());
}

}  // namespace

Result<std::optional<Task>> find_task(const Project& project, std::string_view id, bool include_deleted) {
  return find_task_impl(project, id, include_deleted, false);
}

Result<BlockerPartition> partition_blockers(const Project& project, const std::vector<std::string>& blocker_ids) {
  BlockerPartition partition;
  if (blocker_ids.empty()) return partition;
  auto tasks = find_tasks(project, blocker_ids, true, false);
  KIV_RETURN_IF_ERROR(tasks);
  for (std::size_t i = 0; i < blocker_ids.size(); ++i) {
    const std::optional<Task>& task = (*tasks)[i];
    bool open = task && task->status != TaskStatus::Closed && !task->deleted_at;
    (open ? partition.open : partition.resolved).push_back(blocker_ids[i]);
  }
  return partition;
}

namespace {

// A resolved reference, with the task map entries read to resolve it when
// the tasks map is stored: they hold every key that names the id.
struct ResolvedRef {
  std::string id;
  std::optional<MapEntries> entries;
  // The task as find_task_by_ref gives it, when reading it to resolve the
  // reference met no unknown word.
  std::optional<Task> task;
};

// A reference names a task also when one of its words is unknown, so that
// the task can still be updated or removed.
Result<ResolvedRef> resolve_ref(const Project& project, std::string_view reference, bool include_deleted) {
  std::string_view rest = reference;
  if (rest.starts_with("kiv-")) rest.remove_prefix(4);
  // An empty reference would be a suffix of every id: it names nothing.
  if (rest.empty()) return fail("task '{}' not found", rest);
  if (auto ulid = Ulid::parse(rest)) {
    const std::string id = ulid->to_string();
    auto named = stored_task_entries(project, [&](std::string_view key) { return names_id(key, id); });
    KIV_RETURN_IF_ERROR(named);
    bool tolerated = true;
    auto found = *named ? task_among(project, **named, id, include_deleted, true, &tolerated)
                        : find_task_impl(project, id, include_deleted, true);
    KIV_RETURN_IF_ERROR(found);
    if (*found) {
      std::string found_id = (*found)->id;
      return ResolvedRef{std::move(found_id), std::move(*named), tolerated ? std::nullopt : std::move(*found)};
    }
  }
  std::string suffix(rest);
  for (char& c : suffix) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // The suffix is matched against the ids the keys name; only the tasks
  // that match are read, to drop deleted ones.
  auto entries = stored_task_entries(project, [&](std::string_view key) {
    if (key.size() < suffix.size()) return false;
    return names_id(key.substr(key.size() - suffix.size()), suffix) && Ulid::parse(key).has_value();
  });
  KIV_RETURN_IF_ERROR(entries);
  std::vector<std::string> ids;
  if (!*entries) {
    auto tasks = load_tasks(project, include_deleted);
    KIV_RETURN_IF_ERROR(tasks);
    ids = match_id_suffix(*tasks, suffix);
  } else {
    for (const auto& entry : **entries) {
      auto id = Ulid::parse(entry.first);
      if (!id) continue;
      std::string canonical = id->to_string();
      if (std::string_view(canonical).ends_with(suffix)) ids.push_back(std::move(canonical));
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::string> matches;
  std::optional<Task> matched;
  for (const std::string& id : ids) {
    // Every key that names `id` ends in the suffix and parses, so the
    // entries already read hold all of them.
    bool tolerated = true;
    auto task = *entries ? task_among(project, **entries, id, include_deleted, true, &tolerated)
                         : find_task_impl(project, id, include_deleted, true);
    KIV_RETURN_IF_ERROR(task);
    if (!*task) continue;
    matches.push_back(id);
    if (!tolerated) matched = std::move(*task);
  }
  if (matches.empty()) return fail("task '{}' not found", rest);
  if (matches.size() > 1) return fail("task reference '{}' is ambiguous", rest);
  return ResolvedRef{std::move(matches.front()), std::move(*entries), std::move(matched)};
}

}  // namespace

Result<std::string> resolve_task_ref(const Project& project, std::string_view reference, bool include_deleted) {
  auto resolved = resolve_ref(project, reference, include_deleted);
  KIV_RETURN_IF_ERROR(resolved);
  return std::move(resolved->id);
}

Result<std::optional<Task>> find_task_by_ref(const Project& project, std::string_view reference, bool include_deleted) {
  auto resolved = resolve_ref(project, reference, include_deleted);
  KIV_RETURN_IF_ERROR(resolved);
  if (resolved->task) return std::move(resolved->task);
  if (!resolved->entries) return find_task(project, resolved->id, include_deleted);
  return task_among(project, *resolved->entries, resolved->id, include_deleted, false);
}

Result<std::string> parse_task_id(std::string_view text) {
  // Ids as kiv writes them are canonical already.
  if (is_canonical_ulid_text(text)) return std::string(text);
  auto id = Ulid::parse(text);
  if (!id) return std::unexpected(std::move(id.error()).context(fmt::format("invalid task id '{}'", text)));
  return id->to_string();
}

std::string now_timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(buffer, n);
}

ShortId::ShortId(std::string_view id) : text_("kiv-") {
  text_ += id.size() > 7 ? id.substr(id.size() - 7) : id;
}

nlohmann::json short_id_json(std::string_view id) { return ShortId(id).text(); }

std::vector<std::string> collect_short_ids_lenient(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    out.push_back(id.size() < 8 ? "kiv-" + id : ShortId(id).text());
  }
  return out;
}

}  // namespace kiv
