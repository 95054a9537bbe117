/*
 * Makes wormhole codes from typed text or from random words, and stores with each the position of
 * its first dash, which splits off the nameplate. parse_code reports bad input as a failed Result;
 * generate_code treats bad arguments as a mistake of the caller and aborts.
 */
#include "src/wormhole/code.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <sodium.h>
#include <utf8proc.h>

#include "src/wormhole/pgp_words.h"

namespace kiv::wormhole {
namespace {

bool all_digits(std::string_view text) {
  // Makes parse_code refuse "-word", where nothing stands before the dash.
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<Code> parse_code(std::string_view text) {
  if (text.empty()) return fail("the code is empty");
  // Only the first dash splits: in "4-purple-sausages" it is at 1, and the later one belongs to
  // the words.
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    return fail("code '{}' has no '-': expected a number, '-' and words, like 4-purple-sausages",
                text);
  }
  if (text.find(' ') != std::string_view::npos) return fail("code '{}' contains spaces", text);
  if (!all_digits(text.substr(0, dash))) {
    return fail("code '{}' must start with a number before the first '-'", text);
  }
  if (dash + 1 == text.size()) return fail("code '{}' has no words after the '-'", text);

  utf8proc_uint8_t* normalized = nullptr;
  // Composing gives an accented letter the same bytes whether it was typed as one code point or as
  // a letter and a combining mark; otherwise the two sides could derive different keys.
  utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &normalized,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return fail("code is not valid UTF-8");
  // utf8proc_map allocates the result with malloc, so it has to be released with free.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(normalized, &std::free);
  // Normalisation never touches the ASCII nameplate, so the dash stays put.
  return Code(std::string(reinterpret_cast<const char*>(normalized), static_cast<size_t>(length)),
              dash);
}

Code generate_code(std::string_view nameplate, int word_count) {
  if (!all_digits(nameplate) || word_count < 1) {
    std::fputs("fatal: generate_code needs a numeric nameplate and a word\n", stderr);
    std::abort();
  }
  if (sodium_init() < 0) std::abort();
  std::string text(nameplate);
  for (int i = 0; i < word_count; ++i) {
    auto byte = static_cast<uint8_t>(randombytes_uniform(256));
    text += '-';
    text += i % 2 == 0 ? pgp_odd_word(byte) : pgp_even_word(byte);
  }
  return Code(std::move(text), nameplate.size());
}

}  // namespace kiv::wormhole
