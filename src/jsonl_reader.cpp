/*
 * Parses one JSON text into a task record by recursive descent, and splits a file descriptor into
 * UTF-8 lines. read_import_task checks the whole text as UTF-8, then drives a RecordReader:
 * read_task first, expect_end after it. The reader's methods share a single forward-moving cursor
 * and pass a nesting depth down, and the first failure travels back up as finished text until
 * read_import_task wraps it in an Error. LineInput works apart from the parser: next takes bytes
 * from its buffer and calls fill when the buffer is used up. The two halves share just the UTF-8
 * decoder.
 */
#include "src/jsonl_reader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace kiv {
namespace {

// Opening the 128th nested array or object fails, as in every JSON reader of
// the program: a line cannot make the reader hold an unbounded stack.
constexpr std::size_t kMaxDepth = 128;

// These words end up in error texts: invalid_type names them as the expected type, and read_array
// as the expected length.
constexpr std::string_view kTaskExpected = "struct ImportTask";
constexpr std::string_view kLogExpected = "struct ImportLog";
constexpr std::size_t kTaskFieldCount = 14;
constexpr std::size_t kLogFieldCount = 3;

// A name's index here is its field number: read_task_field switches on it, kTaskRequired refers to
// it, and the array form of a record follows it. Reordering needs a change in all three places.
constexpr std::array<std::string_view, kTaskFieldCount> kTaskFields = {
    "id",        "title",      "description", "type",   "priority", "status",   "effort",
    "parent",    "created_at", "updated_at",  "deleted_at", "labels", "blockers", "logs"};
// Positions of the required fields, in field order.
constexpr std::array<std::size_t, 4> kTaskRequired = {0, 1, 8, 9};
// The order matters here too: the field reader in read_logs maps 0 to id, 1 to timestamp and the
// rest to message.
constexpr std::array<std::string_view, kLogFieldCount> kLogFields = {"id", "timestamp", "message"};

// Decodes the UTF-8 sequence at `text[i]`; returns its length, or 0 when it
// is not a well-formed sequence.
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code) {
  // Plain char may be signed, so bytes are compared as unsigned; otherwise a lead byte such as
  // 0xE2 would be negative and pass the ASCII test. The caller guarantees that i is inside the
  // text.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    code = b0;
    return 1;
  }
  // The lead byte fixes the length, its own payload bits and the smallest code point that needs
  // that length; min is used below to refuse longer spellings.
  std::size_t length;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is malformed, and this test keeps the loop below
  // from reading past the view.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past the Unicode range and surrogates. For example C0 AF
  // decodes to 0x2F, which is below the two-byte minimum 0x80, so 0 is returned.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The offset of the first byte that does not start a well-formed sequence.
std::optional<std::size_t> utf8_error_offset(std::string_view text) {
  char32_t code;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = utf8_sequence(text, i, code);
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

// Used for blank lines alone. Between JSON tokens skip_blanks accepts just four ASCII characters,
// so a no-break space there is a syntax error.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Requires a code point up to 0x10FFFF that is not a surrogate; read_string pairs or refuses
// surrogates before it calls this. For example 0x20AC takes the three-byte branch and gives E2 82
// AC.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The error is the complete message with its position already in it, so callers hand it on
// unchanged.
template <class T>
using Parsed = std::expected<T, std::string>;

// A reader for one record. Each call starts at the cursor (white space
// before the value allowed) and leaves the cursor right after what it read.
class RecordReader {
 public:
  // Keeps a view and no copy, so the text must outlive the reader.
  explicit RecordReader(std::string_view input) : input_(input) {}

  Parsed<ImportTask> read_task() {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing a value");
    // Starts with the default values, and fields that the line leaves out are not touched.
    ImportTask task;
    Parsed<void> read;
    if (peek() == '{') {
      read = read_object(0, kTaskFields, kTaskRequired,
                         [&](std::size_t field, std::size_t depth) { return read_task_field(task, field, depth); });
    } else if (peek() == '[') {
      read = read_array(0, kTaskFieldCount, kTaskRequired, kTaskExpected,
                        [&](std::size_t field, std::size_t depth) { return read_task_field(task, field, depth); });
    } else {
      return invalid_type(kTaskExpected);
    }
    if (!read) return std::unexpected(read.error());
    return task;
  }

  // After the record only blanks may follow.
  Parsed<void> expect_end() {
    skip_blanks();
    // The extra 1 makes the position include the offending byte, as fail_here does.
    if (!at_end()) return fail_at("trailing characters", pos_ + 1);
    return {};
  }

  std::unexpected<std::string> fail_at(std::string_view message, std::size_t consumed) const {
    consumed = std::min(consumed, input_.size());
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
      if (input_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return std::unexpected(fmt::format("{} at line {} column {}", message, line, column));
  }

 private:
  bool at_end() const { return pos_ >= input_.size(); }
  // Requires !at_end(); callers test that first or know that they are on a byte.
  char peek() const { return input_[pos_]; }

  void skip_blanks() {
    while (!at_end()) {
      char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // A failure on the byte under the cursor, or at the end.
  std::unexpected<std::string> fail_here(std::string_view message) const {
    return fail_at(message, at_end() ? pos_ : pos_ + 1);
  }

  // The depth is the number of containers already open, so 126 is accepted and 127, the 128th
  // container, fails. Callers check before they step over the bracket, which puts the error on the
  // bracket itself.
  Parsed<void> check_depth(std::size_t depth) const {
    if (depth + 1 >= kMaxDepth) return fail_here("recursion limit exceeded");
    return {};
  }

  // An object whose known keys are `fields`: `read_field(i, depth)` reads
  // the value of field i; other keys are skipped with their values. After
  // the object, the first missing required field fails.
  template <std::size_t N, std::size_t R, class ReadField>
  Parsed<void> read_object(std::size_t depth, const std::array<std::string_view, N>& fields,
                           const std::array<std::size_t, R>& required, ReadField read_field) {
    if (auto ok = check_depth(depth); !ok) return ok;
    ++pos_;  // '{'
    // Tracks the keys met, not the values, so a field given as null still counts as present and a
    // second one is a duplicate.
    std::array<bool, N> seen{};
    skip_blanks();
    if (!at_end() && peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        auto key = read_key();
        if (!key) return std::unexpected(key.error());
        auto known = std::find(fields.begin(), fields.end(), *key);
        if (known == fields.end()) {
          // Repeated unknown keys are not noticed, since seen covers known fields alone.
          if (auto skipped = skip_value(depth + 1); !skipped) return skipped;
        } else {
          auto field = static_cast<std::size_t>(known - fields.begin());
          // Found before the value is read, so the position is right after the colon.
          if (seen[field]) return fail_at(fmt::format("duplicate field `{}`", *key), pos_);
          seen[field] = true;
          if (auto read = read_field(field, depth + 1); !read) return read;
        }
        auto more = after_member();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
      }
    }
    // Follows the order of required, so `{}` as a task reports id, at column 2, after the closing
    // brace.
    for (std::size_t field : required) {
      if (!seen[field]) return fail_at(fmt::format("missing field `{}`", fields[field]), pos_);
    }
    return {};
  }

  // An array of at most `count` values in field order; it must reach the
  // last required field.
  template <std::size_t R, class ReadField>
  Parsed<void> read_array(std::size_t depth, std::size_t count, const std::array<std::size_t, R>& required,
                          std::string_view expected, ReadField read_field) {
    if (auto ok = check_depth(depth); !ok) return ok;
    ++pos_;  // '['
    std::size_t read = 0;
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++pos_;
    } else {
      for (;;) {
        // after_element has seen a comma and no closing bracket after it, so the error falls on
        // the first byte of the surplus value.
        if (read == count) return fail_here("trailing characters");
        if (auto value = read_field(read, depth + 1); !value) return value;
        ++read;
        auto more = after_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
      }
    }
    // The length in the message is the index of the first required field that was not reached, not
    // the number of values read. A task array of three strings stops before created_at and reports
    // "invalid length 8, expected struct ImportTask with 14 elements".
    for (std::size_t field : required) {
      if (field >= read) {
        return fail_at(fmt::format("invalid length {}, expected {} with {} elements", field, expected, count), pos_);
      }
    }
    return {};
  }

  // The case numbers are indexes into kTaskFields. Only parent and deleted_at accept null; for the
  // other fields it is a type error. The depth matters just to the three list fields.
  Parsed<void> read_task_field(ImportTask& task, std::size_t field, std::size_t depth) {
    switch (field) {
      case 0: return read_text(task.id);
      case 1: return read_text(task.title);
      case 2: return read_text(task.description);
      case 3: return read_text(task.task_type);
      case 4: return read_text(task.priority);
      case 5: return read_text(task.status);
      case 6: return read_text(task.effort);
      case 7: return read_optional_text(task.parent);
      case 8: return read_text(task.created_at);
      case 9: return read_text(task.updated_at);
      case 10: return read_optional_text(task.deleted_at);
      case 11: return read_text_list(task.labels, depth);
      case 12: return read_text_list(task.blockers, depth);
      default: return read_logs(task.logs, depth);
    }
  }

  // Replaces the list rather than adding to it. An entry is appended after it has been read in
  // full, by the same object and array readers as the task itself, with all three fields required.
  Parsed<void> read_logs(std::vector<ImportLog>& logs, std::size_t depth) {
    logs.clear();
    return read_list(depth, [&](std::size_t item_depth) -> Parsed<void> {
      ImportLog log;
      // Log fields are plain strings, so the depth passed by the container readers is not needed.
      auto field = [&](std::size_t i, std::size_t) -> Parsed<void> {
        return read_text(i == 0 ? log.id : i == 1 ? log.timestamp : log.message);
      };
      constexpr std::array<std::size_t, 3> kAll = {0, 1, 2};
      Parsed<void> read;
      // read_object and read_array step over their bracket unchecked, so the cursor must be
      // brought onto it here.
      skip_blanks();
      if (at_end()) return fail_here("EOF while parsing a value");
      if (peek() == '{') {
        read = read_object(item_depth, kLogFields, kAll, field);
      } else if (peek() == '[') {
        read = read_array(item_depth, kLogFieldCount, kAll, kLogExpected, field);
      } else {
        return invalid_type(kLogExpected);
      }
      if (!read) return read;
      logs.push_back(std::move(log));
      return {};
    });
  }

  // Elements must be strings: a null inside the list fails in read_text.
  Parsed<void> read_text_list(std::vector<std::string>& texts, std::size_t depth) {
    texts.clear();
    return read_list(depth, [&](std::size_t) -> Parsed<void> {
      std::string text;
      if (auto read = read_text(text); !read) return read;
      texts.push_back(std::move(text));
      return {};
    });
  }

  // An array whose every element `read_item(depth)` reads.
  template <class ReadItem>
  Parsed<void> read_list(std::size_t depth, ReadItem read_item) {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing a value");
    if (peek() != '[') return invalid_type("an array");
    if (auto ok = check_depth(depth); !ok) return ok;
    ++pos_;
    // The empty list is handled here because after_element expects to stand behind an element.
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      if (auto item = read_item(depth + 1); !item) return item;
      auto more = after_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
    }
  }

  // Assigns out after the whole string has been read, so a failure leaves the old value.
  Parsed<void> read_text(std::string& out) {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing a value");
    if (peek() != '"') return invalid_type("a string");
    auto text = read_string();
    if (!text) return std::unexpected(text.error());
    out = std::move(*text);
    return {};
  }

  Parsed<void> read_optional_text(std::optional<std::string>& out) {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing a value");
    // The first letter is enough to choose the branch; read_literal then checks the whole word, so
    // `nul` followed by a comma fails with "expected ident".
    if (peek() == 'n') {
      if (auto null = read_literal("null"); !null) return null;
      out.reset();
      return {};
    }
    if (peek() != '"') return invalid_type("a string or null");
    auto text = read_string();
    if (!text) return std::unexpected(text.error());
    out = std::move(*text);
    return {};
  }

  // The value under the cursor is not what the record wants: reads it when
  // it is a scalar, so that the error can name it, and fails.
  std::unexpected<std::string> invalid_type(std::string_view expected) {
    // Takes the position separately: containers are not read and are reported at their bracket,
    // scalars at their end. A malformed scalar returns its own syntax error in place of the type
    // error. Requires the cursor to be on a byte.
    auto fail = [&](const std::string& found, std::size_t consumed) {
      return fail_at(fmt::format("invalid type: {}, expected {}", found, expected), consumed);
    };
    switch (peek()) {
      case '{': return fail("map", pos_ + 1);
      case '[': return fail("sequence", pos_ + 1);
      case '"': {
        auto text = read_string();
        if (!text) return std::unexpected(text.error());
        return fail(fmt::format("string \"{}\"", *text), pos_);
      }
      case 't':
      case 'f': {
        bool value = peek() == 't';
        if (auto ok = read_literal(value ? "true" : "false"); !ok) return std::unexpected(ok.error());
        return fail(fmt::format("boolean `{}`", value), pos_);
      }
      case 'n':
        if (auto ok = read_literal("null"); !ok) return std::unexpected(ok.error());
        return fail("null", pos_);
      default: break;
    }
    // Remembers the start so that the number is quoted as written: 1.50 is reported as "floating
    // point `1.50`". A character that begins no JSON value also gets here, and read_number rejects
    // it with "expected value".
    std::size_t start = pos_;
    auto number = read_number();
    if (!number) return std::unexpected(number.error());
    std::string_view text = input_.substr(start, pos_ - start);
    return fail(fmt::format("{} `{}`", *number ? "floating point" : "integer", text), pos_);
  }

  // Reads `"key" :` of an object member.
  Parsed<std::string> read_key() {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (peek() != '"') return fail_here("key must be a string");
    auto key = read_string();
    if (!key) return key;
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (peek() != ':') return fail_here("expected `:`");
    // Leaves the cursor right after the colon; the value's reader skips the blanks that follow.
    ++pos_;
    return key;
  }

  // After a member: true when another follows, false at the closing brace.
  Parsed<bool> after_member() {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing an object");
    char c = peek();
    if (c == '}') {
      ++pos_;
      return false;
    }
    if (c != ',') return fail_here("expected `,` or `}`");
    ++pos_;
    // Looks past the comma so that `{"a":1,}` gives "trailing comma" rather than read_key's
    // complaint about the key. If the text ends here, true is returned and read_key reports the
    // end.
    skip_blanks();
    if (!at_end() && peek() == '}') return fail_here("trailing comma");
    return true;
  }

  // The counterpart of after_member for arrays: true leaves the cursor at the next element, false
  // right after the bracket.
  Parsed<bool> after_element() {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing a list");
    char c = peek();
    if (c == ']') {
      ++pos_;
      return false;
    }
    if (c != ',') return fail_here("expected `,` or `]`");
    ++pos_;
    skip_blanks();
    if (!at_end() && peek() == ']') return fail_here("trailing comma");
    return true;
  }

  // Skips one well-formed value of any kind. Nesting is followed on an
  // explicit stack of the open containers, so a deep value costs no call
  // depth; it is still refused beyond the nesting limit.
  Parsed<void> skip_value(std::size_t depth) {
    std::vector<char> open;  // '{' or '[' per open container
    for (;;) {
      skip_blanks();
      if (at_end()) return fail_here("EOF while parsing a value");
      char c = peek();
      if (c == '{' || c == '[') {
        // The caller's depth plus the containers open here is the total nesting, so skipped values
        // meet the same limit as known fields.
        if (auto ok = check_depth(depth + open.size()); !ok) return ok;
        ++pos_;
        // An empty container is a finished value: it is not pushed and goes on to the closing loop
        // below. A non-empty one is pushed, and the outer loop starts again at its first value.
        skip_blanks();
        if (c == '{') {
          if (!at_end() && peek() == '}') {
            ++pos_;
          } else {
            open.push_back('{');
            auto key = read_key();
            if (!key) return std::unexpected(key.error());
            continue;  // the member's value
          }
        } else {
          if (at_end()) return fail_here("EOF while parsing a list");
          if (peek() == ']') {
            ++pos_;
          } else {
            open.push_back('[');
            continue;  // the first element
          }
        }
      } else if (auto scalar = skip_scalar(); !scalar) {
        return scalar;
      }
      // A value ended: close what ends with it, or go on to the next value
      // of the innermost open container.
      bool next_value = false;
      // One value may end several containers. In `[[1]]` the first bracket after 1 pops the inner
      // array and the second pops the outer one, which leaves the stack empty. In an object the
      // next key is read here too, so the outer loop resumes at a value.
      while (!open.empty() && !next_value) {
        if (open.back() == '{') {
          auto more = after_member();
          if (!more) return std::unexpected(more.error());
          if (*more) {
            auto key = read_key();
            if (!key) return std::unexpected(key.error());
            next_value = true;
          } else {
            open.pop_back();
          }
        } else {
          auto more = after_element();
          if (!more) return std::unexpected(more.error());
          if (*more) {
            next_value = true;
          } else {
            open.pop_back();
          }
        }
      }
      // No next value means that the stack is empty, so the value that the caller asked for is
      // complete.
      if (!next_value) return {};
    }
  }

  // Runs the same readers as known fields and drops the result, so a bad escape or an out-of-range
  // number fails even under an unknown key.
  Parsed<void> skip_scalar() {
    switch (peek()) {
      case '"': {
        auto text = read_string();
        if (!text) return std::unexpected(text.error());
        return {};
      }
      case 't': return read_literal("true");
      case 'f': return read_literal("false");
      case 'n': return read_literal("null");
      default: {
        auto number = read_number();
        if (!number) return std::unexpected(number.error());
        return {};
      }
    }
  }

  // Does not look at what follows the word: in `nullx` the null is accepted and the x is refused
  // by whoever reads on.
  Parsed<void> read_literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (peek() != expected) return fail_here("expected ident");
      ++pos_;
    }
    return {};
  }

  // Reads a number; true when it has a fraction or an exponent. A value
  // that does not start a number at all is "expected value".
  Parsed<bool> read_number() {
    auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
    std::size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!digit()) return fail_here("invalid number");
    } else if (!digit()) {
      return fail_here("expected value");
    }
    // A leading zero must stand alone: 0, -0 and 0.5 pass, 01 fails on the 1.
    if (peek() == '0') {
      ++pos_;
      if (digit()) return fail_here("invalid number");
    } else {
      while (digit()) ++pos_;
    }
    bool is_float = false;
    if (!at_end() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!digit()) return fail_here("invalid number");
      while (digit()) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!digit()) return fail_here("invalid number");
      while (digit()) ++pos_;
    }
    // Integers of any length pass, since their value is not used. With a fraction or exponent, a
    // number too large for a double, such as 1e400, is refused, while one too small is accepted.
    // The copy is needed because strtod wants a terminating null, which the view lacks.
    if (is_float) {
      std::string text(input_.substr(start, pos_ - start));
      if (std::isinf(std::strtod(text.c_str(), nullptr))) return fail_at("number out of range", pos_);
    }
    return is_float;
  }

  // Reads a string at the cursor (on its opening quotation mark), escapes
  // resolved.
  Parsed<std::string> read_string() {
    // Callers have checked for the quotation mark, so it is stepped over unseen.
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) return fail_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw control characters must be escaped in JSON, so a literal tab or line feed inside a
      // string fails here.
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        char32_t code;
        // Copies a whole sequence at a time, which keeps the cursor on character boundaries.
        std::size_t n = utf8_sequence(input_, pos_, code);
        if (n == 0) return fail_here("invalid unicode code point");
        out.append(input_.substr(pos_, n));
        pos_ += n;
        continue;
      }
      ++pos_;
      if (at_end()) return fail_here("EOF while parsing a string");
      char e = peek();
      // Steps past the escape letter before the switch, so the "invalid escape" position includes
      // it.
      ++pos_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto code = read_hex4();
          if (!code) return std::unexpected(code.error());
          char32_t c32 = *code;
          if (c32 >= 0xDC00 && c32 <= 0xDFFF) return fail_at("lone trailing surrogate in hex escape", pos_);
          if (c32 >= 0xD800 && c32 <= 0xDBFF) {
            if (pos_ + 1 >= input_.size() || input_[pos_] != '\\' || input_[pos_ + 1] != 'u') {
              return fail_at("unexpected end of hex escape", pos_);
            }
            pos_ += 2;
            auto low = read_hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
            c32 = 0x10000 + ((c32 - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(c32, out);
          break;
        }
        default: return fail_at("invalid escape", pos_);
      }
    }
  }

  // Reads exactly four hex digits in either case, so the result is at most 0xFFFF; 00e9 gives 14 *
  // 16 + 9 = 0xE9. Surrogates are returned as they are, for read_string to judge.
  Parsed<char32_t> read_hex4() {
    char32_t code = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_here("EOF while parsing a string");
      char h = peek();
      int v;
      if (h >= '0' && h <= '9') {
        v = h - '0';
      } else if (h >= 'a' && h <= 'f') {
        v = h - 'a' + 10;
      } else if (h >= 'A' && h <= 'F') {
        v = h - 'A' + 10;
      } else {
        return fail_here("invalid escape");
      }
      code = code * 16 + static_cast<char32_t>(v);
      ++pos_;
    }
    return code;
  }

  std::string_view input_;
  // Moves forward only and stays at or below input_.size(), because each step follows a check that
  // the byte is there.
  std::size_t pos_ = 0;
};

}  // namespace

Result<ImportTask> read_import_task(std::string_view line) {
  RecordReader reader(line);
  // Runs before parsing, so a malformed byte late in the line is reported ahead of an earlier
  // syntax error. It also covers bytes outside strings, which the parser does not decode. Adding 1
  // counts the bad byte itself.
  if (auto bad = utf8_error_offset(line)) {
    return std::unexpected(Error(reader.fail_at("invalid unicode code point", *bad + 1).error()));
  }
  auto task = reader.read_task();
  if (!task) return std::unexpected(Error(std::move(task.error())));
  // Without this a second value or stray text after the record would be ignored.
  if (auto end = reader.expect_end(); !end) return std::unexpected(Error(std::move(end.error())));
  return std::move(*task);
}

// An empty line skips the loop and counts as blank. A malformed sequence makes the line not blank,
// which also keeps the loop from standing still on a length of 0.
bool is_blank_line(std::string_view line) {
  char32_t code;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t n = utf8_sequence(line, i, code);
    if (n == 0 || !is_white_space(code)) return false;
    i += n;
  }
  return true;
}

Result<std::string> canonical_import_id(std::string_view text) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  auto invalid = [&](std::string cause) {
    return std::unexpected(Error(std::move(cause)).context(fmt::format("invalid task id '{}'", text)));
  };
  // Counts characters by leaving out UTF-8 continuation bytes. An id of 25 letters and one é is 27
  // bytes but 26 characters, so it fails as "invalid character" and not for its length.
  std::size_t characters = std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  if (characters != 26) return invalid("invalid length");
  std::string canonical(text);
  // Lower case is folded first, then looked up. I, L, O and U are not in the alphabet and are
  // refused, not mapped to similar digits.
  for (char& c : canonical) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kAlphabet.find(c) == std::string_view::npos) return invalid("invalid character");
  }
  // 26 characters of 5 bits make 130 bits, two more than fit, so the first may be at most 7
  // (binary 00111). Letters sort after digits in ASCII, so one comparison covers 8, 9 and the
  // letters. The length check above guarantees that there is a first character.
  if (canonical[0] > '7') return invalid("value does not fit in 128 bits");
  return canonical;
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::error_code(error_number, std::system_category()).message(),
                     error_number);
}

// Overwrites the buffer, so it may be called only when start_ equals end_. Returns false at the
// end of the input.
Result<bool> LineInput::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    if (n < 0) {
      // A signal that interrupts the read before data arrives is no failure; the read is tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(Error(os_error_text(errno)));
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
    // Remembered so that later calls to next do not read the descriptor again.
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

Result<std::optional<std::string_view>> LineInput::next() {
  line_.clear();
  // Separates an empty line from the end of the input: a lone line feed gives an empty view, no
  // bytes at all gives none.
  bool any = false;
  bool ended = false;
  while (!ended) {
    if (start_ == end_) {
      if (eof_) break;
      auto filled = fill();
      if (!filled) return std::unexpected(filled.error());
      // Goes round again whatever fill returned: new bytes are handled below, and at the end eof_
      // breaks the loop.
      continue;
    }
    std::string_view rest(buffer_ + start_, end_ - start_);
    std::size_t lf = rest.find('\n');
    any = true;
    if (lf == std::string_view::npos) {
      // The line goes on past this buffer, so its part is saved in line_ before fill overwrites
      // it. Line length is therefore not limited by the buffer size.
      line_.append(rest);
      start_ = end_;
    } else {
      line_.append(rest.substr(0, lf));
      start_ += lf + 1;
      ended = true;
      // Tests line_ and not rest, because the carriage return may have been the last byte of the
      // previous buffer. A last line without a line feed keeps its carriage return.
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    }
  }
  if (!any) return std::optional<std::string_view>();
  // Checked on the joined line, since a sequence may be split between two buffers. The cursor is
  // already past the line, so another call goes on with the one after it.
  if (utf8_error_offset(line_)) return std::unexpected(Error("stream did not contain valid UTF-8"));
  return std::optional<std::string_view>(line_);
}

}  // namespace kiv
