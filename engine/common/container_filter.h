// Callbacks that the state subsystems hand to the operations they call.
#pragma once

#include <vector>

#include "engine/common/container_idx.h"

namespace quib {

// A predicate on containers over a list of indices that its maker owns: true
// for an index in the list, false for any other and always false for a
// container of unknown kind. Borrows the list; lives only for the call it is
// given to.
class ContainerListFilter {
 public:
  explicit ContainerListFilter(const std::vector<ContainerIdx>& list) : list_(&list) {}

  bool operator()(ContainerIdx idx) const {
    if (idx.to_u32() >= 0x80000000u) return false;
    for (ContainerIdx item : *list_) {
      if (item == idx) return true;
    }
    return false;
  }

 private:
  const std::vector<ContainerIdx>* list_;
};

}  // namespace quib
