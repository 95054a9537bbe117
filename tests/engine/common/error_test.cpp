/*
 * Pins the exact text of the engine's error types, so rewording a message or a diagnostic form
 * that has a row here fails a test. Table rows pair an error with its expected text, and a loop
 * compares message() and usually the `{:?}` form against it. message() gives the sentence, while
 * `{:?}` gives the variant's name and payload. Errors also nest or convert: a QuibError can wrap a
 * MovableTreeError, an ExportError can wrap a QuibError, and a ColumnarError turns into a
 * QuibError, so the tests also check which text is carried across. Only the QuibError table proves
 * that its rows reach each variant.
 */
#include "engine/common/error.h"

#include <gtest/gtest.h>

namespace quib {
namespace {

using E = QuibError;

// One row of the QuibError table. Rows such as UnmatchedContext{1, 2} and OutOfBound{5, 3, ""} use
// different numbers for their fields, so a message that swaps two of them no longer matches.
struct Golden {
  QuibError error;
  const char* message;
  // The `{:?}` text: the bare name when there is no payload, parentheses around an unnamed
  // payload, braces with field names otherwise. Strings appear inside quotes, hence the escapes in
  // the rows.
  const char* debug;
};

// Row order does not matter, because coverage is tracked through the variant's index and not
// through the position in the table.
TEST(QuibErrorTest, GoldenMessages) {
  // IDs print as counter@peer, so ID(7, 3) reads 3@7 although the constructor takes the peer
  // first. OutOfBound has two rows because its info follows a fixed space: with empty info the
  // sentence ends in that space, with "at x" it ends in "3. at x". StyleConfigMissing embeds the
  // diagnostic form of its key, so changing InternalString's debug text breaks that row as well.
  const Golden table[] = {
      {E::UnmatchedContext{1, 2}, "Context's client_id(2) does not match Container's client_id(1)",
       "UnmatchedContext { expected: 1, found: 2 }"},
      {E::DecodeVersionVectorError{}, "Decode error: Version vector error. Please provide correct version.",
       "DecodeVersionVectorError"},
      {E::DecodeError{"bad"}, "Decode error: (bad)", "DecodeError(\"bad\")"},
      {E::DecodeDataCorruptionError{},
       "Decode error: The data is either corrupted or originates from an older version that is incompatible due "
       "to a breaking change.",
       "DecodeDataCorruptionError"},
      {E::DecodeChecksumMismatchError{}, "Decode error: Checksum mismatch. The data is corrupted.",
       "DecodeChecksumMismatchError"},
      {E::IncompatibleFutureEncodingError{9},
       "Decode error: Encoding version \"9\" is incompatible. Quib's encoding is backward compatible but not "
       "forward compatible. Please upgrade the version of Quib to support this version of the exported data.",
       "IncompatibleFutureEncodingError(9)"},
      {E::JsError{"x"}, "Js error (x)", "JsError(\"x\")"},
      {E::LockError{}, "Cannot get lock or the lock is poisoned", "LockError"},
      {E::DuplicatedTransactionError{}, "Each AppState can only have one transaction at a time",
       "DuplicatedTransactionError"},
      {E::NotFoundError{"k"}, "Cannot find (k)", "NotFoundError(\"k\")"},
      {E::TransactionError{"t"}, "Transaction error (t)", "TransactionError(\"t\")"},
      {E::OutOfBound{5, 3, ""}, "Index out of bound. The given pos is 5, but the length is 3. ",
       "OutOfBound { pos: 5, len: 3, info: \"\" }"},
      {E::OutOfBound{5, 3, "at x"}, "Index out of bound. The given pos is 5, but the length is 3. at x",
       "OutOfBound { pos: 5, len: 3, info: \"at x\" }"},
      {E::UsedOpID{ID(7, 3)},
       "Every op id should be unique. ID 3@7 has been used. You should use a new PeerID to edit the content. ",
       "UsedOpID { id: 3@7 }"},
      {E::ConcurrentOpsWithSamePeerID{7, 4, 2},
       "Concurrent ops with the same peer id is not allowed. PeerID: 7, LastCounter: 4, CurrentCounter: 2",
       "ConcurrentOpsWithSamePeerID { peer: 7, last_counter: 4, current: 2 }"},
      {E::TreeError{MovableTreeError::TreeNodeNotExist{TreeID(7, 2)}},
       "Movable Tree Error: TreeID TreeID { peer: 7, counter: 2 } doesn't exist",
       "TreeError(TreeNodeNotExist(TreeID { peer: 7, counter: 2 }))"},
      {E::ArgErr{"a"}, "Invalid argument (a)", "ArgErr(\"a\")"},
      {E::AutoCommitNotStarted{},
       "Auto commit has not started. The doc is readonly when detached and detached editing is not enabled.",
       "AutoCommitNotStarted"},
      {E::StyleConfigMissing{InternalString("bold")},
       "Style configuration missing for \"(InternalString(\"bold\"))\". Please provide the style configuration "
       "using `configTextStyle` on your Quib doc.",
       "StyleConfigMissing(InternalString(\"bold\"))"},
      {E::Unknown{"u"}, "Unknown Error (u)", "Unknown(\"u\")"},
      {E::FrontiersNotFound{ID(1, 5)}, "The given ID (5@1) is not contained by the doc", "FrontiersNotFound(5@1)"},
      {E::ImportWhenInTxn{}, "Cannot import when the doc is in a transaction", "ImportWhenInTxn"},
      {E::MisuseDetachedContainer{"len"},
       "The given method (len) is not allowed when the container is detached. You should insert the container "
       "to the doc first.",
       "MisuseDetachedContainer { method: \"len\" }"},
      {E::NotImplemented{"n"}, "Not implemented: n", "NotImplemented(\"n\")"},
      {E::ReattachAttachedContainer{}, "Reattach a container that is already attached", "ReattachAttachedContainer"},
      {E::EditWhenDetached{}, "Edit is not allowed when the doc is in the detached mode.", "EditWhenDetached"},
      {E::UndoInvalidIdSpan{ID(1, 5)}, "The given ID (5@1) is not contained by the doc", "UndoInvalidIdSpan(5@1)"},
      {E::UndoWithDifferentPeerId{1, 2}, "PeerID cannot be changed. Expected: 1, Actual: 2",
       "UndoWithDifferentPeerId { expected: 1, actual: 2 }"},
      {E::UndoGroupAlreadyStarted{}, "There is already an active undo group, call `group_end` first",
       "UndoGroupAlreadyStarted"},
      {E::InvalidJsonSchema{}, "There is no active undo group, call `group_start` first", "InvalidJsonSchema"},
      {E::UTF8InUnicodeCodePoint{3}, "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode",
       "UTF8InUnicodeCodePoint { pos: 3 }"},
      {E::UTF16InUnicodeCodePoint{4}, "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode",
       "UTF16InUnicodeCodePoint { pos: 4 }"},
      {E::EndIndexLessThanStartIndex{5, 2}, "The end index cannot be less than the start index",
       "EndIndexLessThanStartIndex { start: 5, end: 2 }"},
      {E::InvalidRootContainerName{}, "Invalid root container name! Don't include '/' or '\\0'",
       "InvalidRootContainerName"},
      {E::ImportUpdatesThatDependsOnOutdatedVersion{},
       "Import Failed: The dependencies of the importing updates are not included in the shallow history of the "
       "doc.",
       "ImportUpdatesThatDependsOnOutdatedVersion"},
      {E::SwitchToVersionBeforeShallowRoot{},
       "You cannot switch a document to a version before the shallow history's start version.",
       "SwitchToVersionBeforeShallowRoot"},
      {E::ContainerDeleted{ContainerID::new_root("tasks", ContainerType::Map)},
       "The container cid:root-tasks:Map is deleted. You cannot apply the op on a deleted container.",
       "ContainerDeleted { container: Root(\"tasks\" Map) }"},
      {E::InvalidPeerID{}, "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value",
       "InvalidPeerID"},
      {E::ContainersNotFound{{ContainerID::new_root("tasks", ContainerType::Map),
                              ContainerID::new_normal(ID(42, 5), ContainerType::List)}},
       "The containers [Root(\"tasks\" Map), Normal(List 5@42)] are not found in the doc",
       "ContainersNotFound { containers: [Root(\"tasks\" Map), Normal(List 5@42)] }"},
      {E::ImportUnsupportedEncodingMode{}, "Import failed: Deprecated encoding mode", "ImportUnsupportedEncodingMode"},
  };
  // One flag per alternative, with the count taken from the variant type itself. Adding an
  // alternative to QuibError::Variant lengthens this vector, and the final loop fails until a row
  // sets the new flag. Two rows for one alternative, as with OutOfBound, set the same flag twice.
  std::vector<bool> seen(std::variant_size_v<QuibError::Variant>, false);
  for (const auto& g : table) {
    // The name is streamed into the failure output because the sentence alone may not identify the
    // row: FrontiersNotFound and UndoInvalidIdSpan give the same one for ID(1, 5).
    EXPECT_EQ(g.error.message(), g.message) << g.error.name();
    // The formatter is a second way to the sentence and must agree with message() to the
    // character.
    EXPECT_EQ(fmt::format("{}", g.error), g.message);
    EXPECT_EQ(fmt::format("{:?}", g.error), g.debug);
    seen[g.error.index()] = true;
  }
  // EXPECT instead of ASSERT lets one run list all uncovered variants. The number printed is the
  // zero-based index of the alternative in the variant.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "no golden row for variant " << i;
}

// Covers what the table does not: the nested cause, the multi-line `{:#?}` form and equality.
TEST(QuibErrorTest, CauseAndAlternateForm) {
  QuibError tree = E::TreeError{MovableTreeError::TreeNodeNotExist{TreeID(7, 2)}};
  // ASSERT ends the test here if there is no cause, since the next check dereferences the
  // optional.
  ASSERT_TRUE(tree.cause().has_value());
  // The cause is the inner tree error, so its sentence lacks the "Movable Tree Error: " prefix
  // that the outer message() puts in front.
  EXPECT_EQ(tree.cause()->message(), "TreeID TreeID { peer: 7, counter: 2 } doesn't exist");
  // A DecodeError carries plain text and no inner error, so it reports no cause.
  EXPECT_FALSE(QuibError(E::DecodeError{"x"}).cause().has_value());
  // The alternate form puts each field on its own line, indented by four spaces, with a comma
  // after the last field too.
  EXPECT_EQ(fmt::format("{:#?}", QuibError(E::ConcurrentOpsWithSamePeerID{7, 4, 2})),
            "ConcurrentOpsWithSamePeerID {\n    peer: 7,\n    last_counter: 4,\n    current: 2,\n}");
  // The same sentence, told apart only by the diagnostic form.
  QuibError a = E::FrontiersNotFound{ID(1, 5)}, b = E::UndoInvalidIdSpan{ID(1, 5)};
  // Code that must tell these two apart has to compare the errors or their diagnostic text;
  // message() is not enough.
  EXPECT_EQ(a.message(), b.message());
  EXPECT_NE(debug_string(a), debug_string(b));
  // Equality takes the variant into account as well as the payload: both hold ID(1, 5), yet they
  // differ.
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a == QuibError(E::FrontiersNotFound{ID(1, 5)}));
}

// Checks the tree errors on their own, without the prefix they get inside a QuibError.
TEST(MovableTreeErrorTest, GoldenMessages) {
  using T = MovableTreeError;
  // IndexOutOfBound takes the length first and the index second, the reverse of QuibError's
  // OutOfBound, so {3, 5} means index 5 among 3 children. A TreeID prints its diagnostic form even
  // inside a sentence, which gives "TreeID TreeID {" where the sentence itself starts with that
  // word.
  const std::pair<MovableTreeError, const char*> table[] = {
      {T::CyclicMoveError{}, "`Cycle move` occurs when moving tree nodes."},
      {T::InvalidParent{}, "The provided parent id is invalid"},
      {T::TreeNodeParentNotFound{TreeID(7, 2)}, "The parent of tree node is not found TreeID { peer: 7, counter: 2 }"},
      {T::TreeNodeNotExist{TreeID(7, 2)}, "TreeID TreeID { peer: 7, counter: 2 } doesn't exist"},
      {T::IndexOutOfBound{3, 5}, "The index(5) should be <= the length of children (3)"},
      {T::FractionalIndexNotEnabled{},
       "Fractional index is not enabled, you should enable it first by `QuibTree::set_enable_fractional_index`"},
      {T::TreeNodeDeletedOrNotExist{TreeID(7, 2)}, "TreeID TreeID { peer: 7, counter: 2 } is deleted or does not exist"},
  };
  for (const auto& [e, msg] : table) EXPECT_EQ(e.message(), msg);
  // The field names confirm the argument order: 3 is len and 5 is index.
  EXPECT_EQ(fmt::format("{:?}", MovableTreeError(T::IndexOutOfBound{3, 5})), "IndexOutOfBound { len: 3, index: 5 }");
}

// The FrontiersNotFound of ExportError holds ready-made text, not an ID like its namesake in
// QuibError, so its message ends in the string it was given.
TEST(ExportErrorTest, GoldenMessagesAndForms) {
  using X = ExportError;
  struct Case {
    ExportError error;
    const char* message;
    const char* debug;
  };
  // In the Engine row the two forms part ways: the sentence gives no sign of the wrapper, but
  // `{:?}` keeps it around the inner error.
  const Case table[] = {
      {X::FrontiersNotFound{"Frontiers([1@2])"}, "The frontiers are not found in this doc: Frontiers([1@2])",
       "FrontiersNotFound(\"Frontiers([1@2])\")"},
      {X::ShallowSnapshotIncompatibleWithOldFormat{},
       "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or avoid shallow "
       "snapshots for storage.",
       "ShallowSnapshotIncompatibleWithOldFormat"},
      {X::UnknownContainer{},
       "Cannot export shallow snapshot with unknown container type. Please upgrade the Quib version.",
       "UnknownContainer"},
      // A failed load inside an export reads as the load's own error.
      {X::Engine{QuibError::DecodeError{"bad block"}}, "Decode error: (bad block)",
       "Engine(DecodeError(\"bad block\"))"},
  };
  for (const Case& c : table) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
  }
}

// Checks the texts first and then to_quib_error(), which folds the variants in the table into just
// two QuibError kinds, DecodeError and Unknown.
TEST(ColumnarErrorTest, MessagesAndConversion) {
  using C = ColumnarError;
  struct Case {
    ColumnarError error;
    const char* message;
    const char* debug;
    bool decode;  // becomes DecodeError, else Unknown
  };
  // The decode flag is spelled out per row because the variant's name does not settle it:
  // OverflowError becomes a DecodeError, while SerializeError and InvalidStrategy become Unknown.
  const Case cases[] = {
      {C::SerializeError{WireError::kUnexpectedEnd}, "Wire error: Hit the end of buffer, expected more data",
       "SerializeError(UnexpectedEnd)", false},
      {C::ColumnarEncodeError{"e"}, "`e` during columnar encoding", "ColumnarEncodeError(\"e\")", false},
      {C::ColumnarDecodeError{"d"}, "`d` during columnar decoding", "ColumnarDecodeError(\"d\")", true},
      {C::RleEncodeError{"r"}, "`r` during rle encoding", "RleEncodeError(\"r\")", true},
      {C::RleDecodeError{"Invalid count"}, "`Invalid count` during rle decoding", "RleDecodeError(\"Invalid count\")",
       true},
      {C::InvalidStrategy{7}, "invalid strategy code `7`", "InvalidStrategy(7)", false},
      {C::OverflowError{}, "overflow error", "OverflowError", true},
      {C::Unknown{}, "unknown data store error", "Unknown", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
    QuibError q = c.error.to_quib_error();
    if (c.decode) {
      // The converted text is the prefix plus the full original sentence, so
      // ColumnarDecodeError{"d"} ends up as "Failed to decode Columnar: `d` during columnar
      // decoding".
      EXPECT_EQ(q, QuibError(E::DecodeError{std::string("Failed to decode Columnar: ") + c.message}));
    } else {
      // Here the sentence is taken over without a prefix: InvalidStrategy{7} becomes
      // Unknown("invalid strategy code `7`").
      EXPECT_EQ(q, QuibError(E::Unknown{c.message}));
    }
  }
  // IOError stays out of the table because the text of a std::error_code depends on the platform's
  // library. The expected string is therefore built from the same code instead of being written
  // out.
  ColumnarError io = C::IOError{std::make_error_code(std::errc::no_such_file_or_directory)};
  EXPECT_EQ(io.message(), "io error: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  // This error is a type of its own, not a ColumnarError variant, and both of its forms are just
  // its name.
  EXPECT_EQ(CannotEmitEventDueToRecursiveCall{}.message(), "CannotEmitEventDueToRecursiveCall");
  EXPECT_EQ(debug_string(CannotEmitEventDueToRecursiveCall{}), "CannotEmitEventDueToRecursiveCall");
}

}  // namespace
}  // namespace quib
