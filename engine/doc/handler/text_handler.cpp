/*
 * Reads and edits a rich text that either belongs to a document container or stands alone behind
 * its own mutex. Each edit is planned on the current state first; an attached text then passes ops
 * and event hints to the transaction, while a detached one applies ops to its own state with
 * locally made ids. Deltas for both kinds run through one routine over two small editor types.
 * Plain edits of an attached text use the document's open transaction or start auto commit to get
 * one. Attaching a detached text replays its content as a delta.
 */
#include "engine/doc/handler/text_handler.h"

#include <limits>

#include <fmt/format.h>

#include "engine/common/assert.h"
#include "engine/common/debug.h"
#include "engine/doc/handler.h"
#include "engine/doc/doc_inner.h"
#include "engine/doc/local_edit.h"
#include "engine/doc/txn.h"

namespace quib {

namespace {

// The peer of ids made while a text is detached. Those ids stay in the detached state: attaching
// carries over only text and attributes, so the document's ops get ids of their own.
constexpr PeerID kPlaceholderPeer = std::numeric_limits<PeerID>::max();

// Runs `f(const RichtextState&)` on the container's state under the state
// lock, keeping the stored bytes of a container that is only read; none
// when the stored state does not decode.
template <class F>
auto read_text_state(const AttachedHandler& a, F&& f)
    -> std::optional<decltype(f(std::declval<const RichtextState&>()))> {
  // The lock is held while `f` runs and released on return. `f` must therefore return a result of
  // its own and not a reference into the state.
  auto state = a.doc->state.lock();
  auto w = (*state)->store().get_or_create_mut(a.container_idx, StateContext{a.doc->arena});
  if (!w) return std::nullopt;
  auto cs = (*w)->get_state(a.container_idx);
  if (!cs) return std::nullopt;
  const RichtextState* text = (*cs)->as<RichtextState>();
  QUIB_ASSERT_MSG(text != nullptr, "a text handler's container holds a state of another kind");
  return f(*text);
}

// The container's state in `state`, decoded for an edit, and its rich text.
// Requires: the document's state lock held.
struct EditedText {
  // Both pointers lead into the document's store, so they may be used only as long as the state
  // lock is held.
  ContainerState* container = nullptr;
  RichtextState* text = nullptr;
};
QuibResult<EditedText> edited_text_in(AppState& state, const AttachedHandler& a) {
  // A container edited before is found without making the context of a new
  // one, which holds a reference to the arena.
  auto w = state.store().get_mut(a.container_idx);
  // A lookup that worked but found nothing goes on to create the container's state. A lookup that
  // failed skips this and returns its error on the next line.
  if (w && !*w) w = state.store().get_or_create_mut(a.container_idx, StateContext{a.doc->arena});
  if (!w) return std::unexpected(w.error());
  auto cs = (*w)->get_state_mut(a.container_idx);
  if (!cs) return std::unexpected(cs.error());
  RichtextState* text = (*cs)->as<RichtextState>();
  QUIB_ASSERT_MSG(text != nullptr, "a text handler's container holds a state of another kind");
  return EditedText{*cs, text};
}

QuibResult<RichtextState*> text_state_in(AppState& state, const AttachedHandler& a) {
  auto edited = edited_text_in(state, a);
  if (!edited) return std::unexpected(edited.error());
  return edited->text;
}

// Runs `f(RichtextState&)`, which returns a QuibResult, on the container's
// state under the state lock, for planning an edit.
template <class F>
auto plan_on_text_state(const AttachedHandler& a, F&& f) -> decltype(f(std::declval<RichtextState&>())) {
  // The lock ends with this function, before the caller records its op. The plan must therefore be
  // complete by itself, with copied positions and ids and nothing that points into the tree.
  auto state = a.doc->state.lock();
  auto text = text_state_in(**state, a);
  if (!text) return std::unexpected(text.error());
  return f(**text);
}

// Whether `atoms` more op counters fit the transaction's peer, so that an
// edit of several ops is refused before its first rather than halfway.
QuibResult<void> check_counter_room(const Transaction& txn, std::uint64_t atoms) {
  // The sum is formed in 64 bits and not in Counter, so passing the limit shows up in the
  // comparison instead of overflowing.
  if (static_cast<std::uint64_t>(txn.next_counter()) + atoms > static_cast<std::uint64_t>(std::numeric_limits<Counter>::max())) {
    return std::unexpected(QuibError::TransactionError{"Counter overflow: the peer has used every op id"});
  }
  return {};
}

// Takes the plan's inherited styles, which nothing reads after the hint.
EventHint insert_hint(TextInsertPlan& plan) {
  return EventHint(EventHint::InsertText{std::move(plan.inherited), plan.event, plan.unicode_len, plan.unicode_len});
}

// The op counts in entity positions, and delete_hint describes the same characters in event
// positions. The length is the same in both, because a piece is a run of characters without
// anchors between them.
LocalOpContent delete_op(const TextDeletePiece& p) {
  return LocalOpContent{LocalListOp{ListOpContent::Delete{
      DeleteSpanWithId{p.id_start, DeleteSpan{static_cast<std::int64_t>(p.entity_start), static_cast<std::int64_t>(p.len)}}}}};
}

EventHint delete_hint(const TextDeletePiece& p) {
  return EventHint(EventHint::DeleteText{DeleteSpan{static_cast<std::int64_t>(p.event_start), static_cast<std::int64_t>(p.len)}, p.len});
}

// Describes the whole styled range, but stands only for its opening. An attached text records a
// separate end op after it, while a detached one applies this op alone with two ids reserved.
ListOpContent::StyleStart style_start_op(const TextMarkPlan& plan, const InternalString& key, const QuibValue& value) {
  return ListOpContent::StyleStart{plan.entity_start, plan.entity_end, key, value, plan.info};
}

// The marks a delta makes once its inserts and deletes are done.
struct PendingMark {
  // Positions are event positions in the text as it stood at that step. They stay right until the
  // marks are made, because later steps of the delta work only at or after them.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  StyleOverrides attributes;
};

StyleOverrides overrides_of(const TextAttributes& attributes) {
  StyleOverrides out;
  out.reserve(attributes.size());
  for (const auto& [k, v] : attributes) out.emplace_back(InternalString(k), v);
  // Sorted so that equal attributes give their marks in the same order each time. Null values are
  // kept, as they ask for a style to be removed.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first.as_str() < b.first.as_str(); });
  return out;
}

// Applies `delta` through `editor`, which inserts, deletes, marks and
// measures the text (attached: through a transaction; detached: in place).
// The delta has been checked whole before.
template <class Editor>
QuibResult<void> run_delta(Editor& editor, std::span<const TextDeltaStep> delta) {
  // An insert without attributes means unstyled text in a delta. It therefore passes this empty
  // set, which cancels the styles inherited at that spot; a null pointer would let the new text
  // keep them.
  static const TextAttributes kNone;
  std::uint64_t index = 0;
  std::vector<PendingMark> marks;
  for (const TextDeltaStep& step : delta) {
    if (const auto* ins = std::get_if<TextDeltaStep::Insert>(&step.v)) {
      std::uint64_t n = unicode_len_of(ins->insert);
      if (n == 0) continue;
      auto overrides = editor.insert(index, ins->insert, ins->attributes ? &*ins->attributes : &kNone);
      if (!overrides) return std::unexpected(overrides.error());
      // The insert returns what is still to be marked over the new text. After a retain of 2,
      // inserting "ab" notes the range [2, 4) and moves the index to 4.
      marks.push_back(PendingMark{index, index + n, std::move(*overrides)});
      index += n;
    } else if (const auto* del = std::get_if<TextDeltaStep::Delete>(&step.v)) {
      // The index stays where it is, since the text behind the deleted range moves up to it.
      if (auto r = editor.del(index, del->del); !r) return r;
    } else {
      const auto& retain = std::get<TextDeltaStep::Retain>(step.v);
      std::uint64_t end = index + retain.retain;
      if (retain.attributes && !retain.attributes->empty()) {
        marks.push_back(PendingMark{index, end, overrides_of(*retain.attributes)});
      }
      index = end;
    }
  }
  // Measured only now, when all inserts and deletes are done, because a mark may start past the
  // end of the resulting text.
  std::uint64_t len = editor.len_unicode();
  for (const PendingMark& m : marks) {
    if (m.attributes.empty()) continue;
    // With length 2 and a mark over [4, 5), 4 - 2 + 1 = 3 newlines go in at 2, and the length
    // becomes 5, just enough for the mark.
    if (m.start >= len) {
      // The text reaches one past the mark's start afterwards; the running
      // length is that, so a later mark pads only what it still needs.
      std::string newlines(m.start - len + 1, '\n');
      // Null attributes ask for no overrides, so the result is looked at only for an error.
      auto r = editor.insert(len, newlines, nullptr);
      if (!r) return std::unexpected(r.error());
      len = m.start + 1;
    }
    for (const auto& [key, value] : m.attributes) {
      // Each mark is planned afresh when its turn comes. The anchors of the mark before it shift
      // entity positions but not the event positions kept here.
      if (auto r = editor.mark(m.start, m.end, key.as_str(), value); !r) return r;
    }
  }
  return {};
}

// Edits a detached text in place, with ids of the placeholder peer.
struct DetachedEditor {
  // Each user of this editor holds the text's mutex for as long as the editor lives; the methods
  // take no lock themselves.
  DetachedTextState& s;

  // Returns the first id of a block and reserves `atoms` ids. With the counter at 0, inserting 3
  // characters takes ids 0 to 2 and leaves the counter at 3. One peer makes all of these ids, so
  // the counter serves as the Lamport time too. At its limit the counter stays put instead of
  // wrapping.
  IdFull next_id(std::uint64_t atoms) {
    Counter c = s.next_counter;
    s.next_counter = saturating_add(s.next_counter, static_cast<std::int64_t>(atoms));
    return IdFull(kPlaceholderPeer, static_cast<Lamport>(c), c);
  }

  std::uint64_t len_unicode() const { return s.value.tree().len(PosType::Unicode); }

  QuibResult<StyleOverrides> insert(std::uint64_t pos, std::string_view text, const TextAttributes* attributes) {
    if (text.empty()) return StyleOverrides();
    auto plan = plan_text_insert(s.value, pos, text, attributes, PosType::Event);
    if (!plan) return std::unexpected(plan.error());
    ListOpContent op = ListOpContent::InsertText{BytesSlice::from_str(text), 0, plan->unicode_len, plan->entity};
    s.value.apply_local_op(op, next_id(plan->unicode_len));
    // The overrides are handed back and not applied here. run_delta marks them later; a plain
    // insert passes null attributes and so gets none.
    return std::move(plan->overrides);
  }

  QuibResult<void> del(std::uint64_t pos, std::uint64_t len) {
    auto pieces = plan_text_delete(s.value, pos, len, PosType::Event);
    if (!pieces) return std::unexpected(pieces.error());
    // The pieces come last run first, so applying one leaves the entity positions of those still
    // to come valid. Each uses as many ids as it has characters.
    for (const TextDeletePiece& p : *pieces) {
      DeleteSpan span{static_cast<std::int64_t>(p.entity_start), static_cast<std::int64_t>(p.len)};
      s.value.apply_local_op(ListOpContent::Delete{DeleteSpanWithId{p.id_start, span}}, next_id(p.len));
    }
    return {};
  }

  QuibResult<void> mark(std::uint64_t start, std::uint64_t end, std::string_view key, const QuibValue& value) {
    // A detached text has no document whose configuration it could use. The check in apply_delta
    // uses a default configuration as well; if the two differed, a delta could pass the check and
    // then fail halfway.
    static const SharedStyleConfig kDefaultStyles;
    InternalString k(key);
    auto plan = plan_text_mark(s.value, start, end, k, value, kDefaultStyles);
    if (!plan) return std::unexpected(plan.error());
    if (!*plan) return {};
    // One id for the start anchor and one for the end anchor. A mark that changes nothing has
    // returned above and uses up no id.
    s.value.apply_local_op(style_start_op(**plan, k, value), next_id(2));
    return {};
  }
};

// Edits an attached text through the caller's transaction.
struct AttachedEditor {
  // Both references belong to the caller and must outlive the editor. The methods pass event
  // positions on to the recording forms, so run_delta need not know which kind of text it edits.
  const TextHandler& h;
  Transaction& txn;

  std::uint64_t len_unicode() const { return h.len_unicode(); }
  QuibResult<StyleOverrides> insert(std::uint64_t pos, std::string_view text, const TextAttributes* attributes) {
    return h.insert_with_txn(txn, pos, text, attributes, PosType::Event);
  }
  QuibResult<void> del(std::uint64_t pos, std::uint64_t len) { return h.delete_with_txn(txn, pos, len, PosType::Event); }
  QuibResult<void> mark(std::uint64_t start, std::uint64_t end, std::string_view key, const QuibValue& value) {
    return h.mark_with_txn(txn, start, end, key, value);
  }
};

}  // namespace

// The state is built under a container index, but a detached text has no container in a document;
// a fixed index of kind Text is used instead.
DetachedTextState::DetachedTextState() : value(ContainerIdx::pack(ContainerType::Text, 0), nullptr) {}

TextHandler TextHandler::new_detached() {
  TextHandler h;
  // Both members are needed as long as there is no `attached_`: the detached branches lock the one
  // to reach the other.
  h.mu_ = std::make_shared<std::mutex>();
  h.detached_ = std::make_shared<DetachedTextState>();
  return h;
}

ContainerID TextHandler::id() const {
  if (attached_) return attached_->id;
  return detached_placeholder_id(ContainerType::Text);
}

std::uint64_t TextHandler::len(PosType measure) const {
  if (!attached_) {
    std::lock_guard lock(*mu_);
    return detached_->value.tree().len(measure);
  }
  // A state that does not decode is reported as an empty text of length 0, since this method has
  // no way to return an error.
  return read_text_state(*attached_, [&](const RichtextState& s) { return s.tree().len(measure); }).value_or(0);
}

std::string TextHandler::to_string() const {
  if (!attached_) {
    std::lock_guard lock(*mu_);
    return detached_->value.to_string().as_string()->get();
  }
  QuibValue v = attached_->get_value();
  // A value that is not a string gives an empty result instead of an error.
  if (const QuibStringValue* s = v.as_string()) return s->get();
  return {};
}

std::vector<TextDeltaStep> TextHandler::get_delta() const {
  std::vector<std::pair<std::string, std::optional<TextMeta>>> runs;
  if (!attached_) {
    std::lock_guard lock(*mu_);
    runs = detached_->value.get_delta();
  } else {
    // `runs` is still empty at this point, so a state that does not decode gives an empty delta.
    runs = read_text_state(*attached_, [](const RichtextState& s) { return s.get_delta(); }).value_or(runs);
  }
  std::vector<TextDeltaStep> out;
  out.reserve(runs.size());
  for (auto& [text, meta] : runs) {
    // Every step produced is an insert with text in it, so applying the result to an empty text
    // builds the same content again. attach works on this principle.
    if (text.empty()) continue;
    std::optional<TextAttributes> attributes;
    if (meta) attributes = std::move(meta->map);
    out.emplace_back(TextDeltaStep::Insert{std::move(text), std::move(attributes)});
  }
  return out;
}

QuibResult<StyleOverrides> TextHandler::insert_with_txn(Transaction& txn, std::uint64_t pos, std::string_view text,
                                                        const TextAttributes* attributes, PosType measure) const {
  // Inserting nothing succeeds at any position, even past the end or on a detached text. It also
  // keeps the empty text away from the planner, which asserts against it.
  if (text.empty()) return StyleOverrides();
  if (!attached_) {
    // The bound check comes first, as it does for an attached text, so a
    // caller sees the same error for a position past the end either way.
    if (measure != PosType::Entity && pos > len(measure)) {
      return std::unexpected(QuibError::OutOfBound{pos, len(measure), position_info()});
    }
    return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  }
  // Shared by the two ways of applying below. The hint takes the inherited styles out of the plan,
  // while the overrides stay and are returned once the op has gone through. The caller has to mark
  // them, since the insert does not do it.
  auto record = [&](TextInsertPlan& plan, auto&& apply) -> QuibResult<StyleOverrides> {
    LocalOpContent op{LocalListOp{LocalListOp::InsertText{text, plan.unicode_len, plan.entity}}};
    if (auto r = apply(std::move(op), insert_hint(plan)); !r) return std::unexpected(r.error());
    return std::move(plan.overrides);
  };
  // When an edit can be begun, planning and applying use the same state, and the container found
  // for the plan is passed along so that it need not be looked up again. Otherwise the path at the
  // end plans under the state lock and applies through the transaction.
  if (std::optional<LocalEdit> edit = LocalEdit::begin(txn, attached_->doc)) {
    auto state = edited_text_in(edit->state(), *attached_);
    if (!state) return std::unexpected(state.error());
    auto plan = plan_text_insert(*state->text, pos, text, attributes, measure);
    if (!plan) return std::unexpected(plan.error());
    // With no style involved, the hint has nothing to carry and the caller has nothing to mark, so
    // the numbers go straight to insert_text without an op and a hint being built.
    if (plan->inherited.empty() && plan->overrides.empty()) {
      auto r = edit->insert_text(attached_->container_idx, text, plan->unicode_len, plan->entity, plan->event,
                                 state->container);
      if (!r) return std::unexpected(r.error());
      return StyleOverrides();
    }
    return record(*plan, [&](LocalOpContent&& op, EventHint&& hint) {
      return edit->apply(attached_->container_idx, std::move(op), std::move(hint), state->container);
    });
  }
  auto plan = plan_on_text_state(*attached_, [&](RichtextState& s) {
    return plan_text_insert(s, pos, text, attributes, measure);
  });
  if (!plan) return std::unexpected(plan.error());
  return record(*plan, [&](LocalOpContent&& op, EventHint&& hint) {
    return txn.apply_local_op(attached_->container_idx, std::move(op), std::move(hint), attached_->doc);
  });
}

QuibResult<void> TextHandler::delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len,
                                              PosType measure) const {
  if (len == 0) return {};
  if (!attached_) {
    // The length check comes first, as it does for an attached text.
    if (pos + len > this->len(measure)) {
      return std::unexpected(QuibError::OutOfBound{pos + len, len_unicode(), position_info()});
    }
    return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  }
  auto record = [&](const std::vector<TextDeletePiece>& pieces, auto&& apply) -> QuibResult<void> {
    // The counters for all pieces are summed before the first is recorded. Pieces of 2 and 3
    // characters need room for 5, and without it the delete is refused whole and not after the
    // first piece.
    std::uint64_t atoms = 0;
    for (const TextDeletePiece& p : pieces) atoms += p.len;
    if (auto r = check_counter_room(txn, atoms); !r) return r;
    // The order of the plan, last run first, must be kept: a delete nearer the front would shift
    // the positions planned for the runs behind it.
    for (const TextDeletePiece& p : pieces) {
      if (auto r = apply(delete_op(p), delete_hint(p)); !r) return r;
    }
    return {};
  };
  if (std::optional<LocalEdit> edit = LocalEdit::begin(txn, attached_->doc)) {
    auto state = edited_text_in(edit->state(), *attached_);
    if (!state) return std::unexpected(state.error());
    auto pieces = plan_text_delete(*state->text, pos, len, measure);
    if (!pieces) return std::unexpected(pieces.error());
    return record(*pieces, [&](LocalOpContent&& op, EventHint&& hint) {
      return edit->apply(attached_->container_idx, std::move(op), std::move(hint), state->container);
    });
  }
  auto pieces = plan_on_text_state(*attached_, [&](RichtextState& s) { return plan_text_delete(s, pos, len, measure); });
  if (!pieces) return std::unexpected(pieces.error());
  return record(*pieces, [&](LocalOpContent&& op, EventHint&& hint) {
    return txn.apply_local_op(attached_->container_idx, std::move(op), std::move(hint), attached_->doc);
  });
}

QuibResult<void> TextHandler::mark_with_txn(Transaction& txn, std::uint64_t start, std::uint64_t end,
                                            std::string_view key, QuibValue value) const {
  // Tested before the attachment, so an empty or reversed range gives the same error for both
  // kinds of text.
  if (start >= end) return std::unexpected(QuibError::ArgErr{"Start must be less than end"});
  if (!attached_) return std::unexpected(QuibError::MisuseDetachedContainer{"inner_state"});
  InternalString k(key);
  const SharedStyleConfig& config = *attached_->doc->config.text_styles;
  auto plan = plan_on_text_state(*attached_, [&](RichtextState& s) {
    return plan_text_mark(s, start, end, k, value, config);
  });
  if (!plan) return std::unexpected(plan.error());
  // The mark would change nothing, so no op is recorded, no counter is used and the call succeeds.
  if (!*plan) return {};
  // A mark is two ops, a start and an end. Room for both is checked first, so that the start is
  // not recorded when the counters cannot hold its end.
  if (auto r = check_counter_room(txn, 2); !r) return r;
  // The hint takes event positions and the op below entity positions. The casts lose nothing: the
  // plan has fitted the entity range into 32 bits, and an event position is never larger than its
  // entity position, which counts anchors as well. Key and value are copied because the op needs
  // them too.
  EventHint hint(EventHint::StyleStart{value, k, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
  LocalOpContent op{LocalListOp{style_start_op(**plan, k, value)}};
  if (auto r = txn.apply_local_op(attached_->container_idx, std::move(op), std::move(hint), attached_->doc); !r) return r;
  // The end op has no fields of its own. It has to follow its start directly, with nothing
  // recorded in between.
  return txn.apply_local_op(attached_->container_idx, LocalOpContent{LocalListOp{ListOpContent::StyleEnd{}}},
                            EventHint(EventHint::StyleEnd{}), attached_->doc);
}

QuibResult<void> TextHandler::apply_delta_with_txn(Transaction& txn, std::span<const TextDeltaStep> delta) const {
  if (!attached_) {
    // Nothing to check against: the first edit refuses the detached text.
    AttachedEditor editor{*this, txn};
    // A delta that edits nothing, such as one of plain retains, still succeeds on a detached text.
    return run_delta(editor, delta);
  }
  const SharedStyleConfig& config = *attached_->doc->config.text_styles;
  // Length, style keys and check come from one hold of the state lock. The number of keys in the
  // whole text bounds what an insert can inherit, so the result may be higher than what is really
  // used, but covers the worst case.
  auto atoms = plan_on_text_state(*attached_, [&](RichtextState& s) -> QuibResult<std::uint64_t> {
    return check_text_delta(delta, s.tree().len(PosType::Unicode), text_style_key_count(s), config);
  });
  if (!atoms) return std::unexpected(atoms.error());
  // Comes before the first step, so a delta that might run out of op ids leaves the text
  // untouched.
  if (auto r = check_counter_room(txn, *atoms); !r) return r;
  AttachedEditor editor{*this, txn};
  return run_delta(editor, delta);
}

// Runs `edit` on the document's open transaction, with the guard held throughout. If there is none
// but the document can be edited, the inner block releases the guard, auto commit is started, and
// the loop looks again. It has to look again because another thread may have taken or ended the
// transaction in between. The loop ends with the result of `edit` or with an error.
template <class F>
QuibResult<void> TextHandler::edit_in_txn(F&& edit) const {
  const std::shared_ptr<DocInner>& doc = attached_->doc;
  for (;;) {
    {
      TxnGuard slot = doc->txn.lock();
      if (*slot) return edit(**slot);
      if (!doc->can_edit()) return std::unexpected(QuibError::AutoCommitNotStarted{});
    }
    if (auto r = start_auto_commit(doc); !r) return std::unexpected(r.error());
  }
}

QuibResult<void> TextHandler::insert(std::uint64_t pos, std::string_view text) {
  if (!attached_) {
    std::lock_guard lock(*mu_);
    DetachedEditor editor{*detached_};
    // Null attributes let typed text take on the styles around it. There are then no overrides, so
    // only the error of the result matters.
    auto r = editor.insert(pos, text, nullptr);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  return edit_in_txn([&](Transaction& txn) -> QuibResult<void> {
    auto r = insert_with_txn(txn, pos, text, nullptr, PosType::Event);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

QuibResult<void> TextHandler::delete_range(std::uint64_t pos, std::uint64_t len) {
  if (!attached_) {
    std::lock_guard lock(*mu_);
    DetachedEditor editor{*detached_};
    // Event positions are used here as in the attached branch, so a caller can pass the same
    // numbers before and after attaching.
    return editor.del(pos, len);
  }
  return edit_in_txn([&](Transaction& txn) { return delete_with_txn(txn, pos, len, PosType::Event); });
}

QuibResult<void> TextHandler::mark(std::uint64_t start, std::uint64_t end, std::string_view key, QuibValue value) {
  if (!attached_) {
    std::lock_guard lock(*mu_);
    DetachedEditor editor{*detached_};
    return editor.mark(start, end, key, value);
  }
  return edit_in_txn([&](Transaction& txn) { return mark_with_txn(txn, start, end, key, std::move(value)); });
}

QuibResult<void> TextHandler::apply_delta(std::span<const TextDeltaStep> delta) {
  if (!attached_) {
    std::lock_guard lock(*mu_);
    static const SharedStyleConfig kDefaultStyles;
    // Steps change the detached state directly and there is no transaction to gather them, so a
    // faulty delta must be found before the first step. The counter bound itself is not used here,
    // only the error.
    auto atoms = check_text_delta(delta, detached_->value.tree().len(PosType::Unicode),
                                  text_style_key_count(detached_->value), kDefaultStyles);
    if (!atoms) return std::unexpected(atoms.error());
    DetachedEditor editor{*detached_};
    return run_delta(editor, delta);
  }
  return edit_in_txn([&](Transaction& txn) { return apply_delta_with_txn(txn, delta); });
}

QuibResult<TextHandler> TextHandler::attach(Transaction& txn, const AttachedHandler& parent,
                                            const ContainerID& id) const {
  QUIB_ASSERT_MSG(id.container_type() == ContainerType::Text, "a text is attached under an id of another kind");
  if (!attached_) {
    // Held until the method returns, so the content cannot change between reading it, replaying it
    // and storing the handle.
    std::lock_guard lock(*mu_);
    TextHandler target(AttachedHandler{id, parent.doc, parent.doc->arena.register_container(id)});
    std::vector<TextDeltaStep> delta;
    // Each run becomes an insert, and its attributes come back as marks made after all the
    // inserts. The new container starts empty, so the inserts follow one another from position 0.
    for (auto& [text, meta] : detached_->value.get_delta()) {
      std::optional<TextAttributes> attributes;
      if (meta) attributes = std::move(meta->map);
      delta.emplace_back(TextDeltaStep::Insert{std::move(text), std::move(attributes)});
    }
    if (auto r = target.apply_delta_with_txn(txn, delta); !r) return std::unexpected(r.error());
    // Stored only after the whole delta has been recorded; a failure returns earlier and leaves
    // the detached text without a handle.
    detached_->attached = *target.attached_;
    return target;
  }
  TextHandler target(AttachedHandler{id, attached_->doc, attached_->doc->arena.register_container(id)});
  if (auto r = target.apply_delta_with_txn(txn, get_delta()); !r) return std::unexpected(r.error());
  return target;
}

std::string TextHandler::debug_string() const {
  if (!attached_) return "TextHandler(Unattached)";
  return "TextHandler(" + ::quib::debug_string(attached_->id) + ")";
}

}  // namespace quib
