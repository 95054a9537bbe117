/*
 * Pins the JSON form of SyncHandshake in both directions. The writer's cases fix the exact bytes
 * for the three variants and read them back; the reader's cases cover the looser forms it also
 * accepts and the exact text of its errors. Errors come from two phases: the JSON value and its
 * variant are read first and report a line and column, then the variant's fields are read and
 * report none. Version vectors travel inside the JSON as arrays of byte values, so their encoding
 * is pinned here as well.
 */
#include "src/sync/handshake.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kiv {
namespace {

using quib::VersionVector;

// One text serves for each malformed version vector, whether it is empty, cut short or holds a
// number that is too large.
constexpr std::string_view kBadVersionVector = "Decode error: Version vector error. Please provide correct version.";

SyncHandshake sync_of(std::string name, std::string id, VersionVector vv) {
  return SyncHandshake{SyncHandshake::Sync{std::move(name), std::move(id), std::move(vv)}};
}

// A version vector is written as an entry count, then a peer id and a counter for each entry, as
// variable-length numbers of seven bits per byte, low bits first. Counters are zigzag coded, which
// doubles the non-negative ones. For {300, 1}: the count is 1; 300 is 2 * 128 + 44, giving 44 +
// 128 = 172 and then 2; counter 1 becomes 2. Hence [1,172,2,2]. An empty vector is the lone count
// [0].
TEST(HandshakeWriter, PinnedTexts) {
  struct Case {
    SyncHandshake handshake;
    std::string text;
  };
  const Case cases[] = {
      {SyncHandshake{SyncHandshake::SyncAll{}}, R"({"mode":"SyncAll","projects":[]})"},
      {SyncHandshake{SyncHandshake::Bootstrap{}}, R"({"mode":"Bootstrap","version_vector":[0]})"},
      {sync_of("p", "01ARZ3NDEKTSV4RRFFQ69G5FAV", VersionVector{{300, 1}}),
       R"({"mode":"Sync","project_name":"p","project_id":"01ARZ3NDEKTSV4RRFFQ69G5FAV","version_vector":[1,172,2,2]})"},
      // A peer id with the top bit set takes ten bytes, the largest counter five.
      {sync_of("", "", VersionVector{{1ull << 63, INT32_MAX}}),
       R"({"mode":"Sync","project_name":"","project_id":"","version_vector":)"
       R"([1,128,128,128,128,128,128,128,128,128,1,254,255,255,255,15]})"},
      // Quote, backslash, the named controls, another control, DEL and
      // non-ASCII text.
      {sync_of("a\"b\\c\b\t\n\f\r\x01\x7f\xc3\xa9", "id", {}),
       "{\"mode\":\"Sync\",\"project_name\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\x7f\xc3\xa9\",\"project_id\":\"id\","
       "\"version_vector\":[0]}"},
      {SyncHandshake{SyncHandshake::SyncAll{{{"a", "1", {}}, {"b", "2", VersionVector{{5, 2}}}}}},
       R"({"mode":"SyncAll","projects":[{"project_name":"a","project_id":"1","version_vector":[0]},)"
       R"({"project_name":"b","project_id":"2","version_vector":[1,5,4]}]})"},
  };
  for (const Case& c : cases) {
    // The text is compared byte by byte, so member order and the absence of white space are part
    // of the format.
    EXPECT_EQ(c.handshake.serialize(), c.text);
    auto back = SyncHandshake::deserialize(c.text);
    // The lines after this dereference the result, so a failed read must end the test here.
    ASSERT_TRUE(back) << c.text << ": " << back.error().message();
    EXPECT_EQ(*back, c.handshake) << c.text;
  }
  // The length of each smallest message is pinned apart from its text.
  EXPECT_EQ(SyncHandshake{SyncHandshake::SyncAll{}}.serialize().size(), 32u);
  EXPECT_EQ(SyncHandshake{SyncHandshake::Bootstrap{}}.serialize().size(), 41u);
}

// Members may come in any order, with white space between tokens. A handshake may also be an
// array: the variant's name first, then its fields by position, and project entries may take the
// same form.
TEST(HandshakeReader, TolerantForms) {
  struct Case {
    std::string text;
    SyncHandshake expected;
  };
  // As bytes this is [1,5,4]: one entry, peer 5, counter 2 doubled. In [2,5,2,5,4] peer 5 appears
  // twice, first with counter 1 and then with 2, and the second wins.
  const VersionVector peer5{{5, 2}};
  const Case cases[] = {
      {R"({"project_name":"p","version_vector":[0],"project_id":"i","mode":"Sync"})", sync_of("p", "i", {})},
      {" \t\r\n{ \"mode\" : \"Sync\" , \"project_name\":\"p\",\"project_id\":\"i\",\"version_vector\":[0] } \n",
       sync_of("p", "i", {})},
      // Members of other variants and unknown members are skipped.
      {R"({"mode":"Sync","projects":5,"x":{"y":[null]},"project_name":"p","project_id":"i","version_vector":[0]})",
       sync_of("p", "i", {})},
      {R"(["Bootstrap",[0]])", SyncHandshake{SyncHandshake::Bootstrap{}}},
      {R"(["Sync","p","i",[2,5,2,5,4]])", sync_of("p", "i", peer5)},
      {R"(["SyncAll",[["a","b",[0]]]])", SyncHandshake{SyncHandshake::SyncAll{{{"a", "b", {}}}}}},
      // Bytes after the last entry are ignored; a repeated peer keeps its
      // later counter.
      {R"({"mode":"Bootstrap","version_vector":[0,7,7]})", SyncHandshake{SyncHandshake::Bootstrap{}}},
      {R"({"mode":"Bootstrap","version_vector":[2,5,2,5,4]})", SyncHandshake{SyncHandshake::Bootstrap{peer5}}},
      // Escapes in keys and texts are decoded.
      {R"({"mod\u0065":"Sync","project_name":"\u00e9\ud83d\ude00\/","project_id":"i","version_vector":[0]})",
       sync_of("\xc3\xa9\xf0\x9f\x98\x80/", "i", {})},
  };
  for (const Case& c : cases) {
    auto read = SyncHandshake::deserialize(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(HandshakeReader, ErrorTexts) {
  // Nesting may go 127 levels deep; the bracket that opens level 128 is the error. Here that is
  // the 128th character, hence column 128.
  std::string deep_array(129, '[');
  deep_array += std::string(129, ']');
  // The object is itself a level, so 127 brackets inside it reach level 128. The text before them
  // is 24 characters long, which puts the failing bracket at column 24 + 127 = 151.
  std::string deep_object = R"({"mode":"Bootstrap","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  // One bracket fewer, 1 + 126 = 127 levels, is still accepted, even in a member that is skipped.
  std::string deep_enough = R"({"mode":"Bootstrap","version_vector":[0],"x":)" + std::string(126, '[') +
                            std::string(126, ']') + "}";
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and name the character at which reading stopped: in {"mode":"sync"} the
  // closing quote of the value is the 14th. A newline moves to the next line at column 0. In phase
  // two, a wrong type or a repeated field is reported while the members are read, ahead of fields
  // that are missing, and missing fields are reported in the order name, id, vector. The lengths
  // given for arrays leave out the variant's name, so ["Sync","a","b"] has length 2.
  const Case cases[] = {
      // Phase one: the value and the variant, with the position.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "invalid type: null, expected internally tagged enum SyncHandshake at line 1 column 4"},
      {R"("Sync")", "invalid type: string \"Sync\", expected internally tagged enum SyncHandshake at line 1 column 6"},
      {R"({"mode":"sync"})",
       "unknown variant `sync`, expected one of `Sync`, `Bootstrap`, `SyncAll` at line 1 column 14"},
      {R"({"mode":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"mode":"Sync","mode":"Sync"})", "duplicate field `mode` at line 1 column 22"},
      {R"({"project_id":"i"})", "missing field `mode` at line 1 column 18"},
      {"{}", "missing field `mode` at line 1 column 2"},
      {"[]", "missing field `mode` at line 1 column 2"},
      {R"({"mode":"Sync")", "EOF while parsing an object at line 1 column 14"},
      {R"({"mode":"Sync" "x":1})", "expected `,` or `}` at line 1 column 16"},
      {R"({"mode":"Sync",})", "trailing comma at line 1 column 16"},
      {R"({mode:1})", "key must be a string at line 1 column 2"},
      {R"(["Sync",1 2])", "expected `,` or `]` at line 1 column 11"},
      {"{\"mode\":\n\"Sync\",\"x\":tru}", "expected ident at line 2 column 15"},
      {R"({"mode":"Sync","x":01})", "invalid number at line 1 column 21"},
      {"{\"mode\":\"Sy\nnc\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"mode":"Sync","x":"\q"})", "invalid escape at line 1 column 22"},
      {R"({"mode":"Sync","x":1e999})", "number out of range at line 1 column 24"},
      {"{\"mode\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
      {deep_array, "recursion limit exceeded at line 1 column 128"},
      {deep_object, "recursion limit exceeded at line 1 column 151"},
      // Phase two: the fields, without a position.
      {R"({"mode":"Sync","project_name":"p","version_vector":[0]})", "missing field `project_id`"},
      {R"({"mode":"Sync","version_vector":[0]})", "missing field `project_name`"},
      {R"({"mode":"Sync","version_vector":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"mode":"Sync","project_id":"a","project_id":"b"})", "duplicate field `project_id`"},
      {R"({"mode":"Sync","project_name":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"mode":"Bootstrap","version_vector":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"mode":"Bootstrap","version_vector":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"mode":"Bootstrap","version_vector":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"mode":"Bootstrap","version_vector":[1e2]})", "invalid type: floating point `100.0`, expected u8"},
      {R"({"mode":"Bootstrap","version_vector":["0"]})", "invalid type: string \"0\", expected u8"},
      {R"({"mode":"Bootstrap","version_vector":[]})", std::string(kBadVersionVector)},
      {R"({"mode":"Bootstrap","version_vector":[1,5]})", std::string(kBadVersionVector)},
      // The 10th byte of a peer id above 1; the 5th byte of a counter above 15.
      {R"({"mode":"Bootstrap","version_vector":[1,128,128,128,128,128,128,128,128,128,2,0]})",
       std::string(kBadVersionVector)},
      {R"({"mode":"Bootstrap","version_vector":[1,1,128,128,128,128,16]})", std::string(kBadVersionVector)},
      {R"(["Sync","a","b"])", "invalid length 2, expected struct variant SyncHandshake::Sync with 3 elements"},
      {R"(["SyncAll",[],[]])", "invalid length 2, expected 1 element in sequence"},
      {R"(["Bootstrap"])", "invalid length 0, expected struct variant SyncHandshake::Bootstrap with 1 element"},
      {R"({"mode":"SyncAll","projects":{}})", "invalid type: map, expected a sequence"},
      {R"({"mode":"SyncAll","projects":["a"]})", "invalid type: string \"a\", expected struct ProjectEntry"},
      {R"({"mode":"SyncAll","projects":[{"project_name":"a","project_id":"b"}]})", "missing field `version_vector`"},
      {R"({"mode":"SyncAll","projects":[["a","b",[0],1]]})", "invalid length 4, expected 3 elements in sequence"},
      {"{\"mode\":\"Sync\",\"project_name\":\"a\\\"\\n\"}", "missing field `project_id`"},
      {"{\"mode\":\"Sync\",\"project_name\":\"a\\\"\\n\\u0001\",\"project_id\":null}",
       "invalid type: null, expected a string"},
      {"{\"mode\":\"Sync\",\"project_name\":5,\"project_id\":\"a\\\"\\n\"}",
       "invalid type: integer `5`, expected a string"},
      // Only white space may follow the value.
      {R"({"mode":"SyncAll","projects":[]} {})", "trailing characters at line 1 column 34"},
      {R"({"mode":"SyncAll","projects":[]}x)", "trailing characters at line 1 column 33"},
  };
  for (const Case& c : cases) {
    auto read = SyncHandshake::deserialize(c.text);
    // The next line asks for the error, which exists only after a failed read.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().message(), c.error) << c.text;
    // The message must stand alone, with no chain of causes behind it.
    EXPECT_TRUE(read.error().causes().empty());
  }
  // This text reads successfully, so it can't be a row of the table above.
  auto ok = SyncHandshake::deserialize(deep_enough);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a good result.
  EXPECT_TRUE(ok) << ok.error().message();
}

// Shows how a string of the wrong type is quoted in the message. A sequence, by contrast, is named
// by its kind without its contents.
TEST(HandshakeReader, StringValuesAreQuotedInErrors) {
  auto read = SyncHandshake::deserialize("{\"mode\":\"Sync\",\"project_name\":[],\"x\":1}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "invalid type: sequence, expected a string");
  read = SyncHandshake::deserialize("{\"mode\":\"Sync\",\"version_vector\":\"q\\\"\\\\\\t\\u001b\"}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), R"(invalid type: string "q\"\\\t\u{1b}", expected a sequence)");
  // NUL shows as \0, where the engine's diagnostic quoting would write \u{0}.
  read = SyncHandshake::deserialize(R"({"mode":"Sync","version_vector":"\u0000\u007f"})");
  // DEL is escaped in this message, although the writer puts it into JSON as it is.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), R"(invalid type: string "\0\u{7f}", expected a sequence)");
}

}  // namespace
}  // namespace kiv
