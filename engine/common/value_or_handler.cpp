/*
 * Writes the debug text of an event's value; a child container shows its id alone, without its
 * arena index.
 */
#include "engine/common/value_or_handler.h"

namespace quib {

void debug_fmt(DebugOut& out, const ValueOrHandler& v) {
  if (const QuibValue* value = v.as_value()) {
    DebugTuple(out, "Value").field(*value).finish();
  } else {
    DebugTuple(out, "Handler").field(v.as_handler()->id).finish();
  }
}

}  // namespace quib
