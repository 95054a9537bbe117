/*
 * Checks the steps that turn JSON Lines input into tasks: splitting a descriptor into lines,
 * recognising blank ones, reading a line as a task and normalising its id. Each step is tested
 * alone, with no test passing the result of one to the next. Failures are compared by exact
 * message, including the column, so a change in the order of the reader's checks can show up here
 * as a different text. The line splitter runs on real temporary files, which a fixture opens and
 * closes.
 */
#include "src/json/jsonl_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(JsonlReader, ReadsTheObjectForm) {
  std::string line =
      R"( {"blockers":["01J00000000000000000000002"],"created_at":"c","deleted_at":"d",)"
      R"("description":"two\nlines \u00e9 \ud83d\ude00","effort":"low","id":"01j00000000000000000000001",)"
      R"("labels":["b","a"],"logs":[{"timestamp":"t","message":"m","id":"L1"},["L2","t2","m2"]],)"
      R"("parent":null,"priority":"high","status":"closed","title":"T \"q\" \\","type":"bug",)"
      R"("unknown":{"deep":[1,-2.5e3,true,false,null,{"k":[]},"s"]},"updated_at":"u"} )"
      "\r";
  auto task = read_import_task(line);
  ASSERT_TRUE(task) << task.error().message();
  // The parent stays at its default because the line gives null. The id is expected in lower case,
  // since reading a task does not normalise it.
  ImportTask expected;
  expected.id = "01j00000000000000000000001";
  expected.title = "T \"q\" \\";
  expected.description = "two\nlines \xC3\xA9 \xF0\x9F\x98\x80";
  expected.task_type = "bug";
  expected.priority = "high";
  expected.status = "closed";
  expected.effort = "low";
  expected.created_at = "c";
  expected.updated_at = "u";
  expected.deleted_at = "d";
  expected.labels = {"b", "a"};
  expected.blockers = {"01J00000000000000000000002"};
  expected.logs = {{"L1", "t", "m"}, {"L2", "t2", "m2"}};
  EXPECT_EQ(*task, expected);
}

TEST(JsonlReader, ReadsTheArrayFormWithDefaults) {
  // Ten elements are enough in the array form: the last four, deleted_at, labels, blockers and
  // logs, may be left off the end.
  auto task = read_import_task(R"(["I","T","","task","medium","open","medium",null,"c","u"])");
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(task->id, "I");
  EXPECT_EQ(task->updated_at, "u");
  EXPECT_FALSE(task->parent);
  EXPECT_FALSE(task->deleted_at);
  EXPECT_TRUE(task->labels.empty() && task->blockers.empty() && task->logs.empty());

  // The object form needs just these four fields; the others take the defaults checked below.
  auto minimal = read_import_task(R"({"id":"I","title":"T","created_at":"c","updated_at":"u"})");
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->task_type, "task");
  EXPECT_EQ(minimal->priority, "medium");
  EXPECT_EQ(minimal->status, "open");
  EXPECT_EQ(minimal->effort, "medium");
  EXPECT_EQ(minimal->description, "");
}

TEST(JsonlReader, ErrorsCarryTheirPosition) {
  const std::string nine = R"(["I","T","","task","medium","open","medium",null,"c"])";
  const std::string fifteen =
      R"(["I","T","","task","medium","open","medium",null,"c","u",null,[],[],[],1])";
  // The outer object is itself one level, so 127 brackets inside it make 128 and fail. The prefix
  // before them is five bytes long, which puts the failing bracket at column 5 + 127 = 132. With
  // 126 brackets the total is 127, which is allowed.
  const std::string deep = R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::string just_deep_enough = R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "}";
  struct Case {
    std::string line;
    std::string error;
  };
  // A missing field is reported at the closing brace, and a duplicate at the colon after the
  // repeated key. For short arrays the length in the message is the index of the first absent
  // element that has no default, not the number given: ["I","T"] reports 8, because indexes 2 to 7
  // have defaults and created_at is at index 8. An array that is too long fails at its fifteenth
  // element.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5", "invalid type: integer `5`, expected struct ImportTask at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct ImportTask at line 1 column 3"},
      {R"({"id":"A","created_at":"c"})", "missing field `title` at line 1 column 27"},
      {R"({"Title":"T","id":"A","created_at":"c","updated_at":"u"})",
       "missing field `title` at line 1 column 56"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id":"A","id":"B"})", "duplicate field `id` at line 1 column 15"},
      {nine, "invalid length 9, expected struct ImportTask with 14 elements at line 1 column 53"},
      {"[]", "invalid length 0, expected struct ImportTask with 14 elements at line 1 column 2"},
      {R"(["I","T"])", "invalid length 8, expected struct ImportTask with 14 elements at line 1 column 9"},
      {fifteen, "trailing characters at line 1 column 72"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {R"({"title":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"parent":5.5})", "invalid type: floating point `5.5`, expected a string or null at line 1 column 13"},
      {R"({"labels":"a"})", "invalid type: string \"a\", expected an array at line 1 column 13"},
      {R"({"blockers":[true]})", "invalid type: boolean `true`, expected a string at line 1 column 17"},
      {R"({"logs":[3]})", "invalid type: integer `3`, expected struct ImportLog at line 1 column 10"},
      {R"({"logs":[{"id":"L","message":"m"}]})", "missing field `timestamp` at line 1 column 33"},
      {R"({"logs":[["L","t"]]})", "invalid length 2, expected struct ImportLog with 3 elements at line 1 column 18"},
      {R"({"logs":[["L","t","m","x"]]})", "trailing characters at line 1 column 23"},
      {R"({"id":"A")", "EOF while parsing an object at line 1 column 9"},
      {R"({"labels":["a")", "EOF while parsing a list at line 1 column 14"},
      {R"({"id":"A)", "EOF while parsing a string at line 1 column 8"},
      {R"({"id":"I","title":"T","created_at":"c","updated_at":"u"}  x)",
       "trailing characters at line 1 column 59"},
      {R"({"id":"A",})", "trailing comma at line 1 column 11"},
      {R"({"id" "A"})", "expected `:` at line 1 column 7"},
      {R"({"id":"A" "t":1})", "expected `,` or `}` at line 1 column 11"},
      {R"({id:1})", "key must be a string at line 1 column 2"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":1e999})", "number out of range at line 1 column 10"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":@})", "expected value at line 1 column 6"},
      {R"({"id":"\q"})", "invalid escape at line 1 column 9"},
      {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 13"},
      {"{\"id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
      {deep, "recursion limit exceeded at line 1 column 132"},
      {R"({"x":)" + std::string(100000, '['), "recursion limit exceeded at line 1 column 132"},
  };
  for (const Case& c : cases) {
    auto task = read_import_task(c.line);
    ASSERT_FALSE(task) << c.line;
    EXPECT_EQ(task.error().message(), c.error) << c.line;
    // The position is part of the message itself, so no separate cause is attached.
    EXPECT_TRUE(task.error().causes().empty());
  }
  // This line still fails, but on the missing id. That error can only come once the nested value
  // has been skipped whole, which shows that the depth was accepted.
  auto shallow = read_import_task(just_deep_enough);
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().message().substr(0, 18), "missing field `id`");
}

TEST(JsonlReader, CanonicalImportIds) {
  auto ok = canonical_import_id("01hzabcdefghjkmnpqrstvwxyz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "01HZABCDEFGHJKMNPQRSTVWXYZ");
  struct Case {
    std::string id;
    std::string cause;
  };
  // Length is checked before characters, so the short id with a dash reports its length. It counts
  // characters, not bytes: the id ending in a two-byte letter has 27 bytes but 26 characters, and
  // fails on the letter. 26 digits of five bits hold 130 bits, so a first digit above 7 does not
  // fit in 128.
  const Case bad[] = {
      {"kiv-ABCDEFG", "invalid length"},
      {"01HZABCDEFGHJKMNPQRSTVWXY", "invalid length"},
      {"01HZABCDEFGHJKMNPQRSTVWXYZ0", "invalid length"},
      {"01HZABCDEFGHJKMNPQRSTVWXYU", "invalid character"},
      {"01HZABCDEFGHJKMNPQRSTVWXY-", "invalid character"},
      {"01HZABCDEFGHJKMNPQRSTVWXY\xC3\xA9", "invalid character"},
      {"81HZABCDEFGHJKMNPQRSTVWXYZ", "value does not fit in 128 bits"},
  };
  // The message quotes the id as it was given, and the reason is kept apart as the single cause.
  for (const Case& c : bad) {
    auto id = canonical_import_id(c.id);
    ASSERT_FALSE(id) << c.id;
    EXPECT_EQ(id.error().message(), "invalid task id '" + c.id + "'");
    EXPECT_EQ(id.error().causes(), std::vector<std::string>{c.cause}) << c.id;
  }
}

TEST(JsonlReader, BlankLinesAreUnicodeWhiteSpace) {
  // The multi-byte samples are U+3000, U+00A0 and U+2028, which Unicode counts as white space.
  for (const char* blank : {"", " \t\r\x0b\x0c", "\xE3\x80\x80", "\xC2\xA0 \xE2\x80\xA8"}) {
    EXPECT_TRUE(is_blank_line(blank)) << blank;
  }
  // The last sample is U+200B, the zero width space. It looks empty but lacks the White_Space
  // property, so the line is not blank.
  for (const char* text : {" x", "{}", "\xE2\x80\x8B"}) EXPECT_FALSE(is_blank_line(text)) << text;
}

class LineInputTest : public ::testing::Test {
 protected:
  // An unlinked temporary file holding `bytes`, positioned at its start.
  int file_with(const std::string& bytes) {
    char path[] = "/tmp/kiv-lines-XXXXXX";
    int fd = mkstemp(path);
    // Removing the name at once leaves the file reachable through the descriptor alone, so it
    // disappears on close even if a test fails.
    unlink(path);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Writing leaves the offset at the end of the file; without this step a reader would see no
    // input.
    lseek(fd, 0, SEEK_SET);
    fds_.push_back(fd);
    return fd;
  }
  // The fixture owns the descriptors. It closes them after the test body has ended, when the
  // LineInput objects using them are already destroyed.
  void TearDown() override {
    for (int fd : fds_) close(fd);
  }
  std::vector<int> fds_;
};

TEST_F(LineInputTest, SplitsLinesAndDropsTheCarriageReturn) {
  std::string long_line(20000, 'x');
  // One carriage return is dropped, and only in front of a newline: "c\r\r\n" keeps its first one,
  // and the unterminated "last\r" keeps its own.
  LineInput input(file_with("a\r\nb\n\n  \r\n" + long_line + "\nc\r\r\nlast\r"));
  std::vector<std::string> lines;
  for (;;) {
    auto line = input.next();
    ASSERT_TRUE(line) << line.error().message();
    // The result has two layers: the outer one reports a failed read, and an empty inner one marks
    // the end of input. A blank line is a present but empty string, so it does not stop the loop.
    if (!*line) break;
    lines.emplace_back(**line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "  ", long_line, "c\r", "last\r"}));
}

TEST_F(LineInputTest, EndsWithoutAnEmptyLastLineAndRefusesBadUtf8) {
  LineInput empty(file_with(""));
  auto none = empty.next();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The byte C3 must be followed by a continuation byte, and 28 is not one. The valid line before
  // it is still delivered, and the error comes with the call that reaches the bad line.
  LineInput input(file_with("ok\n\xC3\x28\nnever\n"));
  auto first = input.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "ok");
  auto second = input.next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace kiv
