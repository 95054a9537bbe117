/*
 * Turns JSON values, strings and string maps into text, parses text back through nlohmann::json,
 * and words the errors for input of the wrong shape. Compact output comes from one recursive
 * writer that appends to the caller's string; the indented bindings output is built by hand. Both
 * pass their strings to the same escaping loop, which finds a plain run, copies it whole and
 * escapes the byte that stopped it. The functions that append a string or an array of strings
 * first make room for a worst-case length, let a raw-pointer writer fill it, and then cut the
 * string to the end that writer returned.
 */
#include "src/json/json.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kiv {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// JSON has no notation for NaN or infinity, so both become null. Otherwise fmt gives the shortest
// text that reads back as the same number; 1e+30 already has an "e" and gets no fraction.
void write_double(double number, std::string& out) {
  if (!std::isfinite(number)) {
    out += "null";
    return;
  }
  std::string text = fmt::format("{}", number);
  // A floating-point value keeps a visible fraction so that it reads back as
  // one: 1.0, not 1.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

// A template because nlohmann::json and ordered_json are separate types. Object members follow the
// container's own order: sorted by key in the first, as inserted in the second. It calls itself
// for each nested value, so stack use grows with the depth of the nesting.
template <class Json>
void write_value(const Json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += fmt::format("{}", value.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      // Kept apart from the signed case because values above the int64 maximum would turn negative
      // there: 18446744073709551615 would print as -1.
      out += fmt::format("{}", value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      write_double(value.template get<double>(), out);
      return;
    case nlohmann::json::value_t::string:
      write_json_string(value.template get_ref<const std::string&>(), out);
      return;
    case nlohmann::json::value_t::binary: {
      // Not produced by any command; written as the array of its bytes.
      out += '[';
      bool first = true;
      for (std::uint8_t byte : value.get_binary()) {
        if (!first) out += ',';
        first = false;
        out += fmt::format("{}", byte);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        write_value(element, out);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        write_json_string(it.key(), out);
        out += ':';
        write_value(it.value(), out);
      }
      out += '}';
      return;
    }
  }
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

// The line and column (both from 1, the column in bytes) of byte `offset`.
std::pair<std::size_t, std::size_t> line_and_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, offset - line_start + 1};
}

// The reader's own description of a syntax error, without its id and its
// position prefix ("[json.exception.parse_error.101] parse error at line 1,
// column 2: ").
std::string parse_error_description(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  // Only the first ": " after the id is cut at, so later colons in the description stay. A message
  // without one of the marks skips that cut. The view points into the exception's own text, hence
  // the copy on return.
  if (auto pos = text.find("]"); pos != std::string_view::npos) text.remove_prefix(pos + 1);
  if (auto pos = text.find(": "); pos != std::string_view::npos) text.remove_prefix(pos + 2);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

}  // namespace

namespace {

// The bytes of `word` (the first text byte in the lowest bits) that are a control
// character, '"' or '\\' have their high bit set in the result. Bytes above
// the lowest flagged one may be flagged wrongly (a borrow runs upwards);
// the lowest is always right, and no byte is flagged when none matches.
std::uint64_t escape_flags(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  auto zero_bytes = [](std::uint64_t w) { return (w - kOnes) & ~w & kHighs; };
  // A byte below 0x20 borrows and gets its high bit set; `~word` then rules out bytes from 0x80
  // up, so UTF-8 text is not flagged. A wrong flag arises when a space follows a tab: the tab's
  // borrow makes the space 0x20 - 0x20 - 1 = 0xff.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return below_space | zero_bytes(word ^ (kOnes * '"')) | zero_bytes(word ^ (kOnes * '\\'));
}

// The eight bytes at `p`, the first in the lowest bits.
std::uint64_t load_word(const char* p) {
  std::uint64_t word;
  // Copied rather than read through a cast pointer, since `p` may have any alignment.
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
  return word;
}

bool needs_escape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

#if defined(__SSE2__)
// Bit k is set when byte k of the sixteen at `p` needs an escape.
unsigned escape_mask16(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  // Unsigned: a byte is below 0x20 when the minimum with 0x1f is itself.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1f)), bytes);
  // Each comparison leaves 0xff or 0 in a byte, and movemask gathers the top bits: with a quote as
  // the only match at byte 2 the mask is 4, whose count of trailing zeros is 2 again.
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, backslash), control)));
}
#endif

// The number of bytes at the start of `text` that need no escape. Almost
// every text is plain, so the scan reads whole words and the tail as the
// word that ends the text, never a byte past it.
std::size_t plain_prefix(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  if (n >= 16) {
    for (; i + 16 <= n; i += 16) {
      if (const unsigned mask = escape_mask16(p + i)) return i + std::countr_zero(mask);
    }
    if (i == n) return n;
    // The last sixteen bytes overlap those already passed, whose bits are shifted out. With n = 20
    // and i = 16 the load covers bytes 4 to 19, and the shift by 12 leaves byte 16 at bit 0.
    const unsigned mask = escape_mask16(p + n - 16) >> (16 - (n - i));
    return mask ? i + std::countr_zero(mask) : n;
  }
#endif
  // With SSE2 only lengths 8 to 15 get here. A flag is the top bit of its byte, so byte k gives 8k
  // + 7 trailing zeros and the division yields k. For n = 11 the tail word covers bytes 3 to 10,
  // and a shift by 40 bits drops the five already passed.
  if (n >= 8) {
    for (; i + 8 <= n; i += 8) {
      if (const std::uint64_t flags = escape_flags(load_word(p + i))) return i + std::countr_zero(flags) / 8;
    }
    if (i == n) return n;
    // Bytes already passed are clean, so they start no borrow and can be
    // shifted out.
    const std::uint64_t flags = escape_flags(load_word(p + n - 8)) >> (8 * (8 - (n - i)));
    return flags ? i + std::countr_zero(flags) / 8 : n;
  }
  for (; i < n; ++i) {
    if (needs_escape(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

char* write_escape(unsigned char byte, char* dst) {
  dst[0] = '\\';
  switch (byte) {
    case '"': dst[1] = '"'; return dst + 2;
    case '\\': dst[1] = '\\'; return dst + 2;
    case '\b': dst[1] = 'b'; return dst + 2;
    case '\t': dst[1] = 't'; return dst + 2;
    case '\n': dst[1] = 'n'; return dst + 2;
    case '\f': dst[1] = 'f'; return dst + 2;
    case '\r': dst[1] = 'r'; return dst + 2;
    default:
      dst[1] = 'u';
      dst[2] = '0';
      dst[3] = '0';
      dst[4] = kHexDigits[byte >> 4];
      dst[5] = kHexDigits[byte & 0xf];
      return dst + 6;
  }
}

}  // namespace

// Adds neither quotes nor a terminator and does not check the room at `dst`. For a"b it copies a,
// writes \" and copies b, returning `dst` + 4.
char* write_json_escaped(std::string_view text, char* dst) {
  for (;;) {
    const std::size_t run = plain_prefix(text);
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (run > 0) std::memcpy(dst, text.data(), run);
    dst += run;
    // This test has to come before `text[run]` is read, which would otherwise lie past the end.
    if (run == text.size()) return dst;
    dst = write_escape(static_cast<unsigned char>(text[run]), dst);
    text.remove_prefix(run + 1);
  }
}

// `data` is the start of the whole string, so writing begins at `data + at` and the length
// returned includes the old contents, which stay in place. `text` must not point into `out`,
// because growing may move the buffer.
void write_json_string(std::string_view text, std::string& out) {
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + json_string_bound(text.size()), [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write_json_string(text, data + at) - data);
  });
}

void write_json_string_array(std::span<const std::string> texts, std::string& out) {
  std::size_t bound = 2;
  // The 1 is for a comma. The last text has none, so the bound is larger than needed, which does
  // no harm as the final length comes from the writer's end pointer.
  for (const std::string& text : texts) bound += json_string_bound(text.size()) + 1;
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + bound, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write_json_string_array(texts, data + at) - data);
  });
}

char* write_json_string_array(std::span<const std::string> texts, char* dst) {
  *dst++ = '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) *dst++ = ',';
    dst = write_json_string(texts[i], dst);
  }
  *dst++ = ']';
  return dst;
}

void write_json(const nlohmann::json& value, std::string& out) { write_value(value, out); }
void write_json(const nlohmann::ordered_json& value, std::string& out) { write_value(value, out); }

std::string json_text(const nlohmann::json& value) {
  std::string out;
  write_value(value, out);
  return out;
}

std::string json_text(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(value, out);
  return out;
}

// Starts with a line feed but writes no comma before or after the field, so a caller with several
// fields places those itself. Keys come out sorted, as std::map holds them, which keeps the text
// the same for equal maps. An empty map stays on the field's line as {}.
void write_bindings_field_pretty(std::string& out, std::string_view name,
                                 const std::map<std::string, std::string>& map, int depth) {
  out += '\n';
  indent(out, depth);
  write_json_string(name, out);
  out += ": ";
  if (map.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    out += '\n';
    indent(out, depth + 1);
    write_json_string(key, out);
    out += ": ";
    write_json_string(value, out);
  }
  out += '\n';
  indent(out, depth);
  out += '}';
}

std::string bindings_json_pretty(const std::map<std::string, std::string>& bindings) {
  std::string out = "{";
  write_bindings_field_pretty(out, "bindings", bindings);
  out += "\n}";
  return out;
}

Result<nlohmann::json> parse_json(std::string_view text) {
  try {
    // The text must hold exactly one value: anything but white space after it is a parse error.
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& error) {
    // `byte` counts the characters read, the offending one included.
    std::size_t offset = error.byte > 0 ? error.byte - 1 : 0;
    auto [line, column] = line_and_column(text, offset);
    // The description goes in as an argument, not as the format, so braces quoted from the input
    // are harmless.
    return fail("{} at line {} column {}", parse_error_description(error), line, column);
  } catch (const nlohmann::json::exception& error) {
    // This handler must stay second, since parse_error derives from this type. It takes errors
    // that carry no byte position, such as a number too large for a double.
    return fail("{}", parse_error_description(error));
  }
}

Error wrap_json_error_with_message(const Error& json_error, std::string message) {
  return json_error.context(std::move(message));
}

Error json_missing_field(std::string_view field) {
  return Error(fmt::format("missing field `{}`", field));
}

Error json_duplicate_field(std::string_view field) {
  return Error(fmt::format("duplicate field `{}`", field));
}

// The wording depends on the number of choices: two give "`a` or `b`", three give "one of `a`,
// `b`, `c`".
Error json_unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string choices;
  if (expected.empty()) {
    choices = "there are no variants";
  } else if (expected.size() == 1) {
    choices = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    choices = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    choices = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i > 0) choices += ", ";
      choices += fmt::format("`{}`", expected[i]);
    }
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", variant, choices));
}

// Scalars are shown with their value, containers only by kind, so a large document cannot flood a
// message. Strings are escaped, which keeps a line feed in the input from breaking the line.
std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      std::string number;
      write_double(value.get<double>(), number);
      return fmt::format("floating point `{}`", number);
    }
    case nlohmann::json::value_t::string: {
      std::string quoted;
      write_json_string(value.get_ref<const std::string&>(), quoted);
      return fmt::format("string {}", quoted);
    }
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: return "discarded value";
  }
  return "value";
}

Error json_invalid_type(const nlohmann::json& value, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

// Compares bytes, so case matters, and keeps the order of `tasks`. An empty suffix matches every
// task. Several ids may come back; the caller has to handle none and more than one.
std::vector<std::string> match_id_suffix(std::span<const Task> tasks, std::string_view suffix) {
  std::vector<std::string> ids;
  for (const Task& task : tasks) {
    if (std::string_view(task.id).ends_with(suffix)) ids.push_back(task.id);
  }
  return ids;
}

// A value that is not an object gives an empty list, the same as an object without members, so
// callers that must tell them apart check the type first.
std::vector<std::string> json_object_keys(const nlohmann::json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  keys.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

nlohmann::json priority_to_json(Priority priority) { return std::string(priority_word(priority)); }
nlohmann::json status_to_json(TaskStatus status) { return std::string(status_word(status)); }
nlohmann::json effort_to_json(Effort effort) { return std::string(effort_word(effort)); }

}  // namespace kiv
