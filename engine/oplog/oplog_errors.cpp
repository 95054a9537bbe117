/*
 * Wraps a message, or a peer with its two counters, in the QuibError alternative that callers
 * return.
 */
#include "engine/oplog/oplog_errors.h"

namespace quib {

QuibError oplog_decode_error(std::string message) { return QuibError::DecodeError{std::move(message)}; }

QuibError concurrent_ops_with_same_peer_error(PeerID peer, Counter last_counter, Counter current) {
  return QuibError::ConcurrentOpsWithSamePeerID{peer, last_counter, current};
}

}  // namespace quib
