// Wormhole codes: a nameplate number, "-", and words, e.g. "4-purple-sausages".
// The whole code is the password of the key exchange; the nameplate alone
// tells the rendezvous server which mailbox to open.
#pragma once

#include <string>
#include <string_view>

#include "src/error.h"

namespace kiv::wormhole {

class Code {
 public:
  // The code as typed, in Unicode NFC: also the key exchange's password.
  const std::string& text() const { return text_; }
  // The digits before the first "-".
  std::string_view nameplate() const { return std::string_view(text_).substr(0, dash_); }

 private:
  friend Result<Code> parse_code(std::string_view text);
  friend Code generate_code(std::string_view nameplate, int word_count);
  Code(std::string text, size_t dash) : text_(std::move(text)), dash_(dash) {}

  std::string text_;
  size_t dash_;
};

// Reads a code: decimal nameplate digits, "-", then at least one character
// of password; no spaces; valid UTF-8.
Result<Code> parse_code(std::string_view text);

// A fresh code under `nameplate`: `word_count` random words of the PGP list,
// three-syllable and two-syllable words alternating.
// Requires: nameplate is decimal digits; word_count >= 1.
Code generate_code(std::string_view nameplate, int word_count);

}  // namespace kiv::wormhole
