/*
 * Sorts relayed messages by phase and hands each out once. accept() drops our own side's messages,
 * then records the phase in seen_ and stores the body in waiting_; take() empties only waiting_. A
 * phase therefore stays refused after its message is taken.
 */
#include "src/wormhole/inbox.h"

namespace kiv::wormhole {

bool Inbox::is_numbered_phase(std::string_view phase) {
  // Numbers beyond 19 digits could not have been counted up to.
  if (phase.empty() || phase.size() > 19) return false;
  // "0" passes but "01" does not, so a number has one spelling and cannot fill two phases.
  if (phase.size() > 1 && phase[0] == '0') return false;
  for (char c : phase) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Inbox::Outcome Inbox::accept(std::string_view side, std::string_view phase, std::string body) {
  if (side == own_side_) return Outcome::kEcho;
  if (seen_.contains(phase)) return Outcome::kDuplicate;
  // Recorded before the phase is judged, so an unknown phase still counts as hearing from the
  // peer, and its repeat is a duplicate.
  seen_.emplace(phase);
  if (phase != "pake" && phase != "version" && !is_numbered_phase(phase)) {
    return Outcome::kUnknownPhase;
  }
  waiting_.emplace(std::string(phase), Message{std::string(side), std::move(body)});
  return Outcome::kAccepted;
}

std::optional<Inbox::Message> Inbox::take(std::string_view phase) {
  auto it = waiting_.find(std::string(phase));
  if (it == waiting_.end()) return std::nullopt;
  Message message = std::move(it->second);
  waiting_.erase(it);
  return message;
}

}  // namespace kiv::wormhole
