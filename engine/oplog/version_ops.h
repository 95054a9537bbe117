#pragma once
// Small operations on versions that the op log, its causal graph, pending
// changes and the change store share: editing frontiers as changes arrive,
// their byte form, version-vector conversions, and the readiness of an
// incoming change.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "engine/change/change.h"
#include "engine/common/id.h"
#include "engine/version/version.h"

namespace quib {

// The ids of a frontiers, copied out in its own iteration order. The usual
// frontiers of one id is held inline, so walking the deps of a change on
// the commit and import paths allocates nothing.
class FrontierIds {
 public:
  explicit FrontierIds(const Frontiers& f) {
    if (f.size() > 1) {
      many_ = f.to_vec();
    } else if (std::optional<ID> id = f.as_single()) {
      one_ = *id;
      single_ = true;
    }
  }
  const ID* begin() const { return single_ ? &one_ : many_.data(); }
  const ID* end() const { return single_ ? &one_ + 1 : many_.data() + many_.size(); }
  std::size_t size() const { return single_ ? 1 : many_.size(); }
  bool empty() const { return size() == 0; }
  operator std::vector<ID>() const { return std::vector<ID>(begin(), end()); }

 private:
  std::vector<ID> many_;
  ID one_{};
  bool single_ = false;
};

// The ids of `f`, in its own iteration order.
inline FrontierIds ids_of(const Frontiers& f) { return FrontierIds(f); }

// The counter end of `peer` in `vv`, 0 when absent.
inline Counter end_of(const VersionVector& vv, PeerID peer) { return vv.end_of(peer); }
inline Counter end_of(const ImVersionVector& vv, PeerID peer) { return vv.end_of(peer); }

// Moves `f` forward over a change whose last op is `last` and whose deps are
// `deps`: when the frontiers are exactly the deps (and hold at most 8 ids)
// they become {last}; otherwise each dep is removed and `last` is pushed.
void update_on_new_change(Frontiers& f, ID last, const Frontiers& deps);

inline VersionVector vv_from_im(const ImVersionVector& im) { return im.to_vv(); }

// Sum over the peers of `a` of the ops `a` holds beyond `b`.
std::uint64_t count_ops_beyond(const VersionVector& a, const VersionVector& b);

// How an incoming change stands against a version vector.
struct ChangeCovered {};
struct ChangeReady {};
struct ChangeWaiting {
  ID missing;  // the first op the change needs that the vector lacks
};
using ChangeReadiness = std::variant<ChangeCovered, ChangeReady, ChangeWaiting>;

// Already covered when vv reaches the change's end; waiting for the peer's
// preceding op when vv stops before the change's start; waiting for the first
// dependency (in the deps' iteration order) that vv lacks; else ready.
ChangeReadiness check_change_readiness(const VersionVector& vv, const Change& change);

// Drops the changes (of one peer, in counter order) that end at or before
// `start` and cuts the one that straddles it so that it begins at `start`.
void trim_changes_before(std::vector<Change>& changes, Counter start);

// The counter end (exclusive) of a change's last op, saturating.
Counter change_end(const Change& change);
// The id of a change's last op; (peer, counter - 1) for a change without ops.
ID change_last_id(const Change& change);

}  // namespace quib
