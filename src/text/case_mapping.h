// Case mapping of Unicode text, for matching that ignores case.
#pragma once

#include <string>
#include <string_view>

namespace kiv {

// Full Unicode lower-casing: every code point's lower-case mapping, with
// U+0130 becoming "i" and U+0307, and a capital sigma that ends a word
// becoming the final small sigma. Bytes that are not valid UTF-8 are kept.
std::string lowercase_unicode(std::string_view text);

}  // namespace kiv
