/*
 * Lower-cases text in one of two ways: pure ASCII is copied and shifted byte by byte, while other
 * text is decoded into a vector of units and encoded again one unit at a time. The decoding is
 * done in full first because the form of a capital sigma depends on its neighbours on both sides,
 * which ends_word looks up by index. Bytes that do not decode travel along as units with a
 * negative code and come out unchanged.
 */
#include "src/text/case_mapping.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <utf8proc.h>

#include "src/text/utf8.h"

namespace kiv {
namespace {

constexpr std::int32_t kCapitalSigma = 0x03A3;
constexpr std::int32_t kSmallSigma = 0x03C3;
constexpr std::int32_t kFinalSigma = 0x03C2;
constexpr std::int32_t kCapitalIWithDot = 0x0130;
constexpr std::int32_t kCombiningDotAbove = 0x0307;

// One decoded unit of the text: a code point, or a stray byte (code < 0).
struct Unit {
  std::int32_t code;
  unsigned char byte;
};

std::vector<Unit> decode(std::string_view text) {
  std::vector<Unit> units;
  units.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePointStep step = code_point_at(text, i);
    if (step.valid) {
      units.push_back({static_cast<std::int32_t>(step.code), 0});
    } else {
      // code_point_at gives length 1 here, so each malformed byte gets a unit of its own and none
      // is lost.
      units.push_back({-1, static_cast<unsigned char>(text[i])});
    }
    i += step.length;
  }
  return units;
}

// Titlecase letters are asked for by category. A stray byte is not cased, so in ends_word it
// counts as the end of the word.
bool is_cased(std::int32_t code) {
  return code >= 0 && (utf8proc_islower(code) || utf8proc_isupper(code) ||
                       utf8proc_category(code) == UTF8PROC_CATEGORY_LT);
}

bool is_case_ignorable(std::int32_t code) {
  if (code < 0) return false;
  // Listed by value because the categories below miss some of them: the apostrophe U+0027 and the
  // full stop U+002E are plain punctuation there.
  switch (code) {
    case 0x0027: case 0x002E: case 0x003A: case 0x005E: case 0x0060: case 0x00A8:
    case 0x00AD: case 0x00AF: case 0x00B4: case 0x00B7: case 0x00B8: case 0x2018:
    case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55:
    case 0xFF07: case 0xFF0E: case 0xFF1A:
      return true;
    default:
      break;
  }
  switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// Whether the capital sigma at `at` ends a word: a cased letter comes
// before it and none after it, case-ignorable code points skipped.
bool ends_word(const std::vector<Unit>& units, std::size_t at) {
  bool cased_before = false;
  // The test comes before the decrement, so the unsigned index runs from at - 1 down to 0 and the
  // body is skipped when `at` is 0.
  for (std::size_t i = at; i-- > 0;) {
    if (is_case_ignorable(units[i].code)) continue;
    cased_before = is_cased(units[i].code);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = at + 1; i < units.size(); ++i) {
    if (is_case_ignorable(units[i].code)) continue;
    // The first unit that is not ignorable decides: in "ΑΣ Β" the space makes the sigma final, in
    // "ΑΣΒ" the cased Β does not.
    return !is_cased(units[i].code);
  }
  return true;
}

}  // namespace

std::string lowercase_unicode(std::string_view text) {
  // ASCII text, most titles and descriptions, has only A-Z to lower.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::vector<Unit> units = decode(text);
  std::string out;
  // Only a starting size: U+0130 takes two bytes and becomes three.
  out.reserve(text.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::int32_t code = units[i].code;
    if (code < 0) {
      out += static_cast<char>(units[i].byte);
    } else if (code == kCapitalSigma) {
      append_utf8(static_cast<char32_t>(ends_word(units, i) ? kFinalSigma : kSmallSigma), out);
    } else if (code == kCapitalIWithDot) {
      out += 'i';
      append_utf8(static_cast<char32_t>(kCombiningDotAbove), out);
    } else {
      append_utf8(static_cast<char32_t>(utf8proc_tolower(code)), out);
    }
  }
  return out;
}

}  // namespace kiv
