// The text handler: positions in every measure and their errors, inherited
// styles and the styles to override, deletes around style anchors, marks,
// deltas (checked whole: a failing delta records nothing), the detached
// form and attaching, the events a commit makes, and random typing against
// a model and a peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/common/string_slice.h"
#include "engine/diff/rope_diff.h"
#include "engine/doc/doc_inner.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

// "ab{bold:true}|c" and the like: the text's runs, attributes sorted.
std::string runs_of(const std::vector<TextDeltaStep>& delta) {
  std::string out;
  for (const TextDeltaStep& step : delta) {
    const auto* ins = std::get_if<TextDeltaStep::Insert>(&step.v);
    // The delta of a whole text should consist of inserts alone; any other step turns the result
    // into this marker and fails the comparison.
    if (!ins) return "not an insert";
    if (!out.empty()) out += "|";
    out += ins->insert;
    // An absent attribute map prints nothing, while a map that is present but empty prints "{}",
    // so the two can be told apart in a failure.
    if (ins->attributes) {
      std::map<std::string, std::string> sorted;
      for (const auto& [k, v] : *ins->attributes) sorted.emplace(k, debug_string(v));
      out += "{";
      for (const auto& [k, v] : sorted) out += k + ":" + v + (k == sorted.rbegin()->first ? "" : ",");
      out += "}";
    }
  }
  return out;
}

// A text delta as "r1 i'ab'{bold} d2".
std::string render(const TextDelta& delta) {
  std::string out;
  for (const auto& item : delta.iter()) {
    if (!out.empty()) out += " ";
    std::string attrs;
    // Prints nothing for an item without styles. Otherwise each pair ends in ";", as in
    // "{bold:Bool(true);}", unlike runs_of, which puts commas between the pairs.
    auto attrs_of = [&](const TextMeta& m) {
      if (m.empty()) return std::string();
      std::map<std::string, std::string> sorted;
      for (const auto& [k, v] : m.map) sorted.emplace(k, debug_string(v));
      std::string s = "{";
      for (const auto& [k, v] : sorted) s += k + ":" + v + ";";
      return s + "}";
    };
    if (const auto* r = item.as_retain()) {
      out += fmt::format("r{}{}", r->len, attrs_of(r->attr));
    } else if (const auto* rep = item.as_replace()) {
      // One replace item can insert and delete at the same place. It is printed as the insert
      // followed by the delete, as in "i'ab' d2", and a part of length zero is left out.
      if (rep->value.unicode_len() > 0) out += "i'" + std::string(rep->value.as_str()) + "'" + attrs_of(rep->attr);
      if (rep->del > 0) {
        out += rep->value.unicode_len() > 0 ? " d" : "d";
        out += std::to_string(rep->del);
      }
    }
  }
  return out;
}

// The ops recorded so far in the open transaction.
std::vector<Op> recorded(QuibDoc& d) {
  // With no transaction open the pointer is null and the list is empty. The ops are copied out, so
  // the result stays valid after the transaction has ended.
  return with_txn(d, [](Transaction* t) {
    std::vector<Op> out;
    if (t) out.assign(t->ops().begin(), t->ops().end());
    return out;
  });
}

// Runs `f` in the document's open transaction and hands back its result. The transaction stays
// open afterwards, which lets recorded() count the ops of an edit; a commit in between would empty
// that list.
template <class F>
auto in_txn(QuibDoc& d, F&& f) {
  return with_txn(d, [&](Transaction* t) { return f(*t); });
}

// A document of peer 1 with one text. Both helpers commit, so a test's own edit starts with
// nothing recorded, while the ids go on counting: after type("abcd") the next op has counter 4.
// `doc` must be declared before `text`, which is initialized from it.
struct TextFixture {
  QuibDoc doc = auto_doc(1);
  TextHandler text = doc.get_text("t");

  void type(std::string_view s) {
    ASSERT_TRUE(text.insert(text.len_unicode(), s));
    doc.commit();
  }
  void bold(std::uint64_t start, std::uint64_t end) {
    ASSERT_TRUE(text.mark(start, end, "bold", QuibValue::from_bool(true)));
    doc.commit();
  }
};

TEST(TextHandler, PositionsInEveryMeasureAndTheirErrors) {
  struct Case {
    const char* name;
    const char* text;
    std::uint64_t pos;
    PosType measure;
    std::optional<QuibError> error;  // none: inserts "X"
    const char* after;
  };
  // In "aé" the characters take one and two bytes, so byte 1 lies between them, byte 2 inside "é",
  // and byte 3 is the end, where an insert is still allowed. The emoji takes two UTF-16 units but
  // counts as one character, so position 1 is an error in the first measure and valid in the
  // second.
  const std::vector<Case> cases = {
      {"inside a two-byte character", "aé", 2, PosType::Bytes, QuibError::UTF8InUnicodeCodePoint{2}, "aé"},
      {"after the two-byte character", "aé", 3, PosType::Bytes, std::nullopt, "aéX"},
      {"between characters by bytes", "aé", 1, PosType::Bytes, std::nullopt, "aXé"},
      {"inside a surrogate pair", "😀", 1, PosType::Utf16, QuibError::UTF16InUnicodeCodePoint{1}, "😀"},
      {"after a surrogate pair", "😀b", 2, PosType::Utf16, std::nullopt, "😀Xb"},
      {"by characters", "😀b", 1, PosType::Unicode, std::nullopt, "😀Xb"},
      {"past the end in characters", "ab", 3, PosType::Event, QuibError::OutOfBound{3, 2, ""}, "ab"},
      {"past the end in bytes", "aé", 4, PosType::Bytes, QuibError::OutOfBound{4, 3, ""}, "aé"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextFixture f;
    f.type(c.text);
    auto r = in_txn(f.doc, [&](Transaction& t) { return f.text.insert_with_txn(t, c.pos, "X", nullptr, c.measure); });
    if (c.error) {
      ASSERT_FALSE(r);
      // Only the position, the length and the start of the info text are compared, because the
      // expected errors are built with an empty info. The other errors are compared whole.
      if (auto* oob = r.error().get_if<QuibError::OutOfBound>()) {
        const auto& want = *c.error->get_if<QuibError::OutOfBound>();
        EXPECT_EQ(oob->pos, want.pos);
        EXPECT_EQ(oob->len, want.len);
        EXPECT_TRUE(oob->info.starts_with("Position: ")) << oob->info;
      } else {
        EXPECT_EQ(r.error(), *c.error);
      }
      EXPECT_TRUE(recorded(f.doc).empty());
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
    // Read while the transaction is still open: an insert shows in the text at once, and a refused
    // one leaves it as it was.
    EXPECT_EQ(f.text.to_string(), c.after);
  }
}

TEST(TextHandler, AnEmptyInsertAnywhereRecordsNothing) {
  TextFixture f;
  // Position 99 lies far past the end of the empty text, yet the call succeeds: an empty string
  // has nothing to place, so its position is not held against it.
  auto r = in_txn(f.doc, [&](Transaction& t) { return f.text.insert_with_txn(t, 99, "", nullptr, PosType::Event); });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(recorded(f.doc).empty());
}

TEST(TextHandler, InsertedTextInheritsStylesUnlessAttributesAreGiven) {
  TextFixture f;
  f.type("abc");
  f.bold(0, 3);
  // No attributes: the text stays bold and nothing is to be overridden.
  auto plain = in_txn(f.doc, [&](Transaction& t) { return f.text.insert_with_txn(t, 1, "x", nullptr, PosType::Event); });
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
  // An empty requested map: bold must be taken off the new text.
  TextAttributes none;
  auto requested = in_txn(f.doc, [&](Transaction& t) { return f.text.insert_with_txn(t, 1, "y", &none, PosType::Event); });
  ASSERT_TRUE(requested);
  // The result lists the styles that the caller still has to override on the new text. Bold is
  // inherited but was not requested, so it comes back with a null value.
  ASSERT_EQ(requested->size(), 1u);
  EXPECT_EQ((*requested)[0].first.as_str(), "bold");
  EXPECT_TRUE((*requested)[0].second.is_null());
  f.doc.commit();
  // "y" is still bold here, as insert_with_txn reports the override without recording a mark for
  // it. It went in at position 1, in front of the earlier "x", which gives "ayxbc".
  EXPECT_EQ(runs_of(f.text.get_delta()), "ayxbc{bold:Bool(true)}");

  // Through a delta the override is marked: the inserted text is not bold.
  std::vector<TextDeltaStep> delta = {TextDeltaStep::Retain{1, {}}, TextDeltaStep::Insert{"z", TextAttributes{}}};
  ASSERT_TRUE(f.text.apply_delta(delta));
  f.doc.commit();
  // apply_delta does record the override. Taking bold off "z" is a style of its own with a null
  // value, so the run shows "bold:Null" and not an absent key, and it splits the bold text in two.
  EXPECT_EQ(runs_of(f.text.get_delta()), "a{bold:Bool(true)}|z{bold:Null}|yxbc{bold:Bool(true)}");
}

TEST(TextHandler, ADeleteAcrossAStyleAnchorRecordsOneDeletePerRunLaterFirst) {
  TextFixture f;
  f.type("abcd");
  f.bold(1, 3);  // entities: a, <bold, b, c, bold>, d
  std::uint64_t entities = f.text.len(PosType::Entity);
  ASSERT_EQ(entities, 6u);
  // Event positions skip the anchors, so this range means "a" and "b". Among the entities these
  // are 0 and 2 with the Start anchor at 1 between them, and one span over both would delete the
  // anchor too.
  ASSERT_TRUE(in_txn(f.doc, [&](Transaction& t) { return f.text.delete_with_txn(t, 0, 2, PosType::Event); }));
  std::vector<Op> ops = recorded(f.doc);
  // The later run is deleted first, so both ops can use the positions from before the delete. In
  // the other order, removing "a" would move "b" from entity 2 to 1.
  ASSERT_EQ(ops.size(), 2u);
  const auto* later = ops[0].content.as_list()->get_if<ListOpContent::Delete>();
  const auto* earlier = ops[1].content.as_list()->get_if<ListOpContent::Delete>();
  ASSERT_TRUE(later && earlier);
  EXPECT_EQ(later->span.span, (DeleteSpan{2, 1}));  // b, after the Start anchor
  // The position is 2 but the counter is 1: the four characters took counters 0 to 3 when they
  // were typed, and the anchors were recorded after them.
  EXPECT_EQ(later->span.id_start, ID(1, 1));
  EXPECT_EQ(earlier->span.span, (DeleteSpan{0, 1}));  // a
  EXPECT_EQ(earlier->span.id_start, ID(1, 0));
  f.doc.commit();
  EXPECT_EQ(f.text.to_string(), "cd");
  EXPECT_EQ(f.text.len(PosType::Entity), entities - 2);  // both anchors stay
  // "c" stays bold because the Start anchor before it survived the delete of its neighbours.
  EXPECT_EQ(runs_of(f.text.get_delta()), "c{bold:Bool(true)}|d");
}

TEST(TextHandler, DeletesPastTheEndReportTheEventLength) {
  struct Case {
    std::uint64_t pos, len;
    PosType measure;
  };
  // 3 characters, 7 bytes, 4 UTF-16 units, 3 entities.
  for (const Case& c : {Case{1, 7, PosType::Bytes}, Case{3, 1, PosType::Event}, Case{0, 5, PosType::Utf16},
                        Case{2, 2, PosType::Entity}}) {
    TextFixture f;
    f.type("aé😀");
    auto r = in_txn(f.doc, [&](Transaction& t) { return f.text.delete_with_txn(t, c.pos, c.len, c.measure); });
    ASSERT_FALSE(r);
    const auto* oob = r.error().get_if<QuibError::OutOfBound>();
    ASSERT_NE(oob, nullptr) << r.error().message();
    // The position reported is the end of the range in the measure given: one byte plus seven is
    // 8, past the 7 bytes there are. The length is the event length, 3, whatever the measure,
    // whereas an insert past the end reports the length in its own measure.
    EXPECT_EQ(oob->pos, c.pos + c.len);
    EXPECT_EQ(oob->len, 3u);
    EXPECT_TRUE(recorded(f.doc).empty());
  }
}

TEST(TextHandler, MarksThatChangeNothingRecordNothingAndBadMarksFail) {
  TextFixture f;
  f.type("abc");
  f.bold(0, 3);
  struct Case {
    const char* name;
    std::uint64_t start, end;
    const char* key;
    QuibValue value;
    std::optional<QuibError> error;
  };
  // The fixture has bold on all three characters, so marking the first two again changes nothing,
  // and neither does removing italic where there is none. Both succeed. The empty range fails
  // although bold is already in force around it.
  const std::vector<Case> cases = {
      {"an empty range", 1, 1, "bold", QuibValue::from_bool(true), QuibError::ArgErr{"Start must be less than end"}},
      {"the style already in force", 0, 2, "bold", QuibValue::from_bool(true), std::nullopt},
      {"an unmark of a key the range lacks", 0, 3, "italic", QuibValue::null(), std::nullopt},
      {"an unconfigured key", 0, 1, "shout", QuibValue::from_bool(true), QuibError::StyleConfigMissing{InternalString("shout")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = in_txn(f.doc, [&](Transaction& t) { return f.text.mark_with_txn(t, c.start, c.end, c.key, c.value); });
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r);
    }
    // Holds for both outcomes: a mark without effect succeeds and a bad one fails, but neither
    // leaves an op behind.
    EXPECT_TRUE(recorded(f.doc).empty());
  }
  // An unmark is held to the bound as well. The range 1 to 4 leaves a text of length 3, and the
  // error names its end, 4, not its start.
  auto past = in_txn(f.doc, [&](Transaction& t) { return f.text.mark_with_txn(t, 1, 4, "bold", QuibValue::null()); });
  ASSERT_FALSE(past);
  const auto* oob = past.error().get_if<QuibError::OutOfBound>();
  ASSERT_NE(oob, nullptr);
  EXPECT_EQ(oob->pos, 4u);
  EXPECT_EQ(oob->len, 3u);
}

TEST(TextHandler, DeltasInsertThenMark) {
  struct Case {
    const char* name;
    std::vector<TextDeltaStep> delta;
    const char* runs;
    std::size_t ops;
    const char* start = "";
  };
  TextAttributes bold{{"bold", QuibValue::from_bool(true)}};
  TextAttributes italic{{"italic", QuibValue::from_bool(true)}};
  // A mark records two ops, one for each end of its range. A styled insert thus makes 1 + 2 = 3
  // ops, and two padded marks make 2 + 2 * 2 = 6. In the last case "bc" goes and "x" comes, one op
  // each, while the skipped insert adds none, not even for its style.
  const std::vector<Case> cases = {
      {"a styled insert: the insert, then the style's two ops", {TextDeltaStep::Insert{"ab", bold}}, "ab{bold:Bool(true)}", 3},
      {"a styled retain on empty text pads one newline", {TextDeltaStep::Retain{1, bold}}, "\n{bold:Bool(true)}", 3},
      // The second mark starts where the first padding ended: one more
      // newline, not two. (Padding takes no attributes, so it inherits the
      // bold that grows after its end.)
      {"two adjacent padded marks",
       {TextDeltaStep::Retain{1, bold}, TextDeltaStep::Retain{1, italic}},
       "\n{bold:Bool(true)}|\n{bold:Bool(true),italic:Bool(true)}",
       6},
      {"a delete then an insert, empty inserts skipped",
       {TextDeltaStep::Retain{1, {}}, TextDeltaStep::Delete{2}, TextDeltaStep::Insert{"", bold}, TextDeltaStep::Insert{"x", {}}},
       "axd",
       2,
       "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextFixture f;
    if (*c.start) f.type(c.start);
    ASSERT_TRUE(in_txn(f.doc, [&](Transaction& t) { return f.text.apply_delta_with_txn(t, c.delta); }));
    // Counted before the commit, while the ops are still in the open transaction.
    EXPECT_EQ(recorded(f.doc).size(), c.ops);
    f.doc.commit();
    EXPECT_EQ(runs_of(f.text.get_delta()), c.runs);
  }
}

TEST(TextHandler, AFailingDeltaRecordsNothing) {
  struct Case {
    const char* name;
    std::vector<TextDeltaStep> delta;
    QuibError error;
  };
  TextAttributes bold{{"bold", QuibValue::from_bool(true)}};
  // The lengths in the errors include what the earlier steps would add. In the first case "x" and
  // one padding newline make 2, and the mark runs from 1 to 1 + 5 = 6: padding adds a single
  // newline, however long the retain is. In the second case "xy" makes 2 and the delete ends at 2
  // + 5 = 7.
  const std::vector<Case> cases = {
      {"a mark past the padded end",
       {TextDeltaStep::Insert{"x", {}}, TextDeltaStep::Retain{5, bold}},
       QuibError::OutOfBound{6, 2, ""}},
      {"a delete past the end", {TextDeltaStep::Insert{"xy", {}}, TextDeltaStep::Delete{5}}, QuibError::OutOfBound{7, 2, ""}},
      {"an unconfigured key after an insert",
       {TextDeltaStep::Insert{"xy", {}}, TextDeltaStep::Insert{"z", TextAttributes{{"shout", QuibValue::from_bool(true)}}}},
       QuibError::StyleConfigMissing{InternalString("shout")}},
      {"an empty styled retain", {TextDeltaStep::Insert{"xy", {}}, TextDeltaStep::Retain{0, bold}},
       QuibError::ArgErr{"Start must be less than end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextFixture f;
    auto r = in_txn(f.doc, [&](Transaction& t) { return f.text.apply_delta_with_txn(t, c.delta); });
    ASSERT_FALSE(r);
    if (const auto* want = c.error.get_if<QuibError::OutOfBound>()) {
      const auto* oob = r.error().get_if<QuibError::OutOfBound>();
      ASSERT_NE(oob, nullptr) << r.error().message();
      EXPECT_EQ(oob->pos, want->pos);
      EXPECT_EQ(oob->len, want->len);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    // Each delta starts with an insert that would be valid alone. Finding neither an op nor any
    // text shows that the failure was found before the first step was recorded.
    EXPECT_TRUE(recorded(f.doc).empty());
    EXPECT_EQ(f.text.to_string(), "");
  }
}

TEST(TextHandler, DetachedTextEditsItselfAndAttachesAsItsRuns) {
  TextHandler detached = TextHandler::new_detached();
  ASSERT_TRUE(detached.insert(0, "held"));
  ASSERT_TRUE(detached.insert(4, " text"));
  ASSERT_TRUE(detached.mark(0, 4, "bold", QuibValue::from_bool(true)));
  // Takes out the space at position 4, just behind the bold range, so "held text" becomes
  // "heldtext" and the style ends exactly between the two inserts.
  ASSERT_TRUE(detached.delete_range(4, 1));
  EXPECT_EQ(detached.to_string(), "heldtext");
  EXPECT_EQ(detached.len_utf8(), 8u);
  // Two inserts, one run each side of the style's end.
  EXPECT_EQ(runs_of(detached.get_delta()), "held{bold:Bool(true)}|text");

  QuibDoc doc = auto_doc(1);
  // A detached text has no place in any document's op log, so an edit that is to be recorded in a
  // transaction is refused, even at a valid position.
  auto r = in_txn(doc, [&](Transaction& t) {
    return detached.insert_with_txn(t, 0, "x", nullptr, PosType::Event);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QuibError::MisuseDetachedContainer{"inner_state"});

  MapHandler root = doc.get_map("root");
  // Attaching creates a new text in the document and returns a handler for it. Further edits of
  // the document's copy must go through `child`, not through `detached`.
  auto child = in_txn(doc, [&](Transaction& t) { return root.insert_container_with_txn(t, "note", Handler(detached)); });
  ASSERT_TRUE(child) << child.error().message();
  doc.commit();
  const TextHandler* attached = child->get_if<TextHandler>();
  ASSERT_NE(attached, nullptr);
  EXPECT_EQ(runs_of(attached->get_delta()), "held{bold:Bool(true)}|text");
  // The detached handle keeps its own content.
  EXPECT_EQ(detached.to_string(), "heldtext");

  // An attached text copies into a new container of its own document.
  auto copy = in_txn(doc, [&](Transaction& t) { return root.insert_container_with_txn(t, "copy", *child); });
  ASSERT_TRUE(copy) << copy.error().message();
  doc.commit();
  // Passing a handler that is already attached makes a second container with an id of its own; the
  // first one stays under "note".
  EXPECT_NE(copy->id(), child->id());
  EXPECT_EQ(runs_of(copy->get_if<TextHandler>()->get_delta()), "held{bold:Bool(true)}|text");
}

// A detached text refuses edits inside a transaction, but a position past
// its end is reported as such first, in the measure given, as an attached
// text would report it.
TEST(TextHandler, DetachedInsertChecksTheBoundBeforeRefusing) {
  struct Case {
    std::uint64_t pos;
    PosType measure;
    std::optional<std::uint64_t> oob_len;  // none: refused as detached
  };
  // "aé😀": 3 characters, 7 bytes, 4 UTF-16 units.
  const std::vector<Case> cases = {
      {4, PosType::Event, 3},   {4, PosType::Unicode, 3}, {8, PosType::Bytes, 7},
      {5, PosType::Utf16, 4},   {3, PosType::Event, std::nullopt}, {7, PosType::Bytes, std::nullopt},
      {9, PosType::Entity, std::nullopt},
  };
  TextHandler detached = TextHandler::new_detached();
  ASSERT_TRUE(detached.insert(0, "aé😀"));
  QuibDoc doc = auto_doc(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("pos {} measure {}", c.pos, static_cast<int>(c.measure)));
    auto r = in_txn(doc, [&](Transaction& t) { return detached.insert_with_txn(t, c.pos, "x", nullptr, c.measure); });
    ASSERT_FALSE(r);
    // A position equal to the length is within bounds, so 3 in characters and 7 in bytes get as
    // far as the refusal. Entity positions are not held to a bound here: 9 is past any length of
    // this text and is still answered with the refusal.
    if (c.oob_len) {
      const auto* oob = r.error().get_if<QuibError::OutOfBound>();
      ASSERT_NE(oob, nullptr) << r.error().message();
      EXPECT_EQ(oob->pos, c.pos);
      EXPECT_EQ(oob->len, *c.oob_len);
      EXPECT_TRUE(oob->info.starts_with("Position: ")) << oob->info;
    } else {
      EXPECT_EQ(r.error(), QuibError::MisuseDetachedContainer{"inner_state"});
    }
  }
  EXPECT_EQ(detached.to_string(), "aé😀");
}

TEST(TextHandler, AdjacentInsertsWithDifferentStylesCommitAsTwoEvents) {
  // Ops merge whatever their styles, hints only with equal ones: the one op
  // under two hints must be split at the first hint's end.
  QuibDoc d = auto_doc(1);
  TextHandler text = d.get_text("t");
  std::vector<std::string> events;
  Subscription sub = d.subscribe_root([&](const DiffEventView& e) {
    // One commit may report the text in several container events, each building on the one before.
    // Composing them in order gives a single delta for the whole commit: "i'ab'" followed by "r2
    // i'cd'" becomes "i'ab' i'cd'".
    TextDelta all;
    for (const ContainerEvent* c : e.events) {
      if (const TextDelta* delta = text_delta_of(c->diff)) all.compose(*delta);
    }
    events.push_back(render(all));
  });
  ContainerIdx idx = text.attached()->container_idx;
  // Hands an op and its hint straight to the transaction, so that the two can be chosen
  // separately. The byte size stands for each length, which holds because the texts used here are
  // ASCII.
  auto record = [&](Transaction& t, std::string s, std::uint32_t pos, HintStyles styles) {
    LocalOpContent op{LocalListOp{LocalListOp::InsertText{s, static_cast<std::uint32_t>(s.size()), pos}}};
    EventHint hint(EventHint::InsertText{std::move(styles), pos, static_cast<std::uint32_t>(s.size()),
                                         static_cast<std::uint32_t>(s.size())});
    return t.apply_local_op(idx, std::move(op), std::move(hint), doc_inner(d));
  };
  ASSERT_TRUE(in_txn(d, [&](Transaction& t) { return record(t, "ab", 0, {}); }));
  // Bold is given in the hint alone and no style op is recorded for it, so the hint is the one
  // source from which the event can take it. "cd" continues "ab" at position 2, which lets the two
  // ops merge.
  ASSERT_TRUE(in_txn(d, [&](Transaction& t) {
    return record(t, "cd", 2, {{InternalString("bold"), QuibValue::from_bool(true)}});
  }));
  d.commit();
  EXPECT_EQ(text.to_string(), "abcd");
  EXPECT_EQ(events, (std::vector<std::string>{"i'ab' i'cd'{bold:Bool(true);}"}));
}

TEST(TextHandler, CommitEventsEqualTheEventsOfImportingTheSameChange) {
  TextAttributes bold{{"bold", QuibValue::from_bool(true)}};
  struct Case {
    const char* name;
    std::vector<TextDeltaStep> delta;
  };
  const std::vector<Case> cases = {
      {"an insert", {TextDeltaStep::Retain{2, {}}, TextDeltaStep::Insert{"xy", {}}}},
      {"a delete", {TextDeltaStep::Retain{1, {}}, TextDeltaStep::Delete{2}}},
      {"a mark", {TextDeltaStep::Retain{1, {}}, TextDeltaStep::Retain{2, bold}}},
      {"a styled insert", {TextDeltaStep::Insert{"x", bold}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuibDoc local = auto_doc(1);
    QuibDoc remote = auto_doc(2);
    ASSERT_TRUE(local.get_text("t").insert(0, "abcd"));
    local.commit();
    auto base = local.export_blob(ExportMode::updates(VersionVector()));
    ASSERT_TRUE(base);
    auto imported = remote.import(*base);
    if (!imported && imported.error().is<QuibError::NotImplemented>()) {
      GTEST_SKIP() << "text imports are not calculated yet: " << imported.error().message();
    }
    ASSERT_TRUE(imported) << imported.error().message();
    // Taken after the base has been shared, so the export below carries just the change under
    // test.
    VersionVector before = local.oplog_vv();

    auto collect = [](QuibDoc& d, std::vector<std::string>& out) {
      // The callback keeps a reference to the caller's vector, which must outlive the
      // subscription. The vectors are declared before the subscriptions and are therefore
      // destroyed after them. Subscribing after the base import keeps "abcd" out of both lists.
      return d.subscribe_root([&out](const DiffEventView& e) {
        TextDelta all;
        for (const ContainerEvent* ev : e.events) {
          if (const TextDelta* delta = text_delta_of(ev->diff)) all.compose(*delta);
        }
        out.push_back(render(all));
      });
    };
    std::vector<std::string> local_events, remote_events;
    Subscription a = collect(local, local_events);
    Subscription b = collect(remote, remote_events);
    ASSERT_TRUE(local.get_text("t").apply_delta(c.delta));
    local.commit();
    auto change = local.export_blob(ExportMode::updates(before));
    ASSERT_TRUE(change);
    ASSERT_TRUE(remote.import(*change));
    // Without this check, two empty lists would count as equal events.
    ASSERT_EQ(local_events.size(), 1u);
    EXPECT_EQ(local_events, remote_events);
    EXPECT_EQ(local.get_text("t").to_string(), remote.get_text("t").to_string());
  }
}

// The characters of UTF-8 `s`, each as its own UTF-8 string.
std::vector<std::string> chars_of(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    // The first byte of a character tells how many bytes it has, and stepping by that number lands
    // on the next first byte. The input must be valid UTF-8. An index into the result is then a
    // character position, the unit the deltas use.
    std::size_t n = utf8_char_len(static_cast<std::uint8_t>(s[i]));
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string joined(const std::vector<std::string>& chars) {
  std::string out;
  for (const std::string& c : chars) out += c;
  return out;
}

// Applies the text deltas of one event to `shadow`, characters as units.
void apply_events(const DiffEventView& e, std::vector<std::string>& shadow) {
  for (const ContainerEvent* ev : e.events) {
    const TextDelta* delta = text_delta_of(ev->diff);
    if (!delta) continue;
    // Each delta starts at the beginning of the text as the deltas before it left it. `at` is a
    // position in the new text: retains and inserted characters move it, deleted ones do not. With
    // "abc" and "r1 i'x' d1", "b" is erased at 1, "x" goes in there, and `at` ends at 2, before
    // "c".
    std::size_t at = 0;
    for (const auto& item : delta->iter()) {
      if (const auto* r = item.as_retain()) {
        at += r->len;
      } else if (const auto* rep = item.as_replace()) {
        // A delta that deletes more than the shadow holds is reported here, before erase is given
        // a range beyond the end.
        ASSERT_LE(at + rep->del, shadow.size());
        shadow.erase(shadow.begin() + static_cast<std::ptrdiff_t>(at),
                     shadow.begin() + static_cast<std::ptrdiff_t>(at + rep->del));
        std::vector<std::string> ins = chars_of(rep->value.as_str());
        shadow.insert(shadow.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
        at += ins.size();
      }
    }
  }
}

// Typing runs, backspaces, jumps and range deletes, many per transaction,
// over text that now and then carries bold ranges (so that style anchors
// sit among the characters), with characters of one to four bytes. After
// every commit the text must equal a model, the commit's events must turn
// the previous text into it, and a peer that imports the commit must show
// the same text, runs and events.
TEST(TextHandler, RandomTypingAgreesWithAModelTheEventsAndAPeer) {
  // Characters of one to four bytes make a mix-up of bytes and characters show, and the emoji,
  // with two UTF-16 units, does the same for UTF-16 lengths.
  const std::vector<std::string> alphabet = {"a", "b", " ", "\n", "é", "€", "😀"};
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    // A fixed seed makes a failure repeatable. The numbers are cut down with % and not with the
    // standard distributions, whose results may differ between library implementations.
    std::mt19937 rng(seed);
    QuibDoc local = auto_doc(1);
    QuibDoc peer = auto_doc(2);
    TextHandler text = local.get_text("t");
    std::vector<std::string> model, local_shadow, peer_shadow;
    Subscription a = local.subscribe_root([&](const DiffEventView& e) { apply_events(e, local_shadow); });
    Subscription b = peer.subscribe_root([&](const DiffEventView& e) { apply_events(e, peer_shadow); });
    std::uint64_t cursor = 0;
    for (int round = 0; round < 60; ++round) {
      VersionVector before = local.oplog_vv();
      const int edits = 1 + static_cast<int>(rng() % 40);
      in_txn(local, [&](Transaction& txn) {
        for (int i = 0; i < edits; ++i) {
          cursor = std::min<std::uint64_t>(cursor, model.size());
          // Both measures count characters, so an index into the model is a valid position in
          // either, also where style anchors lie in between.
          const PosType measure = rng() % 4 == 0 ? PosType::Unicode : PosType::Event;
          const unsigned kind = rng() % 10;
          // Kinds 0 to 5 type at the cursor, and 5 jumps to a random place first. Kinds 6 and 7
          // are backspaces, or range deletes when the cursor is at the start, and 8 and 9 are
          // range deletes. An empty model forces an insert, so the remainders by its size below do
          // not divide by zero.
          if (kind < 6 || model.empty()) {
            if (kind == 5) cursor = rng() % (model.size() + 1);
            std::vector<std::string> typed;
            for (unsigned n = 1 + rng() % 3; n > 0; --n) typed.push_back(alphabet[rng() % alphabet.size()]);
            ASSERT_TRUE(text.insert_with_txn(txn, cursor, joined(typed), nullptr, measure));
            model.insert(model.begin() + static_cast<std::ptrdiff_t>(cursor), typed.begin(), typed.end());
            cursor += typed.size();
          } else if (kind < 8 && cursor > 0) {
            ASSERT_TRUE(text.delete_with_txn(txn, cursor - 1, 1, measure));
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(cursor - 1));
            cursor -= 1;
          } else {
            std::uint64_t pos = rng() % model.size();
            // The range stays inside the text: `pos` is less than the size, so at least one
            // character is left to delete. With size 10 and position 7 the limit is min(8, 3) = 3
            // and the length is 1 to 3.
            std::uint64_t len = 1 + rng() % std::min<std::uint64_t>(8, model.size() - pos);
            ASSERT_TRUE(text.delete_with_txn(txn, pos, len, measure));
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos),
                        model.begin() + static_cast<std::ptrdiff_t>(pos + len));
            cursor = pos;
          }
        }
      });
      local.commit();
      if (round % 7 == 3 && model.size() > 2) {
        // With more than two characters, `start` is at most size - 2 and `end` lies between start
        // + 1 and size - 1, so the range is not empty. For size 10 and start 4, `end` is 5 to 9. A
        // mark changes no characters, so the model stays as it is.
        std::uint64_t start = rng() % (model.size() - 1);
        std::uint64_t end = start + 1 + rng() % (model.size() - start - 1);
        QuibValue value = rng() % 3 == 0 ? QuibValue::null() : QuibValue::from_bool(true);
        ASSERT_TRUE(text.mark(start, end, "bold", value));
        local.commit();
      }
      ASSERT_EQ(text.to_string(), joined(model)) << "round " << round;
      // The shadow is built from events alone, so a wrong delta in any earlier round would still
      // show here.
      ASSERT_EQ(local_shadow, model) << "round " << round;
      // Carries everything since the start of the round, the mark's commit included, so that the
      // peer catches up with one import.
      auto change = local.export_blob(ExportMode::updates(before));
      ASSERT_TRUE(change);
      ASSERT_TRUE(peer.import(*change));
      ASSERT_EQ(peer.get_text("t").to_string(), joined(model)) << "round " << round;
      // The model knows nothing of styles; comparing the runs is what checks that the marks
      // arrived.
      ASSERT_EQ(runs_of(peer.get_text("t").get_delta()), runs_of(text.get_delta())) << "round " << round;
      ASSERT_EQ(peer_shadow, model) << "round " << round;
    }
  }
}

// A transaction remembers that the text it edits is alive; an op on its
// parent in the same transaction that deletes it must be seen by the next
// edit, typed or not.
TEST(TextHandler, ATextDeletedInItsTransactionTakesNoMoreEdits) {
  QuibDoc doc = auto_doc(1);
  MapHandler map = doc.get_map("m");
  in_txn(doc, [&](Transaction& txn) {
    auto child = map.insert_container_with_txn(txn, "k", Handler(TextHandler::new_detached()));
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->get_if<TextHandler>());
    TextHandler text = *child->get_if<TextHandler>();
    ASSERT_TRUE(text.insert_with_txn(txn, 0, "ab", nullptr, PosType::Event));
    ASSERT_TRUE(text.insert_with_txn(txn, 2, "c", nullptr, PosType::Event));
    ASSERT_TRUE(map.delete_with_txn(txn, "k"));
    // Counted after the map's delete, so that the last check shows the two refused edits added
    // nothing.
    const std::size_t ops = txn.op_count();
    // Position 3 is the end of "abc" and would be valid in a living text, as would the range of
    // the delete below. The deletion of the container is thus the one reason left for an error.
    auto typed = text.insert_with_txn(txn, 3, "d", nullptr, PosType::Event);
    ASSERT_FALSE(typed);
    EXPECT_TRUE(typed.error().is<QuibError::ContainerDeleted>());
    auto deleted = text.delete_with_txn(txn, 0, 1, PosType::Event);
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(deleted.error().is<QuibError::ContainerDeleted>());
    EXPECT_EQ(txn.op_count(), ops);
  });
}

// An insert of text that takes no styles is recorded by a path of its own;
// it must leave exactly what the transaction's general path records for the
// same op and hint. One document types through the handler, the other hands
// the same inserts to Transaction::apply_local_op (in plain text without
// anchors, entity and event positions are the character position); both
// delete through the handler. Their events, updates and snapshots must be
// byte for byte the same.
TEST(TextHandler, TypingRecordsWhatTheGeneralPathRecords) {
  const std::vector<std::string> alphabet = {"a", "b", " ", "é", "€", "😀"};
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    QuibDoc typed = auto_doc(1);
    // Both documents have the same peer id, as otherwise the ids in their blobs would differ. They
    // are compared and do not exchange changes.
    QuibDoc general = auto_doc(1);
    TextHandler typed_text = typed.get_text("t");
    TextHandler general_text = general.get_text("t");
    std::vector<std::string> typed_events, general_events;
    auto collect = [](std::vector<std::string>& out) {
      return [&out](const DiffEventView& e) {
        for (const ContainerEvent* ev : e.events) {
          if (const TextDelta* delta = text_delta_of(ev->diff)) out.push_back(render(*delta));
        }
      };
    };
    Subscription a = typed.subscribe_root(collect(typed_events));
    Subscription b = general.subscribe_root(collect(general_events));
    std::uint64_t len = 0;
    std::uint64_t cursor = 0;
    for (int round = 0; round < 40; ++round) {
      const int edits = 1 + static_cast<int>(rng() % 30);
      // The round's edits in order: text to insert, or none for the next delete.
      std::vector<std::pair<std::uint64_t, std::string>> inserts;
      // An empty string in `inserts` stands for a delete, whose position and length are the next
      // entry here. Typed strings have at least one character, so the marker cannot be mistaken
      // for an insert. The round is drawn once and replayed on both documents, which therefore get
      // the same edits in the same order.
      std::vector<std::pair<std::uint64_t, std::uint64_t>> deletes;
      for (int i = 0; i < edits; ++i) {
        const unsigned kind = rng() % 10;
        if (kind < 7 || len == 0) {
          if (kind == 6) cursor = rng() % (len + 1);
          std::string s;
          const unsigned n = 1 + rng() % 3;
          for (unsigned k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
          inserts.emplace_back(cursor, s);
          // `n` counts characters, not bytes: each entry of the alphabet is one character, so "é€"
          // moves the cursor by 2 although it has five bytes.
          cursor += n;
          len += n;
        } else {
          const std::uint64_t pos = cursor > 0 ? cursor - 1 : 0;
          // There is at least one character to delete: the text is not empty on this branch, and
          // `pos` lies before its end. With length 5 and the cursor at 5, `pos` is 4 and the
          // length is cut to 1.
          const std::uint64_t n = std::min<std::uint64_t>(1 + rng() % 3, len - pos);
          inserts.emplace_back(pos, std::string());
          deletes.emplace_back(pos, n);
          cursor = pos;
          len -= n;
        }
      }
      auto replay = [&](QuibDoc& d, TextHandler& text, bool through_handler) {
        in_txn(d, [&](Transaction& txn) {
          // Starts at zero for each replay, so that the second document reads the same deletes
          // from the beginning.
          std::size_t next_delete = 0;
          for (const auto& [pos, s] : inserts) {
            if (s.empty()) {
              const auto [at, n] = deletes[next_delete++];
              ASSERT_TRUE(text.delete_with_txn(txn, at, n, PosType::Event));
              continue;
            }
            if (through_handler) {
              ASSERT_TRUE(text.insert_with_txn(txn, pos, s, nullptr, PosType::Event));
              continue;
            }
            // The op and both lengths of the hint are given in characters. The empty style list
            // matches what the handler finds in a text that was never marked.
            const auto n = static_cast<std::uint32_t>(unicode_len_of(s));
            const auto at = static_cast<std::uint32_t>(pos);
            const AttachedHandler& h = *text.attached();
            ASSERT_TRUE(txn.apply_local_op(h.container_idx,
                                           LocalOpContent{LocalListOp{LocalListOp::InsertText{s, n, at}}},
                                           EventHint(EventHint::InsertText{{}, at, n, n}), h.doc));
          }
        });
        // One commit per round on both sides, so that changes and events are divided at the same
        // places.
        d.commit();
      };
      replay(typed, typed_text, true);
      replay(general, general_text, false);
      ASSERT_EQ(typed_text.to_string(), general_text.to_string()) << "round " << round;
      // The lists grow over all rounds, so each comparison covers the whole history so far.
      ASSERT_EQ(typed_events, general_events) << "round " << round;
    }
    auto typed_updates = typed.export_blob(ExportMode::updates(VersionVector()));
    auto general_updates = general.export_blob(ExportMode::updates(VersionVector()));
    ASSERT_TRUE(typed_updates && general_updates);
    // The same visible text could come from different ops. Equal bytes show that the recorded
    // history agrees too, and the snapshots below extend this to the stored state.
    EXPECT_EQ(*typed_updates, *general_updates);
    auto typed_snapshot = typed.export_blob(ExportMode::snapshot());
    auto general_snapshot = general.export_blob(ExportMode::snapshot());
    ASSERT_TRUE(typed_snapshot && general_snapshot);
    EXPECT_EQ(*typed_snapshot, *general_snapshot);
  }
}

}  // namespace
}  // namespace quib
