// The JSON forms every command prints, and the small helpers the storage
// uses around its JSON files.
//
// Compact JSON is the form of every document on standard output: no white
// space anywhere; strings escape only the quotation mark, the backslash and
// the characters below U+0020 (\b \t \n \f \r by name, the rest as \u00xx
// with lower-case hex digits); everything else, DEL and non-ASCII included,
// is written as its UTF-8 bytes. Object members are written in the order the
// value holds them: `nlohmann::json` keeps them in ascending byte order of
// their keys, `nlohmann::ordered_json` in insertion order.
//
// Every writer appends to `out`; the caller prints the buffer and a newline.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/db/task.h"
#include "src/error.h"

namespace kiv {

// Appends `text` as a quoted JSON string. The bytes are copied as they are
// apart from the escapes above; invalid UTF-8 is not repaired.
void write_json_string(std::string_view text, std::string& out);

// Appends "[", each text as a JSON string separated by ",", "]".
void write_json_string_array(std::span<const std::string> texts, std::string& out);

// The writers below put their bytes at `dst` and return the end of them, so
// that a caller who knows a bound for a whole record reserves once for it.

// The most bytes the escapes of a text of `size` bytes take (each byte as
// \u00xx), and its JSON string with the quotes.
constexpr std::size_t json_escaped_bound(std::size_t size) { return 6 * size; }
constexpr std::size_t json_string_bound(std::size_t size) { return json_escaped_bound(size) + 2; }

// Writes `text` with the escapes of a JSON string but without the quotes.
// Requires: `dst` has room for json_escaped_bound(text.size()) bytes.
char* write_json_escaped(std::string_view text, char* dst);

// Writes `text` as a quoted JSON string.
// Requires: `dst` has room for json_string_bound(text.size()) bytes.
inline char* write_json_string(std::string_view text, char* dst) {
  *dst++ = '"';
  dst = write_json_escaped(text, dst);
  *dst++ = '"';
  return dst;
}

// Writes "[", each text as a JSON string separated by ",", "]".
// Requires: `dst` has room for 2 bytes and, per text, one more than its
// json_string_bound.
char* write_json_string_array(std::span<const std::string> texts, char* dst);

// Appends a JSON value in compact form. Integers are written in decimal;
// a floating-point number in its shortest round-trip form with at least one
// digit after the point (1.0, 0.25, 1e+300); NaN and infinities as null.
void write_json(const nlohmann::json& value, std::string& out);
void write_json(const nlohmann::ordered_json& value, std::string& out);

// A new text holding the compact form of `value`.
std::string json_text(const nlohmann::json& value);
std::string json_text(const nlohmann::ordered_json& value);

// Appends one member of a pretty JSON object at nesting depth `depth` (1 for
// a member of the outermost object): a line break, two spaces per level,
// the quoted name, ": ", then `map` as a pretty object whose members are
// indented one level deeper, in key order; an empty map is written as {}.
// The caller writes the braces of the outer object and the separating
// commas.
void write_bindings_field_pretty(std::string& out, std::string_view name,
                                 const std::map<std::string, std::string>& map, int depth = 1);

// The whole bindings file in pretty form: {"bindings": map}, no line end
// after the closing brace.
std::string bindings_json_pretty(const std::map<std::string, std::string>& bindings);

// Parses one JSON document (nothing but white space may follow it). A
// syntax error fails with the reader's description followed by
// " at line {line} column {column}" (both counted from 1, the column in
// bytes). Object members end up in ascending key order; of a key given
// twice the later value is kept.
Result<nlohmann::json> parse_json(std::string_view text);

// An error whose message is `message` and whose causes are the JSON
// reader's error (its message, then its own causes).
Error wrap_json_error_with_message(const Error& json_error, std::string message);

// The reader's error texts for a document that parses but does not have the
// expected shape.
Error json_missing_field(std::string_view field);    // missing field `{field}`
Error json_duplicate_field(std::string_view field);  // duplicate field `{field}`
// unknown variant `{variant}`, expected one of `a`, `b` (or "expected `a`"
// for a single choice)
Error json_unknown_variant(std::string_view variant, std::span<const std::string_view> expected);
// invalid type: {what value is}, expected {expected}; the value is described
// as for example: string "x", integer `5`, floating point `1.5`, boolean
// `true`, null, map, sequence.
Error json_invalid_type(const nlohmann::json& value, std::string_view expected);
// How the reader errors above describe a value.
std::string describe_json_value(const nlohmann::json& value);

// The ids of `tasks` that end with `suffix` (compared byte for byte), in the
// order of `tasks`. The empty suffix matches every id.
std::vector<std::string> match_id_suffix(std::span<const Task> tasks, std::string_view suffix);

// The keys of a JSON object in the object's order; empty for a value that is
// not an object.
std::vector<std::string> json_object_keys(const nlohmann::json& object);

// The enum words as JSON strings.
nlohmann::json priority_to_json(Priority priority);
nlohmann::json status_to_json(TaskStatus status);
nlohmann::json effort_to_json(Effort effort);

}  // namespace kiv
