/*
 * Writes values as diagnostic text: DebugOut handles integers, quoted text, byte strings and line
 * breaks, and the three builders put names, brackets and separators around values that their
 * templates format in between. Each builder makes one begin and one end call per item and is
 * closed by finish(), and it keeps in any_ whether an item was written. The builders share the
 * caller's DebugOut, whose depth_ they raise at the first item of the indented form and lower
 * again in finish().
 */
#include "engine/common/debug.h"

#include <cmath>

namespace quib {

void DebugOut::write_signed(std::int64_t v) {
  switch (options_.hex) {
    case DebugOptions::Hex::kNone: fmt::format_to(std::back_inserter(out_), "{}", v); return;
    // Hexadecimal shows the two's complement bits, as a debug dump would.
    case DebugOptions::Hex::kLower:
      // The cast drops the sign before fmt sees it, so -1 prints as sixteen f digits, also when it
      // came from a narrower type.
      fmt::format_to(std::back_inserter(out_), "{:x}", static_cast<std::uint64_t>(v));
      return;
    case DebugOptions::Hex::kUpper:
      fmt::format_to(std::back_inserter(out_), "{:X}", static_cast<std::uint64_t>(v));
      return;
  }
}

void DebugOut::write_unsigned(std::uint64_t v) {
  switch (options_.hex) {
    case DebugOptions::Hex::kNone: fmt::format_to(std::back_inserter(out_), "{}", v); return;
    case DebugOptions::Hex::kLower: fmt::format_to(std::back_inserter(out_), "{:x}", v); return;
    case DebugOptions::Hex::kUpper: fmt::format_to(std::back_inserter(out_), "{:X}", v); return;
  }
}

void DebugOut::write_quoted(std::string_view text) {
  out_.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out_.append("\\\\"); break;
      case '"': out_.append("\\\""); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '\t': out_.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7F) fmt::format_to(std::back_inserter(out_), "\\u{{{:x}}}", c);
        else out_.push_back(static_cast<char>(c));
    }
  }
  out_.push_back('"');
}

void DebugOut::write_byte_string(std::span<const std::uint8_t> bytes) {
  out_.append("b\"");
  for (std::uint8_t c : bytes) {
    switch (c) {
      case 0: out_.append("\\0"); break;
      case '\t': out_.append("\\t"); break;
      case '\n': out_.append("\\n"); break;
      case '\r': out_.append("\\r"); break;
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      default:
        if (c >= 0x20 && c < 0x7F) out_.push_back(static_cast<char>(c));
        else fmt::format_to(std::back_inserter(out_), "\\x{:02x}", c);
    }
  }
  out_.push_back('"');
}

void DebugOut::newline_indent() {
  out_.push_back('\n');
  out_.append(static_cast<std::size_t>(depth_) * 4, ' ');
}

void debug_fmt(DebugOut& out, double v) {
  if (std::isnan(v)) {
    out.write("NaN");
  } else if (std::isinf(v)) {
    out.write(v > 0 ? "inf" : "-inf");
  } else if (v == std::floor(v) && std::fabs(v) < 1e16) {
    // Whole numbers keep a fractional part so that they read as doubles.
    std::string s;
    fmt::format_to(std::back_inserter(s), "{:.1f}", v);
    out.write(s);
  } else {
    std::string s;
    // Fractions and values from 1e16 up take fmt's shortest text that reads back: 0.5, 1e+16.
    fmt::format_to(std::back_inserter(s), "{}", v);
    out.write(s);
  }
}

void DebugStruct::begin_field(std::string_view name) {
  if (out_.alternate()) {
    if (!any_) {
      out_.write(" {");
      out_.enter();
    }
    out_.newline_indent();
  } else {
    out_.write(any_ ? ", " : " { ");
  }
  any_ = true;
  out_.write(name);
  out_.write(": ");
}

void DebugStruct::end_field() {
  if (out_.alternate()) out_.write(',');
}

void DebugStruct::finish() {
  // Without a field neither the brace nor enter() happened, so closing here would unbalance both.
  if (!any_) return;
  if (out_.alternate()) {
    // leave() comes first so that the closing brace lines up with the line that opened it.
    out_.leave();
    out_.newline_indent();
    out_.write('}');
  } else {
    out_.write(" }");
  }
}

void DebugTuple::begin_item() {
  if (out_.alternate()) {
    if (!any_) {
      out_.write('(');
      out_.enter();
    }
    out_.newline_indent();
  } else {
    out_.write(any_ ? ", " : "(");
  }
  any_ = true;
}

void DebugTuple::end_item() {
  if (out_.alternate()) out_.write(',');
}

void DebugTuple::finish() {
  if (!any_) return;
  if (out_.alternate()) {
    out_.leave();
    out_.newline_indent();
  }
  out_.write(')');
}

void DebugSeq::begin_item() {
  if (out_.alternate()) {
    if (!any_) out_.enter();
    out_.newline_indent();
  } else if (any_) {
    out_.write(", ");
  }
  any_ = true;
}

void DebugSeq::end_item() {
  if (out_.alternate()) out_.write(',');
}

void DebugSeq::finish() {
  if (any_ && out_.alternate()) {
    out_.leave();
    out_.newline_indent();
  }
  // The constructor wrote the opening bracket, so the closing one is written for an empty range
  // too, giving [].
  out_.write(close_);
}

}  // namespace quib
