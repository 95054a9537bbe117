// The PGP word list, from which the words of a generated code are drawn.
#pragma once

#include <cstdint>
#include <string_view>

namespace kiv::wormhole {

// The two-syllable word for `byte` (the list's even column), lowercase.
std::string_view pgp_even_word(uint8_t byte);
// The three-syllable word for `byte` (the list's odd column), lowercase.
std::string_view pgp_odd_word(uint8_t byte);

}  // namespace kiv::wormhole
