// A cursor over one JSON text and the token routines that the program's own
// tolerant JSON readers share (the import line reader and the sync
// handshake): white space, strings with their escapes, numbers, literals,
// the punctuation between members and elements, and a walk over a whole
// value of any depth.
//
// Every error is a text "{message} at line {line} column {column}": the
// line counted from 1, the column in bytes within that line, up to and
// including the byte at fault (so 0 at the end of an empty input). The few
// conditions that the readers word differently are set by a JsonDialect.
//
// Opening an array or object inside `depth` others fails with "recursion
// limit exceeded" when depth + 1 reaches 128, so 127 levels are the most a
// text may nest. No routine recurses on nesting, and nothing a text claims
// drives an allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kiv {

template <class T>
using JsonParsed = std::expected<T, std::string>;

// What a reader says where the readers of the program part ways.
struct JsonDialect {
  // A leading surrogate escape (\uD800 to \uDBFF) that no `\u` follows.
  enum class UnpairedLeading {
    // "unexpected end of hex escape", right after the leading half.
    kEndOfEscape,
    // "unexpected end of hex escape" at the end of the input when the input
    // ends before a `\u` could follow; else "lone leading surrogate in hex
    // escape", right after the leading half.
    kLoneUnlessAtEnd,
  };

  // The message for a trailing surrogate escape (\uDC00 to \uDFFF) with no
  // leading half before it, placed right after the escape.
  std::string_view lone_trailing_surrogate;
  UnpairedLeading unpaired_leading = UnpairedLeading::kEndOfEscape;
  // The message when a walked value ends right after the `[` of an array.
  std::string_view eof_after_open_bracket;
  // Whether an integer beyond 64 bits whose value as a double is infinite
  // fails with "number out of range" (a fraction or an exponent that
  // overflows always does).
  bool check_wide_integers = false;
};

// A number as written, with its value.
struct JsonNumber {
  enum class Kind { kUnsigned, kSigned, kFloat };

  std::string_view text;  // the bytes of the number; a view of the input
  bool integer_syntax;    // written without a fraction or an exponent
  // Non-negative integers that fit 64 bits are kUnsigned, negative ones
  // that fit are kSigned, everything else kFloat (nearest double).
  Kind kind;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
};

// Receives the parts of a value as JsonCursor::read_value walks it, in text
// order. A container's parts come between its on_array / on_object and its
// on_close; an object's each member value follows its on_key. Nothing is
// received of a value that fails after the part already received.
class JsonValueSink {
 public:
  virtual void on_null() {}
  virtual void on_bool(bool) {}
  virtual void on_number(const JsonNumber&) {}
  virtual void on_string(std::string) {}
  virtual void on_array() {}
  virtual void on_object() {}
  virtual void on_key(std::string) {}
  virtual void on_close() {}

 protected:
  ~JsonValueSink() = default;
};

// Reads one JSON text from the front. Every routine starts at the cursor and
// leaves it right after what it read; on failure the cursor is left where
// the fault was found. Does not own the text nor the dialect: both must
// outlive the cursor.
class JsonCursor {
 public:
  JsonCursor(std::string_view input, const JsonDialect& dialect) : input_(input), dialect_(dialect) {}
  JsonCursor(const JsonCursor&) = delete;
  JsonCursor& operator=(const JsonCursor&) = delete;

  std::string_view input() const { return input_; }
  std::size_t pos() const { return pos_; }
  bool at_end() const { return pos_ >= input_.size(); }
  // Requires: !at_end().
  char peek() const { return input_[pos_]; }
  // Requires: !at_end().
  void advance() { ++pos_; }

  // Skips JSON white space: space, tab, line feed, carriage return.
  void skip_blanks();
  // Only blanks may follow what was read: else "trailing characters" on the
  // first other byte.
  JsonParsed<void> expect_end();

  // A failure whose position counts the first `consumed` bytes of the input
  // (at most all of them).
  std::unexpected<std::string> fail_at(std::string_view message, std::size_t consumed) const;
  // A failure on the byte under the cursor, or at the end.
  std::unexpected<std::string> fail_here(std::string_view message) const;
  // Whether a container may open inside `depth` others (see above).
  JsonParsed<void> check_depth(std::size_t depth) const;

  // A string, escapes resolved. Requires: the cursor is on its opening
  // quotation mark.
  JsonParsed<std::string> read_string();
  // A number; "expected value" when the byte under the cursor cannot start
  // one. Requires: !at_end().
  JsonParsed<JsonNumber> read_number();
  // The bytes of `word` (true, false or null), else "expected ident".
  JsonParsed<void> read_literal(std::string_view word);

  // `"key" :` of an object member, white space before each part allowed.
  JsonParsed<std::string> read_key();
  // After a member: true when a `,` and another member follow, false after
  // the closing brace.
  JsonParsed<bool> after_member();
  // After an element: true when a `,` and another element follow, false
  // after the closing bracket.
  JsonParsed<bool> after_element();

  // Reads one well-formed value of any kind, white space before it allowed,
  // into `sink`; `depth` is the number of containers around it. Nesting is
  // followed on an explicit stack, so a deep value costs no call depth.
  JsonParsed<void> read_value(std::size_t depth, JsonValueSink& sink);
  // read_value with nothing kept.
  JsonParsed<void> skip_value(std::size_t depth);

 private:
  JsonParsed<void> read_scalar(JsonValueSink& sink);
  JsonParsed<char32_t> read_hex4();
  // After a member or an element of the container that `close` ends.
  JsonParsed<bool> after_item(char close, std::string_view eof, std::string_view expected);

  std::string_view input_;
  const JsonDialect& dialect_;
  std::size_t pos_ = 0;
};

}  // namespace kiv
