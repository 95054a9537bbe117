#include "src/task/task_json.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/common/parallel.h"
#include "src/db/tasks.h"
#include "src/json/json.h"

namespace kiv {
namespace {

enum class TaskMember {
  kId, kTitle, kDescription, kType, kPriority, kStatus, kEffort, kParent,
  kCreatedAt, kUpdatedAt, kDeletedAt, kLabels, kBlockers, kLogs,
};

enum class LogMember { kId, kTimestamp, kMessage };

[[noreturn]] void broken_invariant(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// A short fixed text held in a padded array, so that it is copied with one
// store of all sixteen bytes and the cursor then moved by its size.
struct Piece {
  char bytes[16] = {};
  std::size_t size = 0;

  constexpr Piece() = default;
  // The three texts one after another.
  constexpr Piece(std::string_view a, std::string_view b, std::string_view c) {
    if (a.size() + b.size() + c.size() > sizeof bytes) broken_invariant("a JSON piece must fit in 16 bytes");
    for (std::string_view part : {a, b, c}) {
      for (char ch : part) bytes[size++] = ch;
    }
  }
};

// Requires: `dst` has room for 16 bytes.
char* put(char* dst, const Piece& piece) {
  std::memcpy(dst, piece.bytes, sizeof piece.bytes);
  return dst + piece.size;
}

constexpr std::size_t kPieceRoom = sizeof(Piece::bytes);

template <class Member>
struct Key {
  Member member;
  std::string_view name;
  Piece piece;  // the quoted name and the colon

  constexpr Key(Member m, std::string_view n) : member(m), name(n), piece("\"", n, "\":") {}
};

// Every member of the two objects, in record order; the one list of which
// keys a task object has.
constexpr std::array<Key<TaskMember>, 14> kTaskRecordOrder = {{
    {TaskMember::kId, "id"},
    {TaskMember::kTitle, "title"},
    {TaskMember::kDescription, "description"},
    {TaskMember::kType, "type"},
    {TaskMember::kPriority, "priority"},
    {TaskMember::kStatus, "status"},
    {TaskMember::kEffort, "effort"},
    {TaskMember::kParent, "parent"},
    {TaskMember::kCreatedAt, "created_at"},
    {TaskMember::kUpdatedAt, "updated_at"},
    {TaskMember::kDeletedAt, "deleted_at"},
    {TaskMember::kLabels, "labels"},
    {TaskMember::kBlockers, "blockers"},
    {TaskMember::kLogs, "logs"},
}};

constexpr std::array<Key<LogMember>, 3> kLogRecordOrder = {{
    {LogMember::kId, "id"},
    {LogMember::kTimestamp, "timestamp"},
    {LogMember::kMessage, "message"},
}};

template <class Member, std::size_t N>
constexpr std::array<Key<Member>, N> in_key_order(std::array<Key<Member>, N> keys) {
  std::sort(keys.begin(), keys.end(), [](const Key<Member>& a, const Key<Member>& b) { return a.name < b.name; });
  return keys;
}

constexpr auto kTaskKeyOrder = in_key_order(kTaskRecordOrder);
constexpr auto kLogKeyOrder = in_key_order(kLogRecordOrder);

struct Rules {
  bool key_order;
  bool display_ids;
  bool logs;
};

constexpr Rules rules_of(TaskJsonForm form) {
  switch (form) {
    case TaskJsonForm::kFull: return {false, true, true};
    case TaskJsonForm::kListing: return {true, true, false};
    case TaskJsonForm::kExport: return {true, false, true};
  }
  return {false, true, true};
}

// The enum words are the fixed lower-case words of src/db/task.h, which
// need no escape; they are written quoted as they are.
Piece quoted_word(std::string_view word) { return Piece("\"", word, "\""); }

const Piece& priority_piece(Priority priority) {
  static const Piece pieces[] = {quoted_word(priority_word(Priority::High)),
                                 quoted_word(priority_word(Priority::Medium)),
                                 quoted_word(priority_word(Priority::Low))};
  return pieces[static_cast<int>(priority)];
}

const Piece& status_piece(TaskStatus status) {
  static const Piece pieces[] = {quoted_word(status_word(TaskStatus::Open)),
                                 quoted_word(status_word(TaskStatus::InProgress)),
                                 quoted_word(status_word(TaskStatus::Closed))};
  return pieces[static_cast<int>(status)];
}

const Piece& effort_piece(Effort effort) {
  static const Piece pieces[] = {quoted_word(effort_word(Effort::Low)), quoted_word(effort_word(Effort::Medium)),
                                 quoted_word(effort_word(Effort::High))};
  return pieces[static_cast<int>(effort)];
}

// The most bytes an id takes in either form: the display form is "kiv-" and
// at most the id itself.
std::size_t id_bound(std::string_view id) { return json_string_bound(id.size() + 4); }

// The display form is ShortId's text, "kiv-" and the id's last 7 characters
// (the whole id when shorter), escaped as any text.
char* write_id(std::string_view id, bool display, char* dst) {
  if (!display) return write_json_string(id, dst);
  std::memcpy(dst, "\"kiv-", 5);
  dst = write_json_escaped(id.size() > 7 ? id.substr(id.size() - 7) : id, dst + 5);
  *dst++ = '"';
  return dst;
}

char* write_null(char* dst) {
  std::memcpy(dst, "null", 4);
  return dst + 4;
}

std::size_t log_entry_bound(const LogEntry& entry) {
  return 2 + 3 * (1 + kPieceRoom) + id_bound(entry.id) + json_string_bound(entry.timestamp.size()) +
         json_string_bound(entry.message.size());
}

// Room for the braces, every key with its comma, the fixed values (enum
// words and nulls, each given a whole piece's room) and the brackets of the
// three lists.
constexpr std::size_t kTaskFixedBound = 2 + 14 * (1 + kPieceRoom) + 5 * kPieceRoom + 3 * 2;

// The most bytes the task object takes in any form.
std::size_t task_bound(const Task& task) {
  std::size_t bound = kTaskFixedBound + id_bound(task.id) + json_string_bound(task.title.size()) +
                      json_string_bound(task.description.size()) + json_string_bound(task.task_type.size()) +
                      json_string_bound(task.created_at.size()) + json_string_bound(task.updated_at.size());
  if (task.parent) bound += id_bound(*task.parent);
  if (task.deleted_at) bound += json_string_bound(task.deleted_at->size());
  for (const auto& label : task.labels) bound += json_string_bound(label.size()) + 1;
  for (const auto& id : task.blockers) bound += id_bound(id) + 1;
  for (const auto& entry : task.logs) bound += log_entry_bound(entry) + 1;
  return bound;
}

char* write_log_entry(const LogEntry& entry, const Rules& rules, char* dst) {
  *dst++ = '{';
  bool first = true;
  for (const auto& key : rules.key_order ? kLogKeyOrder : kLogRecordOrder) {
    if (!first) *dst++ = ',';
    first = false;
    dst = put(dst, key.piece);
    switch (key.member) {
      case LogMember::kId: dst = write_id(entry.id, rules.display_ids, dst); break;
      case LogMember::kTimestamp: dst = write_json_string(entry.timestamp, dst); break;
      case LogMember::kMessage: dst = write_json_string(entry.message, dst); break;
    }
  }
  *dst++ = '}';
  return dst;
}

char* write_member(const Task& task, TaskMember member, const Rules& rules, char* dst) {
  switch (member) {
    case TaskMember::kId: return write_id(task.id, rules.display_ids, dst);
    case TaskMember::kTitle: return write_json_string(task.title, dst);
    case TaskMember::kDescription: return write_json_string(task.description, dst);
    case TaskMember::kType: return write_json_string(task.task_type, dst);
    case TaskMember::kPriority: return put(dst, priority_piece(task.priority));
    case TaskMember::kStatus: return put(dst, status_piece(task.status));
    case TaskMember::kEffort: return put(dst, effort_piece(task.effort));
    case TaskMember::kParent: return task.parent ? write_id(*task.parent, rules.display_ids, dst) : write_null(dst);
    case TaskMember::kCreatedAt: return write_json_string(task.created_at, dst);
    case TaskMember::kUpdatedAt: return write_json_string(task.updated_at, dst);
    case TaskMember::kDeletedAt: return task.deleted_at ? write_json_string(*task.deleted_at, dst) : write_null(dst);
    case TaskMember::kLabels: return write_json_string_array(task.labels, dst);
    case TaskMember::kBlockers:
      *dst++ = '[';
      for (std::size_t i = 0; i < task.blockers.size(); ++i) {
        if (i > 0) *dst++ = ',';
        dst = write_id(task.blockers[i], rules.display_ids, dst);
      }
      *dst++ = ']';
      return dst;
    case TaskMember::kLogs:
      *dst++ = '[';
      for (std::size_t i = 0; i < task.logs.size(); ++i) {
        if (i > 0) *dst++ = ',';
        dst = write_log_entry(task.logs[i], rules, dst);
      }
      *dst++ = ']';
      return dst;
  }
  return dst;
}

char* write_task(const Task& task, const Rules& rules, char* dst) {
  *dst++ = '{';
  bool first = true;
  for (const auto& key : rules.key_order ? kTaskKeyOrder : kTaskRecordOrder) {
    if (key.member == TaskMember::kLogs && !rules.logs) continue;
    if (!first) *dst++ = ',';
    first = false;
    dst = put(dst, key.piece);
    dst = write_member(task, key.member, rules, dst);
  }
  *dst++ = '}';
  return dst;
}

std::string display_id(std::string_view id) { return ShortId(id).text(); }

}  // namespace

void write_task_json(const Task& task, TaskJsonForm form, std::string& out) {
  const Rules rules = rules_of(form);
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + task_bound(task), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write_task(task, rules, data + at) - data);
  });
}

namespace {

// A long listing is cut into blocks of this many tasks (some tens of
// kilobytes of text), written on the loop threads into a ring of texts and
// handed to the stream in order as they complete. The ring bounds the text
// in memory to a few blocks per thread whatever the listing's length, and
// the threads are woken once for the whole listing.
constexpr std::size_t kBlockTasks = 128;
constexpr unsigned kBlocksPerThread = 2;

struct Block {
  std::string text;
  std::vector<std::size_t> ends;  // where each task's record ends in `text`
  // The index of the block whose text `text` holds; kNoBlock before the
  // first, kFailed once the listing has stopped.
  std::atomic<unsigned> ready{kNoBlock};

  static constexpr unsigned kNoBlock = ~0u;
  static constexpr unsigned kFailed = ~0u - 1;
};

// The listing's blocks as the threads share them. Block b is written into
// ring[b % ring.size()], which holds block b - ring.size() until that one
// has been handed on; a block is claimed only once its place is free, so a
// claimed block is always written (or the listing stopped).
class BlockRing {
 public:
  BlockRing(unsigned blocks, unsigned places) : blocks_(blocks), ring_(places) {}

  // Claims the next block to write, when there is one and its place is
  // free; waits for a place when `wait` holds. nullopt when there is none
  // left to claim (or the listing stopped).
  std::optional<unsigned> claim(bool wait) {
    unsigned next = next_.load();
    for (;;) {
      if (stopped_.load() || next >= blocks_) return std::nullopt;
      const unsigned handed = handed_.load(std::memory_order_acquire);
      if (next - handed >= ring_.size()) {
        if (!wait) return std::nullopt;
        handed_.wait(handed);
        next = next_.load();
        continue;
      }
      if (next_.compare_exchange_weak(next, next + 1)) return next;
    }
  }

  Block& place_of(unsigned block) { return ring_[block % ring_.size()]; }

  void mark_written(unsigned block) {
    std::atomic<unsigned>& ready = ring_[block % ring_.size()].ready;
    ready.store(block, std::memory_order_release);
    ready.notify_all();
  }

  // Waits until block `block` is written; false when the listing stopped.
  bool wait_written(unsigned block) {
    std::atomic<unsigned>& ready = ring_[block % ring_.size()].ready;
    for (;;) {
      if (stopped_.load()) return false;
      const unsigned now = ready.load(std::memory_order_acquire);
      if (now == block) return true;
      if (now == Block::kFailed) return false;
      ready.wait(now);
    }
  }

  bool is_written(unsigned block) {
    return ring_[block % ring_.size()].ready.load(std::memory_order_acquire) == block;
  }

  // Frees the place of block `block`, which has been handed to the stream.
  void mark_handed(unsigned block) {
    handed_.store(block + 1, std::memory_order_release);
    handed_.notify_all();
  }

  // Ends the listing: every thread waiting is woken and finds it stopped.
  void stop() {
    stopped_.store(true);
    handed_.store(Block::kFailed);
    handed_.notify_all();
    for (Block& place : ring_) {
      place.ready.store(Block::kFailed);
      place.ready.notify_all();
    }
  }

 private:
  const unsigned blocks_;
  std::vector<Block> ring_;
  std::atomic<unsigned> next_{0};    // the first block not yet claimed
  std::atomic<unsigned> handed_{0};  // the first block not yet handed on
  std::atomic<bool> stopped_{false};
};

// Writes each task's record to `out`: `separator` (when not 0) before every
// object but the first, the object in `form`, `terminator` (when not 0).
// The stream is handed the text a chunk at a time, a chunk being all the
// records up to the one that fills it, on whichever threads the records
// were written; with `stop_on_failure`, the first failed write of a chunk
// ends the listing and the call returns false.
bool write_task_records(std::span<const Task* const> tasks, TaskJsonForm form, char separator, char terminator,
                        bool stop_on_failure, ChunkedOutput& out) {
  auto write_record = [&](std::size_t i, std::string& text) {
    if (i > 0 && separator != 0) text += separator;
    write_task_json(*tasks[i], form, text);
    if (terminator != 0) text += terminator;
  };
  const unsigned slots = quib::loop_threads(tasks.size(), 2 * kBlockTasks);
  // (A listing whose blocks the ring could not number is left to one thread.)
  if (slots == 1 || tasks.size() / kBlockTasks >= Block::kFailed) {
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      write_record(i, out.text());
      if (!out.flush_if_full() && stop_on_failure) return false;
    }
    return true;
  }

  const auto blocks = static_cast<unsigned>((tasks.size() + kBlockTasks - 1) / kBlockTasks);
  BlockRing ring(blocks, kBlocksPerThread * slots);
  std::mutex failure_mutex;
  std::exception_ptr failure;
  bool write_failed = false;
  // Requires: `block` was claimed by the calling thread.
  auto write_block = [&](unsigned block) {
    try {
      Block& place = ring.place_of(block);
      place.text.clear();
      place.ends.clear();
      const std::size_t end = std::min(tasks.size(), (std::size_t{block} + 1) * kBlockTasks);
      for (std::size_t i = std::size_t{block} * kBlockTasks; i < end; ++i) {
        write_record(i, place.text);
        place.ends.push_back(place.text.size());
      }
      ring.mark_written(block);
    } catch (...) {
      {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
      ring.stop();
    }
  };
  // Hands the records of a written block to `out` one at a time, so that
  // the stream sees the same chunks as from the calling thread alone.
  auto hand_on = [&](unsigned block) {
    const Block& place = ring.place_of(block);
    std::size_t begin = 0;
    for (const std::size_t end : place.ends) {
      out.text().append(place.text, begin, end - begin);
      begin = end;
      if (!out.flush_if_full() && stop_on_failure) return false;
    }
    return true;
  };
  quib::LoopThreads::shared().run(slots, [&](unsigned slot) {
    if (slot != 0) {
      while (const auto block = ring.claim(true)) write_block(*block);
      return;
    }
    // The calling thread hands the blocks on in order. It writes blocks
    // itself while the next is not ready, so that the listing finishes even
    // when no helper runs beside it (LoopThreads may run the other slots
    // after this one).
    for (unsigned block = 0; block < blocks;) {
      if (ring.is_written(block)) {
        if (!hand_on(block)) {
          write_failed = true;
          ring.stop();
          return;
        }
        ring.mark_handed(block);
        ++block;
      } else if (const auto own = ring.claim(false)) {
        write_block(*own);
      } else if (!ring.wait_written(block)) {
        return;
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
  return !write_failed;
}

}  // namespace

void write_tasks_json_array(std::span<const Task> tasks, TaskJsonForm form, ChunkedOutput& out) {
  write_tasks_json_array_in_order(task_pointers(tasks), form, out);
}

void write_tasks_json_array_in_order(std::span<const Task* const> order, TaskJsonForm form, ChunkedOutput& out) {
  out.text() += '[';
  write_task_records(order, form, ',', 0, false, out);
  out.text() += ']';
}

bool write_tasks_json_lines(std::span<const Task> tasks, TaskJsonForm form, ChunkedOutput& out) {
  return write_task_records(task_pointers(tasks), form, 0, '\n', true, out);
}

void serialize_task(const Task& task, std::string& out) { write_task_json(task, TaskJsonForm::kFull, out); }

void serialize_log_entry(const LogEntry& entry, std::string& out) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + log_entry_bound(entry), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write_log_entry(entry, rules_of(TaskJsonForm::kFull), data + at) - data);
  });
}

nlohmann::json task_to_json_value(const Task& task) {
  nlohmann::json blockers = nlohmann::json::array();
  for (const auto& id : task.blockers) blockers.push_back(display_id(id));
  nlohmann::json logs = nlohmann::json::array();
  for (const auto& entry : task.logs) {
    logs.push_back(nlohmann::json{{"id", display_id(entry.id)},
                                  {"timestamp", entry.timestamp},
                                  {"message", entry.message}});
  }
  nlohmann::json value = nlohmann::json::object();
  value["id"] = display_id(task.id);
  value["title"] = task.title;
  value["description"] = task.description;
  value["type"] = task.task_type;
  value["priority"] = priority_to_json(task.priority);
  value["status"] = status_to_json(task.status);
  value["effort"] = effort_to_json(task.effort);
  value["parent"] = task.parent ? nlohmann::json(display_id(*task.parent)) : nlohmann::json();
  value["created_at"] = task.created_at;
  value["updated_at"] = task.updated_at;
  value["deleted_at"] = task.deleted_at ? nlohmann::json(*task.deleted_at) : nlohmann::json();
  value["labels"] = task.labels;
  value["blockers"] = std::move(blockers);
  value["logs"] = std::move(logs);
  return value;
}

void tasks_json_array(std::span<const Task> tasks, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (i > 0) out += ',';
    serialize_task(tasks[i], out);
  }
  out += ']';
}

std::string task_json_text(const Task& task) {
  std::string out;
  serialize_task(task, out);
  return out;
}

std::string labels_json_text(std::span<const std::string> labels) {
  std::string out;
  write_json_string_array(labels, out);
  return out;
}

nlohmann::json collect_log_entries_json(std::span<const LogEntry> entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& entry : entries) {
    list.push_back(nlohmann::json{
        {"id", entry.id}, {"timestamp", entry.timestamp}, {"message", entry.message}});
  }
  return list;
}

}  // namespace kiv
