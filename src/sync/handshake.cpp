/*
 * Writes sync handshakes as compact JSON and reads them back in two phases. A cursor first walks
 * the text into a small value tree while the reader settles the mode, which an object may carry
 * after its other members. The kept members or positional items are then matched to the fields of
 * that variant, and only after that is the rest of the input checked for trailing text. So an
 * error in the syntax or the mode is reported ahead of one in a field, and a field error ahead of
 * trailing text. The same reader must serve both ends of this, because its cursor remembers where
 * the message stopped.
 */
#include "src/sync/handshake.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/common/error.h"
#include "src/json/json.h"
#include "src/json/json_cursor.h"

namespace kiv {

namespace {

// ---- Writing ------------------------------------------------------------------

void append_version_vector(const quib::VersionVector& vv, std::string& out) {
  // The engine appends its byte form to a buffer, which then becomes decimal numbers: bytes 1, 200
  // give [1,200].
  std::vector<std::uint8_t> bytes;
  quib::serialize_version_vector(vv, bytes);
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ',';
    // std::to_string promotes the byte to int, so 65 is written as 65; appending the byte itself
    // would write the character A.
    out += std::to_string(bytes[i]);
  }
  out += ']';
}

// Serves both a single entry and the elements of a SyncAll list, so the two texts cannot drift
// apart. Names and ids go through write_json_string for quoting, while the keys are fixed literals
// that need none.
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
struct Member;
// Only the part that matches `kind` has a meaning; the others keep their defaults. A fresh Value
// is therefore already a JSON null. The vectors let a Value hold further Values although its own
// type is not complete yet at that point.
struct Value {
  enum class Kind { kNull, kBool, kSigned, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;
};

// One member of an object.
struct Member {
  Member(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
};

// Rust-style debug quoting, as the error texts show a string value. It is
// the engine's diagnostic quoting but for NUL, which it writes as \0.
std::string quote_for_message(std::string_view text) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up fail the control character test below
  // and pass through unchanged, which keeps UTF-8 sequences whole.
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

// Keeps a float recognisable as one in an error text: 1.0 formats as "1" and gets ".0" added,
// while 1.5 and 1e+30 already hold a character outside the searched set and stay as they are.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// Names the value found, for the first half of an error text. Scalars show their content, but
// arrays and objects only their kind, so a large container cannot swell the message.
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

// For example, a JSON true where a name belongs gives "invalid type: boolean `true`, expected a
// string".
std::string invalid_type(const Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

constexpr std::string_view kHandshakeExpected = "internally tagged enum SyncHandshake";
constexpr std::string_view kVariantExpected = "variant identifier";

enum class Mode { kSync, kBootstrap, kSyncAll };

// What phase one settles: the variant and its still unread fields.
struct Held {
  Mode mode = Mode::kSync;
  // Tells which of the two vectors below was filled; the other one stays empty. Phase two picks
  // between reading by position and by key on this flag.
  bool positional = false;
  std::vector<Member> members;  // object form
  std::vector<Value> items;                             // array form
};

// How the handshake reader words the conditions that the program's JSON
// readers part ways on.
constexpr JsonDialect kHandshakeDialect = {
    .lone_trailing_surrogate = "invalid unicode code point",
    .unpaired_leading = JsonDialect::UnpairedLeading::kLoneUnlessAtEnd,
    .eof_after_open_bracket = "EOF while parsing a value",
    .check_wide_integers = true,
};

// Builds the Value that a cursor walks. The open containers are held on an
// explicit stack of pointers into the tree: an open container is always the
// last part of its parent, so no pointer moves while it is held.
class ValueBuilder final : public JsonValueSink {
 public:
  // Moves the tree out, so it is called once, after the cursor has finished without an error.
  Value take() { return std::move(root_); }

  // Nothing to set beyond making the place, since a new Value starts as null.
  void on_null() override { place(); }
  void on_bool(bool value) override {
    Value& v = place();
    v.kind = Value::Kind::kBool;
    v.boolean = value;
  }
  void on_number(const JsonNumber& number) override {
    Value& v = place();
    switch (number.kind) {
      case JsonNumber::Kind::kUnsigned:
        v.kind = Value::Kind::kUnsigned;
        v.unsigned_value = number.unsigned_value;
        break;
      case JsonNumber::Kind::kSigned:
        v.kind = Value::Kind::kSigned;
        v.signed_value = number.signed_value;
        break;
      case JsonNumber::Kind::kFloat:
        v.kind = Value::Kind::kFloat;
        v.float_value = number.float_value;
        break;
    }
  }
  void on_string(std::string text) override {
    Value& v = place();
    v.kind = Value::Kind::kString;
    v.text = std::move(text);
  }
  void on_array() override { open(Value::Kind::kArray); }
  void on_object() override { open(Value::Kind::kObject); }
  // The key waits here until the value that follows it calls place(), which moves it into the new
  // member. Each member value thus needs its own on_key first.
  void on_key(std::string key) override { key_ = std::move(key); }
  // Closing only drops the pointer. The container already sits in its parent, and the parent is
  // again the one that receives the next value.
  void on_close() override { open_.pop_back(); }

 private:
  // The new value: the root, the next element or the member of the last key.
  Value& place() {
    // With no container open the value is the root itself. For [1,[2]] the outer array is the
    // root, 1 and the inner array become its items, and 2 goes to the inner array, which is then
    // on top of the stack.
    if (open_.empty()) return root_;
    Value& parent = *open_.back();
    if (parent.kind == Value::Kind::kArray) return parent.items.emplace_back();
    return parent.members.emplace_back(std::move(key_), Value{}).value;
  }
  void open(Value::Kind kind) {
    Value& v = place();
    v.kind = kind;
    // The pointer stays good because the parent's vector cannot grow until this container is
    // closed and popped. Adding to a parent while a child is open would break that.
    open_.push_back(&v);
  }

  Value root_;
  std::vector<Value*> open_;
  std::string key_;
};

class Reader {
 public:
  explicit Reader(std::string_view input) : in_(input, kHandshakeDialect) {}

  // Phase one: the value, which must be an object or an array, and its mode.
  std::expected<Held, std::string> read_handshake() {
    in_.skip_blanks();
    if (in_.at_end()) return in_.fail_here("EOF while parsing a value");
    char c = in_.peek();
    if (c == '{') return read_tagged_object();
    if (c == '[') return read_tagged_array();
    // A scalar is read in full before it is refused, so a malformed one gives its syntax error and
    // a well-formed one such as 5 gives "invalid type: integer `5`" with the expected type. Depth
    // 0 means nothing encloses it.
    auto value = read_value(0);
    KIV_RETURN_IF_ERROR(value);
    return in_.fail_at(invalid_type(*value, kHandshakeExpected), in_.pos());
  }

  // After a successful reading only blanks may follow.
  std::expected<void, std::string> expect_end() { return in_.expect_end(); }

 private:
  // Takes the value already read, so the cursor stands just behind it and errors point there: for
  // {"mode":"sync"} that is after 14 characters. The names match exactly, including case.
  std::expected<Mode, std::string> mode_of(const Value& value) const {
    if (value.kind != Value::Kind::kString) return in_.fail_at(invalid_type(value, kVariantExpected), in_.pos());
    if (value.text == "Sync") return Mode::kSync;
    if (value.text == "Bootstrap") return Mode::kBootstrap;
    if (value.text == "SyncAll") return Mode::kSyncAll;
    return in_.fail_at(
        fmt::format("unknown variant `{}`, expected one of `Sync`, `Bootstrap`, `SyncAll`", value.text), in_.pos());
  }

  std::expected<Held, std::string> read_tagged_object() {
    in_.advance();  // '{'
    Held held;
    // Empty until "mode" is met, which is how both a repeated and an absent mode are noticed.
    std::optional<Mode> mode;
    in_.skip_blanks();
    // An empty object needs its own path, since the loop below begins by reading a key. At the end
    // of the input the test is skipped and read_key is left to meet that end.
    if (!in_.at_end() && in_.peek() == '}') {
      in_.advance();
      return in_.fail_at("missing field `mode`", in_.pos());
    }
    for (;;) {
      auto key = in_.read_key();
      KIV_RETURN_IF_ERROR(key);
      if (*key == "mode") {
        // A second mode stops the reading before its value is looked at. Other repeated keys are
        // kept and only judged in phase two, once the variant says which names count.
        if (mode) return in_.fail_at("duplicate field `mode`", in_.pos());
        auto value = read_value(1);
        KIV_RETURN_IF_ERROR(value);
        auto settled = mode_of(*value);
        KIV_RETURN_IF_ERROR(settled);
        mode = *settled;
      } else {
        // Depth is 1 because the outer brace was consumed here and not by the cursor's own value
        // reading, so the nesting count still includes it.
        auto value = read_value(1);
        KIV_RETURN_IF_ERROR(value);
        // Unknown members are stored too: the mode may come later, so it is not yet known which
        // names belong to the variant.
        held.members.emplace_back(std::move(*key), std::move(*value));
      }
      auto more = in_.after_member();
      KIV_RETURN_IF_ERROR(more);
      if (!*more) break;
    }
    // Reached only once the closing brace has been read, so a syntax error anywhere in the object
    // wins over the missing mode.
    if (!mode) return in_.fail_at("missing field `mode`", in_.pos());
    held.mode = *mode;
    return held;
  }

  std::expected<Held, std::string> read_tagged_array() {
    in_.advance();  // '['
    Held held;
    held.positional = true;
    in_.skip_blanks();
    if (!in_.at_end() && in_.peek() == ']') {
      in_.advance();
      return in_.fail_at("missing field `mode`", in_.pos());
    }
    // The first element has to be the mode. Unlike in the object form, a bad mode is therefore
    // reported before any later element is read.
    auto first = read_value(1);
    KIV_RETURN_IF_ERROR(first);
    auto mode = mode_of(*first);
    KIV_RETURN_IF_ERROR(mode);
    held.mode = *mode;
    for (;;) {
      auto more = in_.after_element();
      KIV_RETURN_IF_ERROR(more);
      if (!*more) break;
      auto value = read_value(1);
      KIV_RETURN_IF_ERROR(value);
      // The mode is not put among the items, so item 0 is the variant's first field and the
      // lengths in later error texts leave the mode out.
      held.items.push_back(std::move(*value));
    }
    return held;
  }

  // `depth` is the number of arrays and objects around the value.
  std::expected<Value, std::string> read_value(std::size_t depth) {
    // Each call starts a new builder, so no open container or pending key carries over from an
    // earlier value.
    ValueBuilder builder;
    KIV_TRY(in_.read_value(depth, builder));
    return builder.take();
  }

  // Shared by both steps of the reader: read_handshake leaves it behind the message and expect_end
  // goes on from there.
  JsonCursor in_;
};

// ---- Reading, phase two: the fields of the settled variant ------------------------

using FieldResult = std::expected<void, std::string>;

// Returns a copy, because phase two sees the tree only as const.
std::expected<std::string, std::string> read_text_field(const Value& value) {
  if (value.kind != Value::Kind::kString) return std::unexpected(invalid_type(value, "a string"));
  return value.text;
}

// Checks each element for the byte range before the engine decodes the whole. The range check has
// to come before the cast, which would turn 256 into 0. An integer out of range is an invalid
// value, while anything else, even 1.0, is an invalid type. Errors from decoding keep the engine's
// own message.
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
      // No range test is needed for this kind: integers the cursor reports as signed are refused
      // whatever their value.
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
  // The order matters twice: it is the order of the positional form, and `read` receives the index
  // into it. Reordering the names means changing the index tests in the callbacks too.
  std::vector<std::string_view> names;
  // Reads one field's value into the record; `index` is its place in `names`.
  std::function<FieldResult(size_t index, const Value& value)> read;

  // Goes through the members in input order, so the first bad or repeated field in the text is the
  // one reported. A key that matches no name falls through the inner loop and is ignored. Absent
  // fields are looked for last and reported in the order of `names`.
  std::expected<void, std::string> by_key(const std::vector<Member>& members) const {
    std::vector<bool> seen(names.size(), false);
    for (const auto& [key, value] : members) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (key != names[i]) continue;
        // Tested before the value is read, so a repeated field is called a duplicate even if its
        // second value is also of the wrong type.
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

  // Reads the items that are there before complaining about the length, so a wrong type in an
  // early item wins over a short array. With ["Bootstrap"] there are no items and the text is
  // "invalid length 0, expected struct variant SyncHandshake::Bootstrap with 1 element".
  std::expected<void, std::string> by_position(const std::vector<Value>& items) const {
    const char* noun = names.size() == 1 ? "element" : "elements";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i >= items.size()) {
        return std::unexpected(
            fmt::format("invalid length {}, expected {} with {} {}", items.size(), record, names.size(), noun));
      }
      if (auto ok = read(i, items[i]); !ok) return ok;
    }
    // Surplus items are an error here, whereas surplus members in the object form are skipped.
    // ["Bootstrap",[0],1] has two items for one name: "invalid length 2, expected 1 element in
    // sequence", provided [0] decodes.
    if (items.size() > names.size()) {
      return std::unexpected(
          fmt::format("invalid length {}, expected {} {} in sequence", items.size(), names.size(), noun));
    }
    return {};
  }
};

// An entry may itself be an object or an array, independently of the form the whole handshake
// uses. The callback writes straight into `entry`, which is handed out only when all three fields
// were read.
std::expected<ProjectEntry, std::string> read_project_entry(const Value& value) {
  ProjectEntry entry;
  FieldReader reader{"struct ProjectEntry",
                     {"project_name", "project_id", "version_vector"},
                     [&](size_t index, const Value& field) -> FieldResult {
                       if (index == 2) {
                         auto vv = read_version_vector(field);
                         KIV_RETURN_IF_ERROR(vv);
                         entry.version_vector = std::move(*vv);
                         return {};
                       }
                       auto text = read_text_field(field);
                       KIV_RETURN_IF_ERROR(text);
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
  KIV_RETURN_IF_ERROR(done);
  return entry;
}

// Stops at the first bad entry and returns its error without the entry's index. An empty array
// gives an empty list, which is a valid result.
std::expected<std::vector<ProjectEntry>, std::string> read_projects(const Value& value) {
  if (value.kind != Value::Kind::kArray) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<ProjectEntry> entries;
  entries.reserve(value.items.size());
  for (const Value& item : value.items) {
    auto entry = read_project_entry(item);
    KIV_RETURN_IF_ERROR(entry);
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Puts the chosen alternative into the variant first, then lets one FieldReader fill it. Because
// `held` is const, the tree survives a failure unchanged.
std::expected<SyncHandshake, std::string> read_fields(const Held& held) {
  SyncHandshake handshake;
  FieldReader reader;
  switch (held.mode) {
    case Mode::kSync: {
      // The callback keeps a reference into the variant, so the variant must not be given another
      // alternative before the reader has run.
      auto& sync = handshake.variant.emplace<SyncHandshake::Sync>();
      reader = FieldReader{"struct variant SyncHandshake::Sync",
                           {"project_name", "project_id", "version_vector"},
                           [&sync](size_t index, const Value& field) -> FieldResult {
                             if (index == 2) {
                               auto vv = read_version_vector(field);
                               KIV_RETURN_IF_ERROR(vv);
                               sync.version_vector = std::move(*vv);
                               return {};
                             }
                             auto text = read_text_field(field);
                             KIV_RETURN_IF_ERROR(text);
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
                             KIV_RETURN_IF_ERROR(vv);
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
                             KIV_RETURN_IF_ERROR(projects);
                             all.projects = std::move(*projects);
                             return {};
                           }};
      break;
    }
  }
  // One call for all three modes; from here on the only difference between them is the names and
  // the callback set above.
  auto done = held.positional ? reader.by_position(held.items) : reader.by_key(held.members);
  KIV_RETURN_IF_ERROR(done);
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
    // With Sync and Bootstrap ruled out, SyncAll is what remains. A further alternative would need
    // its own branch, since std::get throws when the variant holds something else.
    out += "{\"mode\":\"SyncAll\",\"projects\":[";
    const auto& projects = std::get<SyncAll>(variant).projects;
    for (size_t i = 0; i < projects.size(); ++i) {
      if (i > 0) out += ',';
      append_entry(projects[i], out);
    }
    out += ']';
  }
  // Closes the object that each of the three branches opened.
  out += '}';
  return out;
}

Result<SyncHandshake> SyncHandshake::deserialize(std::string_view bytes) {
  Reader reader(bytes);
  auto held = reader.read_handshake();
  if (!held) return std::unexpected(Error(std::move(held.error())));
  auto handshake = read_fields(*held);
  if (!handshake) return std::unexpected(Error(std::move(handshake.error())));
  // Comes last, so text after the message is noticed only when the message itself was good, and a
  // valid handshake followed by more than blanks is still refused.
  if (auto end = reader.expect_end(); !end) return std::unexpected(Error(std::move(end.error())));
  return std::move(*handshake);
}

}  // namespace kiv
