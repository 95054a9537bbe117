#include "src/sync/handshake.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/common/error.h"
#include "src/json.h"

namespace kiv {

namespace {

// ---- Writing ------------------------------------------------------------------

void append_version_vector(const quib::VersionVector& vv, std::string& out) {
  std::vector<std::uint8_t> bytes;
  quib::serialize_version_vector(vv, bytes);
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

void append_entry(const ProjectEntry& entry, std::string& out) {
  out += "{\"project_name\":";
  write_json_string(entry.project_name, out);
  out += ",\"project_id\":";
  write_json_string(entry.project_id, out);
  out += ",\"version_vector\":";
  append_version_vector(entry.version_vector, out);
  out += '}';
}

// ---- Reading, phase one: the whole value ----------------------------------------

// A JSON value as the reader holds it until the variant is known. Objects
// keep every member in order, duplicates included, so that phase two can
// report them.
struct Value {
  enum class Kind { kNull, kBool, kSigned, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

// Rust-style debug quoting, as the error texts show a string value.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return fmt::format("boolean `{}`", value.boolean);
    case Value::Kind::kSigned: return fmt::format("integer `{}`", value.signed_value);
    case Value::Kind::kUnsigned: return fmt::format("integer `{}`", value.unsigned_value);
    case Value::Kind::kFloat: return fmt::format("floating point `{}`", float_text(value.float_value));
    case Value::Kind::kString: return "string " + quote_for_message(value.text);
    case Value::Kind::kArray: return "sequence";
    case Value::Kind::kObject: return "map";
  }
  return "value";
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

constexpr std::string_view kHandshakeExpected = "internally tagged enum SyncHandshake";
constexpr std::string_view kVariantExpected = "variant identifier";
constexpr int kMaxDepth = 128;

enum class Mode { kSync, kBootstrap, kSyncAll };

// What phase one settles: the variant and its still unread fields.
struct Held {
  Mode mode = Mode::kSync;
  bool positional = false;
  std::vector<std::pair<std::string, Value>> members;  // object form
  std::vector<Value> items;                             // array form
};

class Reader {
 public:
  explicit Reader(std::string_view input) : input_(input) {}

  // Phase one: the value, which must be an object or an array, and its mode.
  std::expected<Held, std::string> read_handshake() {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing a value");
    char c = input_[pos_];
    if (c == '{') return read_tagged_object();
    if (c == '[') return read_tagged_array();
    auto value = read_value(0);
    if (!value) return std::unexpected(value.error());
    return fail_at(invalid_type(*value, kHandshakeExpected), pos_);
  }

  // After a successful reading only blanks may follow.
  std::expected<void, std::string> expect_end() {
    skip_blanks();
    if (!at_end()) return fail_at("trailing characters", pos_ + 1);
    return {};
  }

 private:
  bool at_end() const { return pos_ >= input_.size(); }

  void skip_blanks() {
    while (!at_end()) {
      char c = input_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // `consumed` counts the bytes read up to and including the one at fault.
  std::unexpected<std::string> fail_at(std::string_view message, size_t consumed) const {
    consumed = std::min(consumed, input_.size());
    size_t line = 1, column = 0;
    for (size_t i = 0; i < consumed; ++i) {
      if (input_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return std::unexpected(fmt::format("{} at line {} column {}", message, line, column));
  }
  // A failure on the byte under the cursor, or at the end.
  std::unexpected<std::string> fail_here(std::string_view message) const {
    return fail_at(message, at_end() ? pos_ : pos_ + 1);
  }

  std::expected<Mode, std::string> mode_of(const Value& value) const {
    if (value.kind != Value::Kind::kString) return fail_at(invalid_type(value, kVariantExpected), pos_);
    if (value.text == "Sync") return Mode::kSync;
    if (value.text == "Bootstrap") return Mode::kBootstrap;
    if (value.text == "SyncAll") return Mode::kSyncAll;
    return fail_at(fmt::format("unknown variant `{}`, expected one of `Sync`, `Bootstrap`, `SyncAll`", value.text),
                   pos_);
  }

  std::expected<Held, std::string> read_tagged_object() {
    ++pos_;  // '{'
    Held held;
    std::optional<Mode> mode;
    skip_blanks();
    if (!at_end() && input_[pos_] == '}') {
      ++pos_;
      return fail_at("missing field `mode`", pos_);
    }
    for (;;) {
      auto key = read_key();
      if (!key) return std::unexpected(key.error());
      if (*key == "mode") {
        if (mode) return fail_at("duplicate field `mode`", pos_);
        auto value = read_value(1);
        if (!value) return std::unexpected(value.error());
        auto settled = mode_of(*value);
        if (!settled) return std::unexpected(settled.error());
        mode = *settled;
      } else {
        auto value = read_value(1);
        if (!value) return std::unexpected(value.error());
        held.members.emplace_back(std::move(*key), std::move(*value));
      }
      auto more = after_member();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
    }
    if (!mode) return fail_at("missing field `mode`", pos_);
    held.mode = *mode;
    return held;
  }

  std::expected<Held, std::string> read_tagged_array() {
    ++pos_;  // '['
    Held held;
    held.positional = true;
    skip_blanks();
    if (!at_end() && input_[pos_] == ']') {
      ++pos_;
      return fail_at("missing field `mode`", pos_);
    }
    auto first = read_value(1);
    if (!first) return std::unexpected(first.error());
    auto mode = mode_of(*first);
    if (!mode) return std::unexpected(mode.error());
    held.mode = *mode;
    for (;;) {
      auto more = after_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto value = read_value(1);
      if (!value) return std::unexpected(value.error());
      held.items.push_back(std::move(*value));
    }
    return held;
  }

  // Reads `"key" :` of an object member.
  std::expected<std::string, std::string> read_key() {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (input_[pos_] != '"') return fail_here("key must be a string");
    auto key = read_string();
    if (!key) return std::unexpected(key.error());
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (input_[pos_] != ':') return fail_here("expected `:`");
    ++pos_;
    return key;
  }

  // After a member: true when another follows, false at the closing brace.
  std::expected<bool, std::string> after_member() {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing an object");
    char c = input_[pos_];
    if (c == '}') {
      ++pos_;
      return false;
    }
    if (c != ',') return fail_here("expected `,` or `}`");
    ++pos_;
    skip_blanks();
    if (!at_end() && input_[pos_] == '}') return fail_here("trailing comma");
    return true;
  }

  std::expected<bool, std::string> after_element() {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing a list");
    char c = input_[pos_];
    if (c == ']') {
      ++pos_;
      return false;
    }
    if (c != ',') return fail_here("expected `,` or `]`");
    ++pos_;
    skip_blanks();
    if (!at_end() && input_[pos_] == ']') return fail_here("trailing comma");
    return true;
  }

  // `depth` is the number of arrays and objects around the value.
  std::expected<Value, std::string> read_value(int depth) {
    skip_blanks();
    if (at_end()) return fail_here("EOF while parsing a value");
    char c = input_[pos_];
    Value value;
    switch (c) {
      case 'n': return read_literal("null", value);
      case 't':
        value.kind = Value::Kind::kBool;
        value.boolean = true;
        return read_literal("true", value);
      case 'f':
        value.kind = Value::Kind::kBool;
        return read_literal("false", value);
      case '"': {
        auto text = read_string();
        if (!text) return std::unexpected(text.error());
        value.kind = Value::Kind::kString;
        value.text = std::move(*text);
        return value;
      }
      case '[': {
        if (depth + 1 >= kMaxDepth) return fail_here("recursion limit exceeded");
        ++pos_;
        value.kind = Value::Kind::kArray;
        skip_blanks();
        if (!at_end() && input_[pos_] == ']') {
          ++pos_;
          return value;
        }
        for (;;) {
          auto item = read_value(depth + 1);
          if (!item) return std::unexpected(item.error());
          value.items.push_back(std::move(*item));
          auto more = after_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) return value;
        }
      }
      case '{': {
        if (depth + 1 >= kMaxDepth) return fail_here("recursion limit exceeded");
        ++pos_;
        value.kind = Value::Kind::kObject;
        skip_blanks();
        if (!at_end() && input_[pos_] == '}') {
          ++pos_;
          return value;
        }
        for (;;) {
          auto key = read_key();
          if (!key) return std::unexpected(key.error());
          auto member = read_value(depth + 1);
          if (!member) return std::unexpected(member.error());
          value.members.emplace_back(std::move(*key), std::move(*member));
          auto more = after_member();
          if (!more) return std::unexpected(more.error());
          if (!*more) return value;
        }
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return read_number();
        return fail_here("expected value");
    }
  }

  std::expected<Value, std::string> read_literal(std::string_view word, Value value) {
    for (char expected : word) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (input_[pos_] != expected) return fail_here("expected ident");
      ++pos_;
    }
    return value;
  }

  bool digit_here() const { return !at_end() && input_[pos_] >= '0' && input_[pos_] <= '9'; }

  std::expected<Value, std::string> read_number() {
    size_t start = pos_;
    bool negative = input_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) return fail_here("EOF while parsing a value");
    if (!digit_here()) return fail_here("invalid number");
    bool integer = true;
    bool overflow = false;
    std::uint64_t magnitude = 0;
    if (input_[pos_] == '0') {
      ++pos_;
      if (digit_here()) return fail_here("invalid number");
    } else {
      while (digit_here()) {
        std::uint64_t digit = static_cast<std::uint64_t>(input_[pos_] - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + digit;
        ++pos_;
      }
    }
    if (!at_end() && input_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!digit_here()) return fail_here("invalid number");
      while (digit_here()) ++pos_;
    }
    if (!at_end() && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!at_end() && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (!digit_here()) return fail_here("invalid number");
      while (digit_here()) ++pos_;
    }
    Value value;
    if (integer && !overflow) {
      if (!negative) {
        value.kind = Value::Kind::kUnsigned;
        value.unsigned_value = magnitude;
        return value;
      }
      if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        value.kind = Value::Kind::kSigned;
        value.signed_value = magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1
                                 ? INT64_MIN
                                 : -static_cast<std::int64_t>(magnitude);
        return value;
      }
    }
    std::string text(input_.substr(start, pos_ - start));
    double parsed = std::strtod(text.c_str(), nullptr);
    if (std::isinf(parsed)) return fail_at("number out of range", pos_);
    value.kind = Value::Kind::kFloat;
    value.float_value = parsed;
    return value;
  }

  std::expected<unsigned, std::string> read_hex4() {
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail_here("EOF while parsing a string");
      char c = input_[pos_];
      unsigned digit;
      if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
      else return fail_here("invalid escape");
      code = code * 16 + digit;
      ++pos_;
    }
    return code;
  }

  static void append_utf8(unsigned code, std::string& out) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // The length of the UTF-8 sequence at pos_, or 0 when it is not valid.
  size_t utf8_length_here() const {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(input_[pos_ + i]); };
    unsigned char lead = byte(0);
    size_t length;
    unsigned code;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return 0;
    }
    if (pos_ + length > input_.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
      if ((byte(i) & 0xC0) != 0x80) return 0;
      code = (code << 6) | (byte(i) & 0x3F);
    }
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
      return 0;
    }
    return length;
  }

  // Reads a string whose opening quote is under the cursor.
  std::expected<std::string, std::string> read_string() {
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) return fail_here("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(input_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        size_t length = utf8_length_here();
        if (length == 0) return fail_here("invalid unicode code point");
        out.append(input_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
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
          if (!code) return std::unexpected(code.error());
          unsigned point = *code;
          if (point >= 0xDC00 && point <= 0xDFFF) return fail_at("invalid unicode code point", pos_);
          if (point >= 0xD800 && point <= 0xDBFF) {
            if (pos_ + 1 >= input_.size() || input_[pos_] != '\\' || input_[pos_ + 1] != 'u') {
              if (at_end() || (input_[pos_] == '\\' && pos_ + 1 >= input_.size())) {
                return fail_at("unexpected end of hex escape", input_.size());
              }
              return fail_at("lone leading surrogate in hex escape", pos_);
            }
            pos_ += 2;
            auto low = read_hex4();
            if (!low) return std::unexpected(low.error());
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

  std::string_view input_;
  size_t pos_ = 0;
};

// ---- Reading, phase two: the fields of the settled variant ------------------------

using FieldResult = std::expected<void, std::string>;

std::expected<std::string, std::string> read_text_field(const Value& value) {
  if (value.kind != Value::Kind::kString) return std::unexpected(invalid_type(value, "a string"));
  return value.text;
}

std::expected<quib::VersionVector, std::string> read_version_vector(const Value& value) {
  if (value.kind != Value::Kind::kArray) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.items.size());
  for (const Value& item : value.items) {
    if (item.kind == Value::Kind::kUnsigned) {
      if (item.unsigned_value > 255) {
        return std::unexpected(fmt::format("invalid value: {}, expected u8", describe(item)));
      }
      bytes.push_back(static_cast<std::uint8_t>(item.unsigned_value));
    } else if (item.kind == Value::Kind::kSigned) {
      return std::unexpected(fmt::format("invalid value: {}, expected u8", describe(item)));
    } else {
      return std::unexpected(invalid_type(item, "u8"));
    }
  }
  auto vv = quib::VersionVector::decode(bytes);
  if (!vv) return std::unexpected(vv.error().message());
  return std::move(*vv);
}

// The fields of one record, read by key or by position into `slots`.
struct FieldReader {
  std::string_view record;  // for the invalid-length texts
  std::vector<std::string_view> names;
  // Reads one field's value into the record; `index` is its place in `names`.
  std::function<FieldResult(size_t index, const Value& value)> read;

  std::expected<void, std::string> by_key(const std::vector<std::pair<std::string, Value>>& members) const {
    std::vector<bool> seen(names.size(), false);
    for (const auto& [key, value] : members) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (key != names[i]) continue;
        if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", names[i]));
        seen[i] = true;
        if (auto ok = read(i, value); !ok) return ok;
        break;
      }
    }
    for (size_t i = 0; i < names.size(); ++i) {
      if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", names[i]));
    }
    return {};
  }

  std::expected<void, std::string> by_position(const std::vector<Value>& items) const {
    const char* noun = names.size() == 1 ? "element" : "elements";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i >= items.size()) {
        return std::unexpected(
            fmt::format("invalid length {}, expected {} with {} {}", items.size(), record, names.size(), noun));
      }
      if (auto ok = read(i, items[i]); !ok) return ok;
    }
    if (items.size() > names.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} {} in sequence", items.size(), names.size(), noun));
    }
    return {};
  }
};

std::expected<ProjectEntry, std::string> read_project_entry(const Value& value) {
  ProjectEntry entry;
  FieldReader reader{"struct ProjectEntry",
                     {"project_name", "project_id", "version_vector"},
                     [&](size_t index, const Value& field) -> FieldResult {
                       if (index == 2) {
                         auto vv = read_version_vector(field);
                         if (!vv) return std::unexpected(vv.error());
                         entry.version_vector = std::move(*vv);
                         return {};
                       }
                       auto text = read_text_field(field);
                       if (!text) return std::unexpected(text.error());
                       (index == 0 ? entry.project_name : entry.project_id) = std::move(*text);
                       return {};
                     }};
  std::expected<void, std::string> done;
  if (value.kind == Value::Kind::kObject) {
    done = reader.by_key(value.members);
  } else if (value.kind == Value::Kind::kArray) {
    done = reader.by_position(value.items);
  } else {
    return std::unexpected(invalid_type(value, "struct ProjectEntry"));
  }
  if (!done) return std::unexpected(done.error());
  return entry;
}

std::expected<std::vector<ProjectEntry>, std::string> read_projects(const Value& value) {
  if (value.kind != Value::Kind::kArray) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<ProjectEntry> entries;
  entries.reserve(value.items.size());
  for (const Value& item : value.items) {
    auto entry = read_project_entry(item);
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<SyncHandshake, std::string> read_fields(const Held& held) {
  SyncHandshake handshake;
  FieldReader reader;
  switch (held.mode) {
    case Mode::kSync: {
      auto& sync = handshake.variant.emplace<SyncHandshake::Sync>();
      reader = FieldReader{"struct variant SyncHandshake::Sync",
                           {"project_name", "project_id", "version_vector"},
                           [&sync](size_t index, const Value& field) -> FieldResult {
                             if (index == 2) {
                               auto vv = read_version_vector(field);
                               if (!vv) return std::unexpected(vv.error());
                               sync.version_vector = std::move(*vv);
                               return {};
                             }
                             auto text = read_text_field(field);
                             if (!text) return std::unexpected(text.error());
                             (index == 0 ? sync.project_name : sync.project_id) = std::move(*text);
                             return {};
                           }};
      break;
    }
    case Mode::kBootstrap: {
      auto& bootstrap = handshake.variant.emplace<SyncHandshake::Bootstrap>();
      reader = FieldReader{"struct variant SyncHandshake::Bootstrap",
                           {"version_vector"},
                           [&bootstrap](size_t, const Value& field) -> FieldResult {
                             auto vv = read_version_vector(field);
                             if (!vv) return std::unexpected(vv.error());
                             bootstrap.version_vector = std::move(*vv);
                             return {};
                           }};
      break;
    }
    case Mode::kSyncAll: {
      auto& all = handshake.variant.emplace<SyncHandshake::SyncAll>();
      reader = FieldReader{"struct variant SyncHandshake::SyncAll",
                           {"projects"},
                           [&all](size_t, const Value& field) -> FieldResult {
                             auto projects = read_projects(field);
                             if (!projects) return std::unexpected(projects.error());
                             all.projects = std::move(*projects);
                             return {};
                           }};
      break;
    }
  }
  auto done = held.positional ? reader.by_position(held.items) : reader.by_key(held.members);
  if (!done) return std::unexpected(done.error());
  return handshake;
}

}  // namespace

std::string serialize_handshake_version_vector(const quib::VersionVector& vv) {
  std::string out;
  append_version_vector(vv, out);
  return out;
}

std::string ProjectEntry::serialize() const {
  std::string out;
  append_entry(*this, out);
  return out;
}

std::string SyncHandshake::serialize() const {
  std::string out;
  if (const auto* sync = std::get_if<Sync>(&variant)) {
    out += "{\"mode\":\"Sync\",\"project_name\":";
    write_json_string(sync->project_name, out);
    out += ",\"project_id\":";
    write_json_string(sync->project_id, out);
    out += ",\"version_vector\":";
    append_version_vector(sync->version_vector, out);
  } else if (const auto* bootstrap = std::get_if<Bootstrap>(&variant)) {
    out += "{\"mode\":\"Bootstrap\",\"version_vector\":";
    append_version_vector(bootstrap->version_vector, out);
  } else {
    out += "{\"mode\":\"SyncAll\",\"projects\":[";
    const auto& projects = std::get<SyncAll>(variant).projects;
    for (size_t i = 0; i < projects.size(); ++i) {
      if (i > 0) out += ',';
      append_entry(projects[i], out);
    }
    out += ']';
  }
  out += '}';
  return out;
}

Result<SyncHandshake> SyncHandshake::deserialize(std::string_view bytes) {
  Reader reader(bytes);
  auto held = reader.read_handshake();
  if (!held) return std::unexpected(Error(std::move(held.error())));
  auto handshake = read_fields(*held);
  if (!handshake) return std::unexpected(Error(std::move(handshake.error())));
  if (auto end = reader.expect_end(); !end) return std::unexpected(Error(std::move(end.error())));
  return std::move(*handshake);
}

}  // namespace kiv
