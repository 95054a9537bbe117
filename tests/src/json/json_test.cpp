#include "src/json/json.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/common/parallel.h"
#include "src/db/export_json.h"
#include "src/task/task_json.h"
#include "tests/src/output/capture.h"

namespace kiv {
namespace {

std::string as_json(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"caf\xc3\xa9 \xf0\x9f\x9a\x80", "\"caf\xc3\xa9 \xf0\x9f\x9a\x80\""},
      {"", R"("")"},
      // Escapes at the edges of the plain runs between them.
      {"\"lead", R"("\"lead")"},
      {"trail\\", R"("trail\\")"},
      {"a\n\n\x1f" "b", R"("a\n\n\u001fb")"},
      // Every control byte, and what lies just around them.
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16),
       R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f")"},
      {"\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
       R"("\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f")"},
      {" !#[]^_`{|}~\x7f", "\" !#[]^_`{|}~\x7f\""},
      // Invalid UTF-8 and high bytes pass through, in short and long texts.
      {"\xff\xfe\xc3", "\"\xff\xfe\xc3\""},
      {"\x80\x9f\xa0\xbf\xc0\xdf\xe0\xef\xf0\xff\x80\x9f\xa0\xbf\xc0\xdf\xe0",
       "\"\x80\x9f\xa0\xbf\xc0\xdf\xe0\xef\xf0\xff\x80\x9f\xa0\xbf\xc0\xdf\xe0\""},
      {"0123456789abcdef0123456789abcdef\"", R"("0123456789abcdef0123456789abcdef\"")"},
  };
  for (const auto& c : cases) EXPECT_EQ(as_json(c.text), c.json) << c.json;

  // Plain text is passed over in words of eight and sixteen bytes, the tail
  // as the word that ends the text: a byte to escape is found at every
  // place, alone or with a second one later, next to multi-byte and high
  // bytes too; both through the text writer and the one that writes at a
  // cursor.
  const std::pair<char, std::string> specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"},
                                                   {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  for (std::size_t n = 1; n <= 40; ++n) {
    for (std::size_t at = 0; at < n; ++at) {
      for (std::size_t second : {n, n - 1, at + 9, at + 17}) {
        for (const auto& [special, escaped] : specials) {
          std::string text(n, 'a');
          if (n > 3) text.replace(0, 2, "\xc3\xa9");
          text[n - 1] = '\x7f';
          text[at] = special;
          if (second < n) text[second] = special;
          std::string expected = "\"";
          for (char c : text) expected += c == special ? escaped : std::string(1, c);
          expected += '"';
          EXPECT_EQ(as_json(text), expected) << n << " " << at << " " << second;
          std::string room(json_string_bound(n), '\0');
          const char* end = write_json_string(text, room.data());
          EXPECT_EQ(std::string_view(room.data(), end), expected) << n << " " << at << " " << second;
        }
      }
    }
  }
}

TEST(JsonValue, CompactForms) {
  struct Case {
    nlohmann::ordered_json value;
    std::string json;
  };
  const std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-42, "-42"},
      {18446744073709551615ull, "18446744073709551615"},
      {1.0, "1.0"},
      {0.25, "0.25"},
      {std::nan(""), "null"},
      {nlohmann::ordered_json::array(), "[]"},
      {nlohmann::ordered_json::object(), "{}"},
      {{{"z", 1}, {"a", {1, "x\n", nullptr}}}, R"({"z":1,"a":[1,"x\n",null]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(c.value), c.json) << c.json;

  // The sorted value type writes its members in byte order of the keys.
  nlohmann::json sorted = {{"b", 1}, {"B", 2}, {"a", 3}};
  EXPECT_EQ(json_text(sorted), R"({"B":2,"a":3,"b":1})");
}

TEST(JsonStringArray, Forms) {
  std::string out;
  write_json_string_array(std::vector<std::string>{}, out);
  EXPECT_EQ(out, "[]");
  out.clear();
  write_json_string_array(std::vector<std::string>{"a", "\"b\""}, out);
  EXPECT_EQ(out, R"(["a","\"b\""])");
}

Task sample_task() {
  Task task;
  task.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
  task.title = "Fix \"login\"\tnow\n\x01 caf\xc3\xa9";
  task.description = "back\\slash";
  task.task_type = "bug";
  task.priority = Priority::High;
  task.status = TaskStatus::InProgress;
  task.effort = Effort::Low;
  task.parent = "01HZX3K4M5N6P7Q8R9S0PARENT";
  task.created_at = "2024-05-01T09:30:00Z";
  task.updated_at = "2024-05-02T10:00:00Z";
  task.deleted_at = "2024-05-03T11:00:00Z";
  task.labels = {"A", "a", "b"};
  task.blockers = {"01HZX3K4M5N6P7Q8R9S0BLOCK1", "01HZX3K4M5N6P7Q8R9S0BLOCK2"};
  task.logs = {{"01HZX3K4M5N6P7Q8R9S0LOGAAA", "2024-05-02T10:00:00Z", "found it"}};
  return task;
}

Task bare_task() {
  Task task;
  task.id = "01HZX3K4M5N6P7Q8R9S0T1V2W3";
  task.title = 't';
  task.task_type = "task";
  task.created_at = "2024-05-01T09:30:00Z";
  task.updated_at = "2024-05-01T09:30:00Z";
  return task;
}

// Ids a damaged or foreign document may hold: shorter than a display id's
// tail, or with bytes to escape in the part shown.
Task odd_ids_task() {
  Task odd = sample_task();
  odd.id = "01HZX3K4M5N6P7Q8R9S0\"\\\n\x01\xc3\xa9";
  odd.parent = "";
  odd.blockers = {"a\"b", "", "1234567", "12345678", "01HZX3K4M5N6P7Q8R9\x1f" "BLOCK"};
  odd.logs = {{"\t", "", ""}, {"01HZX3K4M5N6P7Q8R9S0LOG\"\"\"", "\x7f", "\xc3\xa9"}};
  return odd;
}

// Every text at its longest escape, against the room a task is given.
Task widest_task() {
  Task widest;
  widest.id = std::string(26, '\x01');
  widest.title = std::string(100, '\x02');
  widest.description = std::string(1000, '\x03');
  widest.task_type = std::string(3, '\x04');
  widest.priority = Priority::Low;
  widest.status = TaskStatus::InProgress;
  widest.effort = Effort::High;
  widest.parent = std::string(30, '\x05');
  widest.created_at = std::string(20, '\x06');
  widest.updated_at = std::string(20, '\x07');
  widest.deleted_at = std::string(20, '\x0e');
  widest.labels = {std::string(5, '\x0f'), "", std::string(1, '\x10')};
  widest.blockers = {std::string(26, '\x11'), std::string(2, '\x12')};
  widest.logs = {{std::string(26, '\x13'), std::string(20, '\x14'), std::string(300, '\x15')}};
  return widest;
}

TEST(TaskJson, SerializeInRecordOrder) {
  EXPECT_EQ(task_json_text(sample_task()),
            R"({"id":"kiv-0T1V2W3","title":"Fix \"login\"\tnow\n\u0001 caf)"
            "\xc3\xa9"
            R"(","description":"back\\slash","type":"bug","priority":"high",)"
            R"("status":"in_progress","effort":"low","parent":"kiv-0PARENT",)"
            R"("created_at":"2024-05-01T09:30:00Z","updated_at":"2024-05-02T10:00:00Z",)"
            R"("deleted_at":"2024-05-03T11:00:00Z","labels":["A","a","b"],)"
            R"("blockers":["kiv-0BLOCK1","kiv-0BLOCK2"],)"
            R"("logs":[{"id":"kiv-0LOGAAA","timestamp":"2024-05-02T10:00:00Z","message":"found it"}]})");
  EXPECT_EQ(task_json_text(bare_task()),
            R"({"id":"kiv-0T1V2W3","title":"t","description":"","type":"task","priority":"medium",)"
            R"("status":"open","effort":"medium","parent":null,"created_at":"2024-05-01T09:30:00Z",)"
            R"("updated_at":"2024-05-01T09:30:00Z","deleted_at":null,"labels":[],"blockers":[],)"
            R"("logs":[]})");
}

TEST(TaskJson, ValueFormSortsKeys) {
  nlohmann::json value = task_to_json_value(bare_task());
  EXPECT_EQ(json_object_keys(value),
            (std::vector<std::string>{"blockers", "created_at", "deleted_at", "description",
                                      "effort", "id", "labels", "logs", "parent", "priority",
                                      "status", "title", "type", "updated_at"}));
  value.erase("logs");
  EXPECT_EQ(json_text(value),
            R"({"blockers":[],"created_at":"2024-05-01T09:30:00Z","deleted_at":null,)"
            R"("description":"","effort":"medium","id":"kiv-0T1V2W3","labels":[],"parent":null,)"
            R"("priority":"medium","status":"open","title":"t","type":"task",)"
            R"("updated_at":"2024-05-01T09:30:00Z"})");
  // The value form carries the same texts as the record form.
  nlohmann::json full = task_to_json_value(sample_task());
  EXPECT_EQ(full, nlohmann::json::parse(task_json_text(sample_task())));
}

// The listing and export forms are written straight from the task; they
// must stay the texts of the JSON values that define them.
TEST(TaskJson, WrittenFormsMatchTheValueForms) {
  Task live = sample_task();
  live.parent.reset();
  live.deleted_at.reset();
  live.logs.push_back({"01HZX3K4M5N6P7Q8R9S0LOGBBB", "2024-05-02T11:00:00Z", "\"quoted\"\nnext"});
  const std::vector<Task> tasks = {bare_task(), sample_task(), live, odd_ids_task(), widest_task()};
  for (const Task& task : tasks) {
    EXPECT_EQ(nlohmann::json::parse(task_json_text(task)), task_to_json_value(task));
    nlohmann::json listing = task_to_json_value(task);
    listing.erase("logs");
    std::string listed;
    write_task_json(task, TaskJsonForm::kListing, listed);
    EXPECT_EQ(listed, json_text(listing));

    std::string exported;
    write_task_json(task, TaskJsonForm::kExport, exported);
    EXPECT_EQ(exported, json_text(task_to_export_json(task)));
  }
}

TEST(TaskJson, Arrays) {
  std::string out;
  tasks_json_array(std::vector<Task>{}, out);
  EXPECT_EQ(out, "[]");
  out.clear();
  std::vector<Task> two = {bare_task(), bare_task()};
  tasks_json_array(two, out);
  EXPECT_EQ(out, "[" + task_json_text(two[0]) + "," + task_json_text(two[1]) + "]");
  EXPECT_EQ(labels_json_text(sample_task().labels), R"(["A","a","b"])");
}

// Tasks that differ from each other, so that an object out of place shows.
std::vector<Task> numbered_tasks(std::size_t count) {
  std::vector<Task> tasks(count, sample_task());
  for (std::size_t i = 0; i < count; ++i) tasks[i].title = "task " + std::to_string(i);
  return tasks;
}

// The thread limits a listing is written under: the calling thread alone,
// and as many threads as a loop may take.
constexpr unsigned kThreadLimits[] = {1, quib::kMaxLoopThreads};

// Restores the loop threads' limit when a test ends.
struct ThreadLimit {
  explicit ThreadLimit(unsigned limit) { quib::loop_thread_limit = limit; }
  ~ThreadLimit() { quib::loop_thread_limit = quib::kMaxLoopThreads; }
};

// A long listing is written on several threads in blocks, or on the calling
// thread a chunk at a time; what reaches the stream is the listing written
// one object after another, for counts around a block's size and many
// blocks (and chunks) more than the threads hold at once.
TEST(TaskJson, ListingsReachTheStreamWholeAndInOrder) {
  for (unsigned threads : kThreadLimits) {
    ThreadLimit limit(threads);
    for (std::size_t count : {0, 1, 2, 127, 128, 129, 257, 1000, 5000}) {
      const std::vector<Task> tasks = numbered_tasks(count);
      for (TaskJsonForm form : {TaskJsonForm::kFull, TaskJsonForm::kListing, TaskJsonForm::kExport}) {
        std::string array = "[", lines;
        for (std::size_t i = 0; i < count; ++i) {
          if (i > 0) array += ',';
          write_task_json(tasks[i], form, array);
          write_task_json(tasks[i], form, lines);
          lines += '\n';
        }
        array += ']';
        EXPECT_EQ(captured_output([&](ChunkedOutput& out) { write_tasks_json_array(tasks, form, out); }), array)
            << count;
        EXPECT_EQ(captured_output([&](ChunkedOutput& out) { EXPECT_TRUE(write_tasks_json_lines(tasks, form, out)); }),
                  lines)
            << count;
      }
    }
  }
}

// A failed write ends a JSON Lines listing, on one thread or several: the
// call reports it and returns (a thread left waiting would hang it).
TEST(TaskJson, FailedWriteEndsTheLines) {
  const std::vector<Task> tasks = numbered_tasks(3000);
  for (unsigned threads : kThreadLimits) {
    ThreadLimit thread_limit(threads);
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    ChunkedOutput out(full);
    EXPECT_FALSE(write_tasks_json_lines(tasks, TaskJsonForm::kExport, out));
    EXPECT_TRUE(std::ferror(full));
    std::fclose(full);
  }
}

TEST(BindingsJson, PrettyForm) {
  EXPECT_EQ(bindings_json_pretty({}), "{\n  \"bindings\": {}\n}");
  EXPECT_EQ(bindings_json_pretty({{"/w/b", "two"}, {"/w/a\"q", "one"}}),
            "{\n  \"bindings\": {\n    \"/w/a\\\"q\": \"one\",\n    \"/w/b\": \"two\"\n  }\n}");
}

TEST(JsonRead, ParseErrorsCarryPosition) {
  auto good = parse_json(R"({"b":1,"a":[true]})");
  ASSERT_TRUE(good);
  EXPECT_EQ(json_object_keys(*good), (std::vector<std::string>{"a", "b"}));

  auto bad = parse_json("{\n  \"a\": tru\n}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().ends_with(" at line 2 column 11")) << bad.error().message();
  EXPECT_FALSE(parse_json("{} x"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_FALSE(parse_json("\"\xff\""));

  Error wrapped = wrap_json_error_with_message(bad.error(), "invalid bindings file 'f'");
  EXPECT_EQ(wrapped.message(), "invalid bindings file 'f'");
  EXPECT_EQ(wrapped.causes(), std::vector<std::string>{bad.error().message()});
}

TEST(JsonRead, ShapeErrorTexts) {
  const std::vector<std::string_view> two = {"open", "closed"};
  const std::vector<std::string_view> three = {"low", "medium", "high"};
  struct Case {
    Error error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {json_missing_field("title"), "missing field `title`"},
      {json_duplicate_field("bindings"), "duplicate field `bindings`"},
      {json_unknown_variant("x", two), "unknown variant `x`, expected `open` or `closed`"},
      {json_unknown_variant("x", three),
       "unknown variant `x`, expected one of `low`, `medium`, `high`"},
      {json_invalid_type(5, "a string"), "invalid type: integer `5`, expected a string"},
      {json_invalid_type("x", "a map"), "invalid type: string \"x\", expected a map"},
      {json_invalid_type(nlohmann::json::array(), "a string"),
       "invalid type: sequence, expected a string"},
      {json_invalid_type(1.5, "u32"), "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(TaskIds, MatchIdSuffix) {
  std::vector<Task> tasks(3);
  tasks[0].id = "01HZX3K4M5N6P7Q8R9SK4ZQ7P2";
  tasks[1].id = "01HZX3K4M5N6P7Q8R9SM8ZQ7P2";
  tasks[2].id = "01HZX3K4M5N6P7Q8R9S0000001";
  EXPECT_EQ(match_id_suffix(tasks, "K4ZQ7P2"), std::vector<std::string>{tasks[0].id});
  EXPECT_EQ(match_id_suffix(tasks, "ZQ7P2"), (std::vector<std::string>{tasks[0].id, tasks[1].id}));
  EXPECT_EQ(match_id_suffix(tasks, "zq7p2"), std::vector<std::string>{});
  EXPECT_EQ(match_id_suffix(tasks, "").size(), 3u);
}

}  // namespace
}  // namespace kiv
