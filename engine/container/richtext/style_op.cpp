/*
 * Prints a style op for debugging as one struct, its six fields in the order StyleOp declares
 * them.
 */
#include "engine/container/richtext/style_op.h"

namespace quib {

void debug_fmt(DebugOut& out, const StyleOp& op) {
  DebugStruct(out, "StyleOp")
      .field("lamport", op.lamport)
      .field("peer", op.peer)
      .field("cnt", op.cnt)
      .field("key", op.key)
      .field("value", op.value)
      .field("info", op.info)
      .finish();
}

}  // namespace quib
