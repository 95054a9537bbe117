#include "src/json/json_cursor.h"

#include "src/error.h"
#include "src/text/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace kiv {
namespace {

// Opening the 128th nested array or object fails in every JSON reader of the
// program: a text cannot make a reader hold an unbounded stack.
constexpr std::size_t kMaxDepth = 128;

class DiscardingSink final : public JsonValueSink {};

}  // namespace

void JsonCursor::skip_blanks() {
  while (!at_end()) {
    char c = peek();
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

JsonParsed<void> JsonCursor::expect_end() {
  skip_blanks();
  if (!at_end()) return fail_at("trailing characters", pos_ + 1);
  return {};
}

std::unexpected<std::string> JsonCursor::fail_at(std::string_view message, std::size_t consumed) const {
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

std::unexpected<std::string> JsonCursor::fail_here(std::string_view message) const {
  return fail_at(message, at_end() ? pos_ : pos_ + 1);
}

JsonParsed<void> JsonCursor::check_depth(std::size_t depth) const {
  if (depth + 1 >= kMaxDepth) return fail_here("recursion limit exceeded");
  return {};
}

JsonParsed<std::string> JsonCursor::read_string() {
  ++pos_;  // '"'
  std::string out;
  for (;;) {
    if (at_end()) return fail_here("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(peek());
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      char32_t code;
      std::size_t n = decode_utf8(input_, pos_, code);
      if (n == 0) return fail_here("invalid unicode code point");
      out.append(input_.substr(pos_, n));
      pos_ += n;
      continue;
    }
    ++pos_;
    if (at_end()) return fail_here("EOF while parsing a string");
    char escape = input_[pos_++];
    switch (escape) {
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
        KIV_RETURN_IF_ERROR(code);
        char32_t point = *code;
        if (point >= 0xDC00 && point <= 0xDFFF) return fail_at(dialect_.lone_trailing_surrogate, pos_);
        if (point >= 0xD800 && point <= 0xDBFF) {
          if (pos_ + 1 >= input_.size() || input_[pos_] != '\\' || input_[pos_ + 1] != 'u') {
            if (dialect_.unpaired_leading == JsonDialect::UnpairedLeading::kEndOfEscape) {
              return fail_at("unexpected end of hex escape", pos_);
            }
            if (at_end() || (input_[pos_] == '\\' && pos_ + 1 >= input_.size())) {
              return fail_at("unexpected end of hex escape", input_.size());
            }
            return fail_at("lone leading surrogate in hex escape", pos_);
          }
          pos_ += 2;
          auto low = read_hex4();
          KIV_RETURN_IF_ERROR(low);
          if (*low < 0xDC00 || *low > 0xDFFF) return fail_at("lone leading surrogate in hex escape", pos_);
          point = 0x10000 + ((point - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(point, out);
        break;
      }
      default: return fail_at("invalid escape", pos_);
    }
  }
}

JsonParsed<char32_t> JsonCursor::read_hex4() {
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

JsonParsed<JsonNumber> JsonCursor::read_number() {
  auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
  std::size_t start = pos_;
  bool negative = peek() == '-';
  if (negative) {
    ++pos_;
    if (at_end()) return fail_here("EOF while parsing a value");
    if (!digit()) return fail_here("invalid number");
  } else if (!digit()) {
    return fail_here("expected value");
  }
  // The magnitude of the integer part while it fits 64 bits.
  std::uint64_t magnitude = 0;
  bool wide = false;
  if (peek() == '0') {
    ++pos_;
    if (digit()) return fail_here("invalid number");
  } else {
    while (digit()) {
      auto d = static_cast<std::uint64_t>(peek() - '0');
      if (magnitude > (UINT64_MAX - d) / 10) wide = true;
      if (!wide) magnitude = magnitude * 10 + d;
      ++pos_;
    }
  }
  bool integer_syntax = true;
  if (!at_end() && peek() == '.') {
    integer_syntax = false;
    ++pos_;
    if (at_end()) return fail_here("EOF while parsing a value");
    if (!digit()) return fail_here("invalid number");
    while (digit()) ++pos_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    integer_syntax = false;
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end()) return fail_here("EOF while parsing a value");
    if (!digit()) return fail_here("invalid number");
    while (digit()) ++pos_;
  }
  JsonNumber number{.text = input_.substr(start, pos_ - start), .integer_syntax = integer_syntax,
                    .kind = JsonNumber::Kind::kFloat};
  constexpr std::uint64_t kMinSignedMagnitude = static_cast<std::uint64_t>(INT64_MAX) + 1;
  if (integer_syntax && !wide) {
    if (!negative) {
      number.kind = JsonNumber::Kind::kUnsigned;
      number.unsigned_value = magnitude;
      return number;
    }
    if (magnitude <= kMinSignedMagnitude) {
      number.kind = JsonNumber::Kind::kSigned;
      number.signed_value = magnitude == kMinSignedMagnitude ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
      return number;
    }
  }
  std::string text(number.text);
  number.float_value = std::strtod(text.c_str(), nullptr);
  if (std::isinf(number.float_value) && (!integer_syntax || dialect_.check_wide_integers)) {
    return fail_at("number out of range", pos_);
  }
  return number;
}

JsonParsed<void> JsonCursor::read_literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return fail_here("EOF while parsing a value");
    if (peek() != expected) return fail_here("expected ident");
    ++pos_;
  }
  return {};
}

JsonParsed<std::string> JsonCursor::read_key() {
  skip_blanks();
  if (at_end()) return fail_here("EOF while parsing an object");
  if (peek() != '"') return fail_here("key must be a string");
  auto key = read_string();
  if (!key) return key;
  skip_blanks();
  if (at_end()) return fail_here("EOF while parsing an object");
  if (peek() != ':') return fail_here("expected `:`");
  ++pos_;
  return key;
}

JsonParsed<bool> JsonCursor::after_member() { return after_item('}', "EOF while parsing an object", "expected `,` or `}`"); }

JsonParsed<bool> JsonCursor::after_element() { return after_item(']', "EOF while parsing a list", "expected `,` or `]`"); }

JsonParsed<bool> JsonCursor::after_item(char close, std::string_view eof, std::string_view expected) {
  skip_blanks();
  if (at_end()) return fail_here(eof);
  char c = peek();
  if (c == close) {
    ++pos_;
    return false;
  }
  if (c != ',') return fail_here(expected);
  ++pos_;
  skip_blanks();
  if (!at_end() && peek() == close) return fail_here("trailing comma");
  return true;
}

JsonParsed<void> JsonCursor::read_value(std::size_t depth, JsonValueSink& sink) {
  std::vector<char> open;  // '{' or '[' per open container
  for (;;) {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing a value");
    char c = peek();
    if (c == '{' || c == '[') {
      if (auto ok = check_depth(depth + open.size()); !ok) return ok;
      ++pos_;
      skip_blanks();
      if (c == '{') {
        sink.on_object();
        if (!at_end() && peek() == '}') {
          ++pos_;
          sink.on_close();
        } else {
          open.push_back('{');
          auto key = read_key();
          KIV_RETURN_IF_ERROR(key);
          sink.on_key(std::move(*key));
          continue;  // the member's value
        }
      } else {
        if (at_end()) return fail_here(dialect_.eof_after_open_bracket);
        sink.on_array();
        if (peek() == ']') {
          ++pos_;
          sink.on_close();
        } else {
          open.push_back('[');
          continue;  // the first element
        }
      }
    } else if (auto scalar = read_scalar(sink); !scalar) {
      return scalar;
    }
    // A value ended: close what ends with it, or go on to the next value of
    // the innermost open container.
    bool next_value = false;
    while (!open.empty() && !next_value) {
      if (open.back() == '{') {
        auto more = after_member();
        KIV_RETURN_IF_ERROR(more);
        if (*more) {
          auto key = read_key();
          KIV_RETURN_IF_ERROR(key);
          sink.on_key(std::move(*key));
          next_value = true;
        }
      } else {
        auto more = after_element();
        KIV_RETURN_IF_ERROR(more);
        next_value = *more;
      }
      if (!next_value) {
        open.pop_back();
        sink.on_close();
      }
    }
    if (!next_value) return {};
  }
}

JsonParsed<void> JsonCursor::skip_value(std::size_t depth) {
  DiscardingSink discard;
  return read_value(depth, discard);
}

JsonParsed<void> JsonCursor::read_scalar(JsonValueSink& sink) {
  switch (peek()) {
    case '"': {
      auto text = read_string();
      KIV_RETURN_IF_ERROR(text);
      sink.on_string(std::move(*text));
      return {};
    }
    case 't':
    case 'f': {
      bool value = peek() == 't';
      if (auto ok = read_literal(value ? "true" : "false"); !ok) return ok;
      sink.on_bool(value);
      return {};
    }
    case 'n':
      if (auto ok = read_literal("null"); !ok) return ok;
      sink.on_null();
      return {};
    default: {
      auto number = read_number();
      KIV_RETURN_IF_ERROR(number);
      sink.on_number(*number);
      return {};
    }
  }
}

}  // namespace kiv
