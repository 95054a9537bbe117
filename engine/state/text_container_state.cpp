// The container state's calls into the text state (see container_state.h),
// and the owner that destroys one.
#include "engine/container/richtext/richtext_state.h"
#include "engine/diff_calc/rope_diff.h"
#include "engine/state/container_state.h"

namespace quib {

TextStatePtr::TextStatePtr(std::unique_ptr<RichtextState> p) : p_(p.release()) {}
TextStatePtr& TextStatePtr::operator=(TextStatePtr&& o) noexcept {
  if (this != &o) {
    delete p_;
    p_ = std::exchange(o.p_, nullptr);
  }
  return *this;
}
TextStatePtr::~TextStatePtr() { delete p_; }

namespace text_state {

ContainerState new_empty(ContainerIdx idx) {
  return ContainerState(TextStatePtr(std::make_unique<RichtextState>(idx, nullptr)));
}
ContainerIdx idx(const RichtextState& s) { return s.idx(); }
bool is_empty(const RichtextState& s) { return s.is_empty(); }
QuibValue value(const RichtextState& s) { return s.to_string(); }
EventDiff to_diff(const RichtextState& s) { return make_event_text_diff(s.to_diff()); }

}  // namespace text_state

}  // namespace quib
