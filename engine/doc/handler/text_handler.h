// TextHandler: the handler of a text container, rich text whose characters
// can carry styles (bold, links and the like) over ranges.
//
// Positions come in several measures (PosType): UTF-8 bytes, Unicode scalar
// values, UTF-16 units, event positions (which equal Unicode positions here)
// and entity positions (characters plus one per style anchor). The ops
// address entity positions, the events event positions; the handler converts
// through the rich-text state.
//
// Attached, the handler edits its container through the caller's open
// transaction (the _with_txn calls) or the document's implicit one (the
// short calls). Detached, it owns a rich-text state of its own that the
// short calls edit in place; the _with_txn calls refuse it with
// MisuseDetachedContainer "inner_state". Copies share the detached state.
//
// Every edit is worked out in full before its first op is recorded, so an
// edit that fails leaves the transaction as it was.
//
// Locking: attached reads and the planning of an edit take the document's
// state lock (kind 3) and release it before any op is recorded; the short
// edit calls take the transaction slot (kind 1) around the whole edit. No
// call may be made while the caller holds a document lock. A detached
// state's mutex is a plain one, held for one read or edit.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/container_id.h"
#include "engine/common/error.h"
#include "engine/common/value.h"
#include "engine/container/richtext/richtext_state.h"
#include "engine/doc/handler/attached_handler.h"
#include "engine/doc/handler/text_edit.h"

namespace quib {

class Transaction;

// The content of a detached text handler.
struct DetachedTextState {
  DetachedTextState();

  // The container that last received this content, when it was attached.
  std::optional<AttachedHandler> attached;
  RichtextState value;
  // The counter the next detached edit takes (its ids use the placeholder
  // peer; they never leave this state).
  Counter next_counter = 0;
};

class TextHandler {
 public:
  // A detached handler with an empty text.
  static TextHandler new_detached();
  explicit TextHandler(AttachedHandler a) : attached_(std::move(a)) {}

  bool is_attached() const { return attached_.has_value(); }
  const std::optional<AttachedHandler>& attached() const { return attached_; }
  // The container's id; for a detached text the placeholder id.
  ContainerID id() const;

  // ---- Reads (either form). ----

  // Length in Unicode scalar values, which is also the event length.
  std::uint64_t len_unicode() const { return len(PosType::Unicode); }
  std::uint64_t len_utf8() const { return len(PosType::Bytes); }
  std::uint64_t len_utf16() const { return len(PosType::Utf16); }
  // The length in `measure` (Event reads as Unicode).
  std::uint64_t len(PosType measure) const;
  bool is_empty() const { return len(PosType::Entity) == 0; }
  std::string to_string() const;
  // The text as inserts, one per run of equal attributes (adjacent runs
  // with equal attributes merged; a run without styles has none).
  std::vector<TextDeltaStep> get_delta() const;

  // ---- Edits in the caller's transaction (attached only). ----

  // Inserts `text` at `pos` of `measure`. Returns the styles the caller
  // should mark over the new text for it to carry exactly `attributes`
  // (empty when no attributes are given: the text keeps what it inherits).
  // An empty text records nothing and returns an empty list.
  // Errors: OutOfBound; UTF8InUnicodeCodePoint / UTF16InUnicodeCodePoint
  // for a position inside a character; ArgErr for text that is not UTF-8;
  // MisuseDetachedContainer; the transaction's errors.
  QuibResult<StyleOverrides> insert_with_txn(Transaction& txn, std::uint64_t pos, std::string_view text,
                                             const TextAttributes* attributes, PosType measure) const;
  // Deletes [pos, pos + len) of `measure`: one op per run of characters,
  // the last run first; style anchors in the range stay.
  // Errors: OutOfBound {pos + len, the event length}; the conversion errors
  // of insert; MisuseDetachedContainer; the transaction's errors.
  QuibResult<void> delete_with_txn(Transaction& txn, std::uint64_t pos, std::uint64_t len, PosType measure) const;
  // Marks [start, end) (event positions) with key = value; a null value
  // removes the key's style. Records nothing when nothing would change.
  // Errors: ArgErr "Start must be less than end"; MisuseDetachedContainer;
  // OutOfBound {end, the event length}; StyleConfigMissing; the
  // transaction's errors.
  QuibResult<void> mark_with_txn(Transaction& txn, std::uint64_t start, std::uint64_t end, std::string_view key,
                                 QuibValue value) const;
  // Applies a delta in event positions: its inserts and deletes in order,
  // then its marks (inserted text gets exactly the attributes of its step;
  // a retain with attributes marks the range, first padding the text with
  // newlines when it starts at or past the end). The whole delta is checked
  // first: a delta that fails records nothing.
  QuibResult<void> apply_delta_with_txn(Transaction& txn, std::span<const TextDeltaStep> delta) const;

  // ---- Short forms: an attached text records in the document's implicit
  // transaction (AutoCommitNotStarted without one); a detached text edits
  // its own state. Positions are event positions. ----

  QuibResult<void> insert(std::uint64_t pos, std::string_view text);
  QuibResult<void> delete_range(std::uint64_t pos, std::uint64_t len);
  QuibResult<void> mark(std::uint64_t start, std::uint64_t end, std::string_view key, QuibValue value);
  QuibResult<void> apply_delta(std::span<const TextDeltaStep> delta);

  // Copies this text into the new container `id` inside `txn` (as a delta
  // of its runs) and gives the new container's handler.
  QuibResult<TextHandler> attach(Transaction& txn, const AttachedHandler& parent, const ContainerID& id) const;

  // Diagnostic: "TextHandler(Root(\"name\" Text))" (the id's diagnostic
  // form) or "TextHandler(Unattached)".
  std::string debug_string() const;

 private:
  TextHandler() = default;
  friend class Handler;
  template <class F>
  QuibResult<void> edit_in_txn(F&& edit) const;

  std::optional<AttachedHandler> attached_;
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<DetachedTextState> detached_;
};

}  // namespace quib
