/*
 * Prints a TextMeta as a debug tuple around its map.
 */
#include "engine/delta/text_delta.h"

namespace quib {

void debug_fmt(DebugOut& out, const TextMeta& meta) { DebugTuple(out, "TextMeta").field(meta.map).finish(); }

}  // namespace quib
