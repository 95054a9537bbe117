// RichtextState: the container state of a Text container, between the
// document state (which hands it diffs and local ops) and the rich-text tree
// that holds the text with its style anchors.
//
// The tree is built lazily. A state decoded from a snapshot holds only the
// decoded elements and style ranges (the source form, RichtextStateLoader)
// and builds the tree the first time anything needs it; there is no way back.
// A container that is never read or edited keeps its stored entry bytes in
// the container wrapper and never builds its tree.
//
// Snapshot (written after the container entry's header):
//   value section  the whole text: LEB128 byte length, then its UTF-8
//   state section  peer count, the peers (8 bytes little-endian each, in
//                  order of first appearance), then the columnar record of
//                  richtext_record.h: one span per element in document order
//                    text chunk  (peer, counter, Lamport - counter, length)
//                    Start       (peer, counter, Lamport - counter, 0)
//                    End         (peer, counter + 1, Lamport - counter, -1)
//                  the style keys, and one style row (key index, value, info
//                  byte) per Start anchor, in order
// Damaged snapshot bytes (a short input, an index past its table, a span
// length below -1, text that runs out or is left over, an End span without
// its Start, invalid UTF-8) are a DecodeError; nothing of the state is kept.
//
// Raw diffs come from the diff calculation, which reads data from peers, so
// each diff is checked whole before any of it is applied (positions within
// the text, an End anchor with its Start before it); a diff that does not fit
// is DecodeDataCorruptionError and leaves the state untouched. Local ops come
// from the text handler, which has checked their positions; a breach there
// stops the process.
//
// `version` counts changes: every applied diff and local op adds 1, and
// applying and converting a diff adds 1 more per End anchor it inserts; a
// new state starts at 0, a decoded one at 1.
//
// Thread safety: none; used under the document state's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/columnar/strategy/rle.h"
#include "engine/common/container_idx.h"
#include "engine/common/error.h"
#include "engine/common/value.h"
#include "engine/container/richtext/config.h"
#include "engine/container/richtext/richtext_raw_delta.h"
#include "engine/container/richtext/richtext_tree.h"
#include "engine/delta/text_delta.h"
#include "engine/change/op.h"

namespace quib {

// The source form of a rich-text state: what a snapshot decodes into.
struct RichtextStateLoader {
  // In document order: text chunks over the snapshot's text buffer and
  // style anchors.
  std::vector<RichtextStateChunk> chunks;
  // Entity position of each style op's Start anchor, by op id.
  std::unordered_map<ID, std::uint64_t> start_positions;
  // The entity position just after the last element.
  std::uint64_t end_entity = 0;
  // Every op whose two anchors were both seen, with its entity range from
  // the Start anchor to just after the End anchor.
  struct Range {
    StyleOpRef style;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };
  std::vector<Range> ranges;

  RichtextTree into_state() &&;
};

class RichtextState {
 public:
  // An empty state in the source form. `config` is the document's style
  // configuration (shared; may be null where none applies).
  RichtextState(ContainerIdx idx, std::shared_ptr<const SharedStyleConfig> config);
  RichtextState(RichtextState&&) = default;
  RichtextState& operator=(RichtextState&&) = default;

  // Decodes a snapshot: `value` is the String read from the value section,
  // `state` the state section. The result is in the source form, version 1.
  // A state section of more than `max_rows` span rows fails before they are
  // built (a loaded document passes its op count).
  static QuibResult<RichtextState> decode_snapshot(ContainerIdx idx, const QuibValue& value,
                                                   std::span<const std::uint8_t> state,
                                                   std::shared_ptr<const SharedStyleConfig> config,
                                                   std::size_t max_rows = kDefaultMaxColumnValues);
  // Appends the value section and the state section.
  void encode_snapshot(std::vector<std::uint8_t>& out) const;

  ContainerIdx idx() const { return idx_; }
  std::uint64_t version() const { return version_; }
  const std::shared_ptr<const SharedStyleConfig>& config() const { return config_; }
  bool is_loaded() const { return std::holds_alternative<RichtextTree>(state_); }
  // No text and no anchor.
  bool is_empty() const;
  // The number of entity positions: characters and style anchors. Builds no
  // tree.
  std::uint64_t len_entity() const;

  // The tree, built first when the state is still in its source form.
  // Building it is not a change: the const form builds it too.
  RichtextTree& tree() { return tree_or_load(); }
  const RichtextTree& tree() const { return tree_or_load(); }

  // Whether `diff` fits this state: positions within the text, every End
  // anchor after its Start. Loads the state when the diff edits. Errors:
  // DecodeDataCorruptionError.
  QuibResult<void> check_diff(const RichtextRawDelta& diff);
  // Applies a raw diff (entity positions).
  QuibResult<void> apply_diff(const RichtextRawDelta& diff);
  // Applies a raw diff and returns the text event it makes (event
  // positions): inserted text with the attributes in force there, deletes,
  // and retains with attributes over text whose styles changed (a style
  // that was removed maps its key to null).
  QuibResult<TextDelta> apply_diff_and_convert(const RichtextRawDelta& diff);
  // Applies one local text op made by `id`: InsertText, Delete or
  // StyleStart (StyleEnd and Set change nothing). Requires: positions
  // within the text; the other list ops stop the process.
  void apply_local_op(const ListOpContent& op, IdFull id);

  // The whole text as one event: one insert per text chunk with the
  // attributes covering it.
  TextDelta to_diff() const;
  // The whole text as a String value.
  QuibValue to_string() const;
  // The text as segments of equal attributes (none for no style); each
  // segment's text is an owned copy.
  std::vector<std::pair<std::string, std::optional<TextMeta>>> get_delta() const;

 private:
  // Every edit asks for the tree several times; only the first ask after a
  // load takes the out-of-line path.
  RichtextTree& tree_or_load() const {
    if (RichtextTree* t = std::get_if<RichtextTree>(&state_)) [[likely]] return *t;
    return loaded();
  }
  RichtextTree& loaded() const;

  // The source form until the tree is first needed.
  mutable std::variant<RichtextStateLoader, RichtextTree> state_;
  std::shared_ptr<const SharedStyleConfig> config_;
  std::uint64_t version_ = 0;
  ContainerIdx idx_;
};

}  // namespace quib
