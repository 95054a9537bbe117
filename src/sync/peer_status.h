// What a sync side tells its peer about its own progress, besides the
// handshake and the deltas. Two JSON messages:
//   {"error":"<text>"}   this side failed and ends the session; it closes the
//                        wormhole as failed right after. A peer waiting for
//                        any message gets this one instead and fails too.
//   {"imported":true}    sent after each delta exchange to a peer that
//                        reports imports: this side took the peer's delta
//                        in (or had nothing to take).
// Neither can be taken for a delta: a delta is empty or an engine blob,
// whose first bytes are "quib".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/error.h"
#include "src/sync/channel.h"

namespace kiv {

// The member of kiv's application version that says it reports imports.
inline constexpr const char* kImportResultsKey = "import_results";

// The longest peer error text kept; the rest is cut off.
inline constexpr std::size_t kMaxPeerErrorBytes = 2048;

// Sends the peer `error` (its message and causes joined by ": ") and closes
// the channel as failed, unless it was closed already. Both are best effort:
// the session is failing anyway.
void abandon_session(SyncChannel& channel, const Error& error);

// The failure a peer's error message reports, "peer failed" caused by its
// text (control characters replaced by spaces); none when `message` is no
// such message.
std::optional<Error> peer_failure(std::span<const std::uint8_t> message);

// The peer's next byte message; the peer's error message fails with
// peer_failure's error.
Result<std::vector<std::uint8_t>> receive_delta(SyncChannel& channel);

// After one delta each way, once this side has taken the peer's delta in:
// with a peer that reports imports, sends {"imported":true} and waits for
// the peer's word, failing with peer_failure's error when the peer could not
// take this side's delta ("failed to send import result", "failed to receive
// import result from peer" and "peer sent an unreadable import result" for
// the others). Without such a peer, nothing.
Result<> exchange_import_results(SyncChannel& channel);

}  // namespace kiv
