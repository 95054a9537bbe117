// Diagnostic text forms of engine records.
//
// Every engine record can be written as a one-line, human-readable text that
// names its type and shows its fields. The texts appear in assertion
// messages, in error messages that embed a record and in tracing fields;
// nothing parses them back.
//
// A type takes part by providing, next to it (found by argument-dependent
// lookup), `void debug_fmt(DebugOut& out, const T& value)`; most write their
// form through the builders below, which follow one rule:
//   struct  Name { a: 1, b: "x" }      tuple  Name(1, 2)      unit  Name
//   list    [1, 2]    set  {1, 2}    map  {k: v}    optional  Some(1) / None
//   text    "quoted with escapes"      bytes  b"ab\x00"       unit value ()
// The indented form (`alternate`) puts each field, element or entry on its own
// line, indented by four spaces per level, each followed by ",", with the
// closing bracket on its own line. `hex` prints the integers inside in
// hexadecimal.
//
// `debug_string(value)` renders a value; with QUIB_FMT_DEBUG(T) a type also
// formats through fmt: "{:?}" is the diagnostic form, "{:#?}" the indented
// one, "{:x?}" / "{:X?}" with hexadecimal integers, and "{}" the display
// form when the type has one (`void display_fmt(std::string&, const T&)`),
// else the diagnostic form.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/common/internal_string.h"

namespace quib {

struct DebugOptions {
  enum class Hex : std::uint8_t { kNone, kLower, kUpper };
  bool alternate = false;
  Hex hex = Hex::kNone;
};

// The sink of a diagnostic text: the output string, the request's options and
// the current nesting depth of the indented form.
class DebugOut {
 public:
  explicit DebugOut(std::string& out, DebugOptions options = {}) : out_(out), options_(options) {}
  DebugOut(const DebugOut&) = delete;
  DebugOut& operator=(const DebugOut&) = delete;

  const DebugOptions& options() const { return options_; }
  bool alternate() const { return options_.alternate; }

  void write(std::string_view text) { out_.append(text); }
  void write(char c) { out_.push_back(c); }
  void write_signed(std::int64_t v);
  void write_unsigned(std::uint64_t v);
  // Quoted text with escapes for \\, \", \n, \r, \t and \u{..} for other
  // control characters.
  void write_quoted(std::string_view text);
  // b"..." with \0 \t \n \r \" \\, printable ASCII as is, else \xNN.
  void write_byte_string(std::span<const std::uint8_t> bytes);
  void write_bool(bool v) { write(v ? "true" : "false"); }

  // Indented form helpers used by the builders.
  void newline_indent();
  int depth() const { return depth_; }
  void enter() { ++depth_; }
  void leave() { --depth_; }

 private:
  std::string& out_;
  DebugOptions options_;
  int depth_ = 0;
};

// ---- The customization point for the basic types. -------------------------

template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void debug_fmt(DebugOut& out, T v) {
  out.write_signed(static_cast<std::int64_t>(v));
}
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
void debug_fmt(DebugOut& out, T v) {
  out.write_unsigned(static_cast<std::uint64_t>(v));
}
inline void debug_fmt(DebugOut& out, bool v) { out.write_bool(v); }
void debug_fmt(DebugOut& out, double v);
inline void debug_fmt(DebugOut& out, std::string_view v) { out.write_quoted(v); }
inline void debug_fmt(DebugOut& out, const std::string& v) { out.write_quoted(v); }
inline void debug_fmt(DebugOut& out, const char* v) { out.write_quoted(v); }
inline void debug_fmt(DebugOut& out, const InternalString& v) { out.write(v.debug_string()); }
inline void debug_fmt(DebugOut& out, std::monostate) { out.write("()"); }

// Writes text exactly as given (for hand-made forms nested in generated ones).
struct DebugRaw {
  std::string_view text;
};
inline void debug_fmt(DebugOut& out, DebugRaw raw) { out.write(raw.text); }

// Byte strings: wrap a span to print it as b"..." rather than as a list.
struct DebugBytes {
  std::span<const std::uint8_t> bytes;
};
inline void debug_fmt(DebugOut& out, DebugBytes b) { out.write_byte_string(b.bytes); }

template <class T>
concept DebugFormattable = requires(DebugOut& out, const T& v) { debug_fmt(out, v); };

// Containers (defined below; declared here so that the builders see them).
template <class T>
void debug_fmt(DebugOut& out, const std::optional<T>& v);
template <class T>
void debug_fmt(DebugOut& out, const std::shared_ptr<T>& v);
template <class T, class A>
void debug_fmt(DebugOut& out, const std::vector<T, A>& v);
template <class T>
void debug_fmt(DebugOut& out, std::span<const T> v);
template <class T, class C, class A>
void debug_fmt(DebugOut& out, const std::set<T, C, A>& v);
template <class K, class V, class C, class A>
void debug_fmt(DebugOut& out, const std::map<K, V, C, A>& v);
template <class K, class V, class H, class E, class A>
void debug_fmt(DebugOut& out, const std::unordered_map<K, V, H, E, A>& v);
template <class A, class B>
void debug_fmt(DebugOut& out, const std::pair<A, B>& v);

// ---- Builders. --------------------------------------------------------------

// Name { a: .., b: .. }; a struct without fields prints its name alone.
class DebugStruct {
 public:
  DebugStruct(DebugOut& out, std::string_view name) : out_(out) { out_.write(name); }
  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    begin_field(name);
    debug_fmt(out_, value);
    end_field();
    return *this;
  }
  void finish();

 private:
  void begin_field(std::string_view name);
  void end_field();
  DebugOut& out_;
  bool any_ = false;
};

// Name(a, b); prints the name alone when it has no payload.
class DebugTuple {
 public:
  DebugTuple(DebugOut& out, std::string_view name) : out_(out) { out_.write(name); }
  template <class T>
  DebugTuple& field(const T& value) {
    begin_item();
    debug_fmt(out_, value);
    end_item();
    return *this;
  }
  void finish();

 private:
  void begin_item();
  void end_item();
  DebugOut& out_;
  bool any_ = false;
};

// [a, b] (list) or {a, b} (set), and {k: v} (map).
class DebugSeq {
 public:
  DebugSeq(DebugOut& out, char open, char close) : out_(out), close_(close) { out_.write(open); }
  template <class T>
  DebugSeq& item(const T& value) {
    begin_item();
    debug_fmt(out_, value);
    end_item();
    return *this;
  }
  template <class K, class V>
  DebugSeq& entry(const K& key, const V& value) {
    begin_item();
    debug_fmt(out_, key);
    out_.write(": ");
    debug_fmt(out_, value);
    end_item();
    return *this;
  }
  void finish();

 private:
  void begin_item();
  void end_item();
  DebugOut& out_;
  char close_;
  bool any_ = false;
};

// ---- Containers. ------------------------------------------------------------

template <class T>
void debug_fmt(DebugOut& out, const std::optional<T>& v) {
  if (!v) {
    out.write("None");
    return;
  }
  DebugTuple(out, "Some").field(*v).finish();
}
template <class T>
void debug_fmt(DebugOut& out, const std::shared_ptr<T>& v) {
  if (v) debug_fmt(out, *v);
  else out.write("None");
}
template <class Range>
void debug_list(DebugOut& out, const Range& range) {
  DebugSeq seq(out, '[', ']');
  for (const auto& v : range) seq.item(v);
  seq.finish();
}
template <class Range>
void debug_map(DebugOut& out, const Range& range) {
  DebugSeq seq(out, '{', '}');
  for (const auto& [k, v] : range) seq.entry(k, v);
  seq.finish();
}
template <class T, class A>
void debug_fmt(DebugOut& out, const std::vector<T, A>& v) {
  debug_list(out, v);
}
template <class T>
void debug_fmt(DebugOut& out, std::span<const T> v) {
  debug_list(out, v);
}
template <class T, class C, class A>
void debug_fmt(DebugOut& out, const std::set<T, C, A>& v) {
  DebugSeq seq(out, '{', '}');
  for (const auto& e : v) seq.item(e);
  seq.finish();
}
template <class K, class V, class C, class A>
void debug_fmt(DebugOut& out, const std::map<K, V, C, A>& v) {
  debug_map(out, v);
}
template <class K, class V, class H, class E, class A>
void debug_fmt(DebugOut& out, const std::unordered_map<K, V, H, E, A>& v) {
  debug_map(out, v);
}
template <class A, class B>
void debug_fmt(DebugOut& out, const std::pair<A, B>& v) {
  DebugTuple(out, "").field(v.first).field(v.second).finish();
}

// Renders the diagnostic text of a value.
template <class T>
std::string debug_string(const T& value, DebugOptions options = {}) {
  std::string s;
  DebugOut out(s, options);
  debug_fmt(out, value);
  return s;
}

// fmt support: see the top of this file.
template <class T>
concept HasDisplay = requires(std::string& s, const T& v) { display_fmt(s, v); };

template <class T>
std::string display_string(const T& value) {
  std::string s;
  display_fmt(s, value);
  return s;
}

template <class T>
struct DebugFormatter {
  bool debug = false;
  DebugOptions options;

  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') {
      switch (*it) {
        case '?': debug = true; break;
        case '#': options.alternate = true; break;
        case 'x': options.hex = DebugOptions::Hex::kLower; break;
        case 'X': options.hex = DebugOptions::Hex::kUpper; break;
        default: break;  // width and fill do not apply to these texts
      }
      ++it;
    }
    return it;
  }
  template <class FormatContext>
  auto format(const T& value, FormatContext& ctx) const {
    std::string s;
    if constexpr (HasDisplay<T>) {
      if (!debug) {
        display_fmt(s, value);
        return fmt::format_to(ctx.out(), "{}", s);
      }
    }
    DebugOut out(s, options);
    debug_fmt(out, value);
    return fmt::format_to(ctx.out(), "{}", s);
  }
};

}  // namespace quib

// Makes T formattable by fmt (at global scope).
#define QUIB_FMT_DEBUG(T) \
  template <>             \
  struct fmt::formatter<T> : ::quib::DebugFormatter<T> {}
