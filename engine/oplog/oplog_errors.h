#pragma once
// The QuibError values the op log builds itself.

#include <cstdint>
#include <string>

#include "engine/common/error.h"
#include "engine/common/id.h"

namespace quib {

QuibError oplog_decode_error(std::string message);
QuibError concurrent_ops_with_same_peer_error(PeerID peer, Counter last_counter, Counter current);

}  // namespace quib
