// Texts in the document state: local ops, raw diffs with and without
// recording, whole-state events, values, and stored text entries kept byte
// for byte until their first change.
#include <gtest/gtest.h>

#include "engine/diff/rope_diff.h"
#include "engine/state/app_state.h"
#include "engine/state/container_wrapper.h"
#include "tests/engine/common/hex_bytes.h"

namespace quib {
namespace {

using testing::hex;
using testing::to_hex;

constexpr TextStyleInfo kBoldInfo{0x84};

// "abc" typed by peer 1 as one span: the value section, the peer table,
// the span column, no style keys and no styles.
constexpr const char* kAbcEntry =
    "02 01 00 03 61 62 63  01 01 00 00 00 00 00 00 00  03 04 02 01 00 02 01 00 02 01 00 02 01 06  00  00";

TextMeta bold() {
  TextMeta m;
  m.map.emplace("bold", QuibValue::from_bool(true));
  return m;
}

// The arena is declared first because members are initialised in declaration order, and both the
// state and the text's index are built from it.
struct Doc {
  SharedArena arena;
  AppState state{arena, StateConfig{}, nullptr};
  ContainerIdx text = arena.register_container(ContainerID::new_root("t", ContainerType::Text));

  // The counter also serves as the Lamport time. Callers choose counters themselves and must leave
  // room for each op's length: "hello" takes 0 to 4, so the next op starts at 5.
  QuibResult<void> op(OpContent content, Counter c) {
    return state.apply_local_op(Op(OpContent(std::move(content)), c, text), 1, static_cast<Lamport>(c));
  }
  // Creates the store entry if there is none, which is why a test may ask for the text before any
  // op. The results are dereferenced without a check, so use it only where the entry is known to
  // decode.
  ContainerState& text_state() {
    return **(*state.store().get_or_create_mut(text, StateContext{arena}))->get_state_mut(text);
  }
  // Wraps the delta in an import batch for this one container and hands back the result, so that a
  // test can also expect a refusal. is_new marks the container as just coming into view.
  QuibResult<void> apply(RichtextRawDelta delta, bool is_new = false) {
    RecordedDiffBatch batch{Frontiers(ID(2, 0)), {}, InternalString(), TriggerKind::Import};
    batch.diffs.push_back(ContainerDiff{StateDiff(make_raw_richtext_diff(std::move(delta))), text, is_new,
                                        DiffCalcMode::Import});
    return state.apply_diff(std::move(batch), DiffCalcMode::Import);
  }
};

TEST(TextInState, LocalOpsReachTheTextAndItsReads) {
  Doc d;
  EXPECT_TRUE(d.text_state().is_empty());
  ASSERT_TRUE(d.op(ListOpContent::InsertText{BytesSlice::from_str("hello"), 0, 5, 0}, 0));
  ASSERT_TRUE(d.op(ListOpContent::StyleStart{1, 3, InternalString("bold"), QuibValue::from_bool(true), kBoldInfo}, 5));
  ASSERT_TRUE(d.op(ListOpContent::StyleEnd{}, 6));
  // Ops count entity positions: "h<el>lo" puts the "o" at 6.
  ASSERT_TRUE(d.op(ListOpContent::Delete{DeleteSpanWithId{ID(1, 4), DeleteSpan{6, 1}}}, 7));

  ContainerState& s = d.text_state();
  EXPECT_FALSE(s.is_empty());
  EXPECT_EQ(*s.get_value(), QuibValue::from_string("hell"));
  EXPECT_TRUE(s.child_containers().empty());
  auto whole = s.to_diff(d.arena);
  ASSERT_TRUE(whole);
  // The style's edges split the text into three inserts, even between the two l's. The anchors
  // themselves do not show up in the delta.
  TextDelta expected;
  expected.push_insert(StringSlice(std::string("h")));
  expected.push_insert(StringSlice(std::string("el")), bold());
  expected.push_insert(StringSlice(std::string("l")));
  ASSERT_NE(text_delta_of(*whole), nullptr);
  EXPECT_EQ(*text_delta_of(*whole), expected) << debug_string(*text_delta_of(*whole));

  // The same text read through the whole document, where a root container is keyed by its name.
  auto deep = d.state.get_deep_value();
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->as_map()->get().at("t"), QuibValue::from_string("hell"));
}

TEST(TextInState, RawDiffsWithAndWithoutRecording) {
  // Builds a new delta for each call, since apply() consumes the one it gets. Retaining 1 and
  // inserting "XY" turns "ab" into "aXYb".
  auto diff = [] {
    RichtextRawDelta delta;
    delta.push_retain(1);
    delta.push_insert(RichtextStateChunk(TextChunk(BytesSlice::from_str("XY"), IdFull(2, 0, 0))));
    return delta;
  };
  for (bool recording : {false, true}) {
    SCOPED_TRACE(recording);
    Doc d;
    ASSERT_TRUE(d.op(ListOpContent::InsertText{BytesSlice::from_str("ab"), 0, 2, 0}, 0));
    d.state.set_recording(recording);
    ASSERT_TRUE(d.apply(diff()));
    EXPECT_EQ(*d.text_state().get_value(), QuibValue::from_string("aXYb"));
    std::vector<DiffEvent> events = d.state.take_events();
    // Recording decides only whether an event is kept: the text above has changed either way.
    if (!recording) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].diffs.size(), 1u);
    TextDelta expected;
    // The event is relative to the text before the import, and the untouched "b" at the end needs
    // no retain.
    expected.push_retain(1);
    expected.push_insert(StringSlice(std::string("XY")));
    const TextDelta* got = text_delta_of(events[0].diffs[0].diff);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, expected) << debug_string(*got);
  }

  // A container that comes into view reports its whole text.
  Doc fresh;
  ASSERT_TRUE(fresh.op(ListOpContent::InsertText{BytesSlice::from_str("ab"), 0, 2, 0}, 0));
  fresh.state.set_recording(true);
  // The delta is the same as above, but is_new is set although the text already holds "ab".
  ASSERT_TRUE(fresh.apply(diff(), true));
  std::vector<DiffEvent> events = fresh.state.take_events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].diffs.size(), 1u);
  const TextDelta* got = text_delta_of(events[0].diffs[0].diff);
  ASSERT_NE(got, nullptr);
  // All four characters of "aXYb" are reported, as inserts only: a retain would refer to text the
  // subscriber has not seen yet.
  EXPECT_EQ(got->len(), 4u);
  EXPECT_EQ(debug_string(*got).find("Retain"), std::string::npos) << debug_string(*got);
}

TEST(TextInState, ADiffThatDoesNotFitIsCorruptionAndChangesNothing) {
  Doc d;
  ASSERT_TRUE(d.op(ListOpContent::InsertText{BytesSlice::from_str("ab"), 0, 2, 0}, 0));
  RichtextRawDelta bad;
  // The text is two characters long, so retaining 5 already runs past its end.
  bad.push_retain(5);
  bad.push_delete(1);
  auto r = d.apply(std::move(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QuibError(QuibError::DecodeDataCorruptionError{}));
  // The refusal must leave no partly applied delta behind.
  EXPECT_EQ(*d.text_state().get_value(), QuibValue::from_string("ab"));
}

TEST(TextInState, AStoredTextIsWrittenBackUnchangedUntilItChanges) {
  ContainerIdx idx = ContainerIdx::pack(ContainerType::Text, 0);
  auto w = ContainerWrapper::new_from_bytes(SharedBytes(hex(kAbcEntry)));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->get_value(idx)->as_string()->view(), "abc");
  auto read = w->get_state(idx);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE((*read)->is_empty());
  // Decoding the state for reading keeps the stored bytes, so encode() returns them exactly as
  // they came.
  EXPECT_TRUE(w->has_bytes());
  EXPECT_EQ(to_hex(w->encode().view()), to_hex(hex(kAbcEntry)));

  auto state = w->get_state_mut(idx);
  ASSERT_TRUE(state);
  // Asking for a mutable state drops the bytes at once, before any change is made, because the
  // caller may now edit the state without the wrapper knowing. From here on encode() has to write
  // from the state.
  EXPECT_FALSE(w->has_bytes());
  RichtextState* text = (*state)->as<RichtextState>();
  ASSERT_NE(text, nullptr);
  // Position 3 is the end of "abc". The insert comes from peer 2, which the stored peer table does
  // not list, so the new encoding must add it.
  text->apply_local_op(ListOpContent::InsertText{BytesSlice::from_str("d"), 0, 1, 3}, IdFull(2, 0, 0));
  auto reread = ContainerWrapper::new_from_bytes(w->encode());
  ASSERT_TRUE(reread);
  // The value and the state are checked separately, as both must have picked up the "d".
  EXPECT_EQ(reread->get_value(idx)->as_string()->view(), "abcd");
  auto decoded = reread->get_state(idx);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*(*decoded)->get_value(), QuibValue::from_string("abcd"));

  // A new empty text: an empty value and the empty state section.
  SharedArena arena;
  ContainerIdx root = arena.register_container(ContainerID::new_root("t", ContainerType::Text));
  ContainerWrapper empty = ContainerWrapper::from_state(ContainerState::new_empty(root), arena);
  EXPECT_TRUE(empty.is_state_empty());
  std::vector<std::uint8_t> bytes(empty.encode().view().begin(), empty.encode().view().end());
  // The comparison skips the three bytes that stand before the value.
  EXPECT_EQ(to_hex(std::span(bytes).subspan(3)), to_hex(hex("00 00 03 04 00 00 00 00 00 00")));

  // A state section that does not decode is an error, and the bytes stay.
  auto damaged = ContainerWrapper::new_from_bytes(SharedBytes(hex("02 01 00 03 61 62 63 05 01 02 03")));
  // Wrapping the bytes succeeds because the state section is not decoded until a state is asked
  // for, and the value can still be read on its own.
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->get_value(idx)->as_string()->view(), "abc");
  EXPECT_FALSE(damaged->get_state_mut(idx));
  // Unlike the successful call above, a failed one must not drop the bytes, as no state exists to
  // write the entry from.
  EXPECT_TRUE(damaged->has_bytes());
}

}  // namespace
}  // namespace quib
