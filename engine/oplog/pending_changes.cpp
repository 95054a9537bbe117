/*
 * Groups waiting changes by the peer of the op they miss and orders them by its counter, so one
 * arriving op releases a prefix of the lists. An emptied peer entry is erased at once, which lets
 * empty() test the outer map alone.
 */
#include "engine/oplog/pending_changes.h"

#include <algorithm>

namespace quib {

// Keeps one range per peer, so gaps are swallowed: [3, 5) widened by [8, 10) becomes [3, 10).
void widen_applied_span(AppliedSpans& spans, PeerID peer, Counter start, Counter end) {
  auto [it, fresh] = spans.try_emplace(peer, CounterSpan{start, end});
  if (fresh) return;
  it->second.start = std::min(it->second.start, start);
  it->second.end = std::max(it->second.end, end);
}

void PendingChanges::file(ID missing, Change change) {
  by_peer_[missing.peer][missing.counter].push_back(std::move(change));
}

std::vector<std::vector<Change>> PendingChanges::take_up_to(ID id) {
  std::vector<std::vector<Change>> taken;
  auto peer = by_peer_.find(id.peer);
  if (peer == by_peer_.end()) return taken;
  auto& lists = peer->second;
  // upper_bound keeps the list filed under id.counter itself inside the range, since that op has
  // now arrived.
  auto end = lists.upper_bound(id.counter);
  for (auto it = lists.begin(); it != end; ++it) taken.push_back(std::move(it->second));
  lists.erase(lists.begin(), end);
  if (lists.empty()) by_peer_.erase(peer);
  return taken;
}

std::size_t PendingChanges::size() const {
  std::size_t n = 0;
  for (const auto& [peer, lists] : by_peer_)
    for (const auto& [counter, list] : lists) n += list.size();
  return n;
}

std::vector<std::pair<ID, const Change*>> PendingChanges::entries() const {
  std::vector<std::pair<ID, const Change*>> out;
  for (const auto& [peer, lists] : by_peer_)
    for (const auto& [counter, list] : lists)
      for (const Change& change : list) out.emplace_back(ID{peer, counter}, &change);
  return out;
}

}  // namespace quib
