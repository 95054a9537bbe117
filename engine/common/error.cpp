/*
 * Turns the engine's error values into text, in two forms. The error classes wrap a variant:
 * message() visits it to build a sentence for people, and debug_fmt visits it to write the
 * alternative's name and fields through the builders of debug.h. Errors nest, so a tree error
 * inside a QuibError, or an engine error inside an ExportError, contributes its own text to the
 * outer one, and to_quib_error() folds a ColumnarError into a QuibError. Apart from a constant
 * table of names the functions share no state, and they only read the error they are given.
 */
#include "engine/common/error.h"

#include <iterator>

namespace quib {

namespace {

// Joins several lambdas into one callable by inheriting their call operators; overload resolution
// then picks the lambda that fits the alternative std::visit passes in. Without the using line, a
// call would be ambiguous between the base classes.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Takes the lambda types from the braced list, so that Overloaded{a, b} needs no template
// arguments.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Renders the ids in their diagnostic form on one line, in the given order and with duplicates
// kept, for use inside a message. A root map named "tasks" and a list created by op 5@42 give
// [Root("tasks" Map), Normal(List 5@42)]; an empty vector gives [].
std::string container_list_debug(const std::vector<ContainerID>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += debug_string(ids[i]);
  }
  s += "]";
  return s;
}

}  // namespace

// ---- MovableTreeError ---------------------------------------------------------

std::string MovableTreeError::message() const {
  using E = MovableTreeError;
  // std::visit needs the same return type from every lambda, which is why each one states
  // std::string even where it returns a literal. There is no catch-all, so an alternative added to
  // the variant without a lambda here stops the build instead of going out without a message.
  return std::visit(
      Overloaded{
          [](const E::CyclicMoveError&) -> std::string { return "`Cycle move` occurs when moving tree nodes."; },
          [](const E::InvalidParent&) -> std::string { return "The provided parent id is invalid"; },
          [](const E::TreeNodeParentNotFound& e) -> std::string {
            return "The parent of tree node is not found " + debug_string(e.id);
          },
          [](const E::TreeNodeNotExist& e) -> std::string {
            return "TreeID " + debug_string(e.id) + " doesn't exist";
          },
          [](const E::IndexOutOfBound& e) -> std::string {
            // The index is printed before the length, and an index equal to the length is within
            // the stated limit, since it names the place after the last child. Index 5 with 3
            // children gives "The index(5) should be <= the length of children (3)".
            return fmt::format("The index({}) should be <= the length of children ({})", e.index, e.len);
          },
          [](const E::FractionalIndexNotEnabled&) -> std::string {
            return "Fractional index is not enabled, you should enable it first by "
                   "`QuibTree::set_enable_fractional_index`";
          },
          [](const E::TreeNodeDeletedOrNotExist& e) -> std::string {
            return "TreeID " + debug_string(e.id) + " is deleted or does not exist";
          },
      },
      v_);
}

void debug_fmt(DebugOut& out, const MovableTreeError& err) {
  using E = MovableTreeError;
  // The names are spelled out in each case here, unlike those of QuibError, which come from a
  // table. Renaming an alternative therefore means changing its string by hand, as nothing ties
  // the two together.
  std::visit(Overloaded{
                 [&](const E::CyclicMoveError&) { out.write("CyclicMoveError"); },
                 [&](const E::InvalidParent&) { out.write("InvalidParent"); },
                 [&](const E::TreeNodeParentNotFound& e) {
                   DebugTuple(out, "TreeNodeParentNotFound").field(e.id).finish();
                 },
                 [&](const E::TreeNodeNotExist& e) { DebugTuple(out, "TreeNodeNotExist").field(e.id).finish(); },
                 [&](const E::IndexOutOfBound& e) {
                   // The field order differs from the sentence in message(): the length comes
                   // first, as in IndexOutOfBound { len: 3, index: 5 }.
                   DebugStruct(out, "IndexOutOfBound").field("len", e.len).field("index", e.index).finish();
                 },
                 [&](const E::FractionalIndexNotEnabled&) { out.write("FractionalIndexNotEnabled"); },
                 [&](const E::TreeNodeDeletedOrNotExist& e) {
                   DebugTuple(out, "TreeNodeDeletedOrNotExist").field(e.id).finish();
                 },
             },
             err.variant());
}

// ---- QuibError ------------------------------------------------------------------

namespace {

// Looked up by the variant's index, so the entries must stand in the order in which
// QuibError::Variant lists its alternatives: index 0 yields "UnmatchedContext", index 2
// "DecodeError". An alternative inserted in the middle of the variant needs its name at the same
// place here, or the names after it shift by one.
constexpr std::string_view kQuibErrorNames[] = {
    "UnmatchedContext",
    "DecodeVersionVectorError",
    "DecodeError",
    "DecodeDataCorruptionError",
    "DecodeChecksumMismatchError",
    "IncompatibleFutureEncodingError",
    "JsError",
    "LockError",
    "DuplicatedTransactionError",
    "NotFoundError",
    "TransactionError",
    "OutOfBound",
    "UsedOpID",
    "ConcurrentOpsWithSamePeerID",
    "TreeError",
    "ArgErr",
    "AutoCommitNotStarted",
    "StyleConfigMissing",
    "Unknown",
    "FrontiersNotFound",
    "ImportWhenInTxn",
    "MisuseDetachedContainer",
    "NotImplemented",
    "ReattachAttachedContainer",
    "EditWhenDetached",
    "UndoInvalidIdSpan",
    "UndoWithDifferentPeerId",
    "UndoGroupAlreadyStarted",
    "InvalidJsonSchema",
    "UTF8InUnicodeCodePoint",
    "UTF16InUnicodeCodePoint",
    "EndIndexLessThanStartIndex",
    "InvalidRootContainerName",
    "ImportUpdatesThatDependsOnOutdatedVersion",
    "SwitchToVersionBeforeShallowRoot",
    "ContainerDeleted",
    "InvalidPeerID",
    "ContainersNotFound",
    "ImportUnsupportedEncodingMode",
};
// Catches a missing or surplus name at compile time. It compares the counts only, so two swapped
// entries still build, and the order has to be checked by eye.
static_assert(std::size(kQuibErrorNames) == std::variant_size_v<QuibError::Variant>);

}  // namespace

// The view points at a string literal in the table, so it stays valid after the error itself is
// gone.
std::string_view QuibError::name() const { return kQuibErrorNames[v_.index()]; }

std::string QuibError::message() const {
  using E = QuibError;
  // Like the tree error's message, this visitor has no catch-all, so a new alternative must get
  // its sentence here before the code compiles. Values set in with "{}" take the display form
  // where their type has one, while debug_fmt below uses the diagnostic form, so the same id can
  // look different in the two texts. A nested tree error adds its own message after a prefix: an
  // invalid parent reads "Movable Tree Error: The provided parent id is invalid".
  return std::visit(
      Overloaded{
          [](const E::UnmatchedContext& e) -> std::string {
            // The arguments follow the sentence, found first and expected second, which is the
            // reverse of the order in debug_fmt. With expected 1 and found 2 the text names
            // client_id(2) for the context and client_id(1) for the container.
            return fmt::format("Context's client_id({}) does not match Container's client_id({})", e.found,
                               e.expected);
          },
          [](const E::DecodeVersionVectorError&) -> std::string {
            return "Decode error: Version vector error. Please provide correct version.";
          },
          [](const E::DecodeError& e) -> std::string { return "Decode error: (" + e.text + ")"; },
          [](const E::DecodeDataCorruptionError&) -> std::string {
            return "Decode error: The data is either corrupted or originates from an older version that is "
                   "incompatible due to a breaking change.";
          },
          [](const E::DecodeChecksumMismatchError&) -> std::string {
            return "Decode error: Checksum mismatch. The data is corrupted.";
          },
          [](const E::IncompatibleFutureEncodingError& e) -> std::string {
            return fmt::format(
                "Decode error: Encoding version \"{}\" is incompatible. Quib's encoding is backward compatible "
                "but not forward compatible. Please upgrade the version of Quib to support this version of the "
                "exported data.",
                e.mode);
          },
          [](const E::JsError& e) -> std::string { return "Js error (" + e.text + ")"; },
          [](const E::LockError&) -> std::string { return "Cannot get lock or the lock is poisoned"; },
          [](const E::DuplicatedTransactionError&) -> std::string {
            return "Each AppState can only have one transaction at a time";
          },
          [](const E::NotFoundError& e) -> std::string { return "Cannot find (" + e.text + ")"; },
          [](const E::TransactionError& e) -> std::string { return "Transaction error (" + e.text + ")"; },
          [](const E::OutOfBound& e) -> std::string {
            // The caller's info follows the fixed sentence after a space, so it should read as a
            // sentence of its own: position 5 in a length of 3 gives "The given pos is 5, but the
            // length is 3." and then the info.
            return fmt::format("Index out of bound. The given pos is {}, but the length is {}. {}", e.pos, e.len,
                               e.info);
          },
          [](const E::UsedOpID& e) -> std::string {
            return fmt::format(
                "Every op id should be unique. ID {} has been used. You should use a new PeerID to edit the "
                "content. ",
                e.id);
          },
          [](const E::ConcurrentOpsWithSamePeerID& e) -> std::string {
            // The label CurrentCounter shows the field that debug_fmt prints as current; a search
            // through logs has to allow for both spellings.
            return fmt::format(
                "Concurrent ops with the same peer id is not allowed. PeerID: {}, LastCounter: {}, "
                "CurrentCounter: {}",
                e.peer, e.last_counter, e.current);
          },
          [](const E::TreeError& e) -> std::string { return "Movable Tree Error: " + e.error.message(); },
          [](const E::ArgErr& e) -> std::string { return "Invalid argument (" + e.text + ")"; },
          [](const E::AutoCommitNotStarted&) -> std::string {
            return "Auto commit has not started. The doc is readonly when detached and detached editing is not "
                   "enabled.";
          },
          [](const E::StyleConfigMissing& e) -> std::string {
            // The key goes in through its own debug_string() rather than as raw text, inside the
            // parentheses and quotes that the sentence adds.
            return "Style configuration missing for \"(" + e.key.debug_string() +
                   ")\". Please provide the style configuration using `configTextStyle` on your Quib doc.";
          },
          [](const E::Unknown& e) -> std::string { return "Unknown Error (" + e.text + ")"; },
          [](const E::FrontiersNotFound& e) -> std::string {
            return fmt::format("The given ID ({}) is not contained by the doc", e.id);
          },
          [](const E::ImportWhenInTxn&) -> std::string { return "Cannot import when the doc is in a transaction"; },
          [](const E::MisuseDetachedContainer& e) -> std::string {
            return "The given method (" + e.method +
                   ") is not allowed when the container is detached. You should insert the container to the doc "
                   "first.";
          },
          [](const E::NotImplemented& e) -> std::string { return "Not implemented: " + e.text; },
          [](const E::ReattachAttachedContainer&) -> std::string {
            return "Reattach a container that is already attached";
          },
          [](const E::EditWhenDetached&) -> std::string {
            return "Edit is not allowed when the doc is in the detached mode.";
          },
          [](const E::UndoInvalidIdSpan& e) -> std::string {
            // This is word for word the sentence of FrontiersNotFound, so code that must tell the
            // two apart has to look at the alternative or at name(), not at the message.
            return fmt::format("The given ID ({}) is not contained by the doc", e.id);
          },
          [](const E::UndoWithDifferentPeerId& e) -> std::string {
            return fmt::format("PeerID cannot be changed. Expected: {}, Actual: {}", e.expected, e.actual);
          },
          [](const E::UndoGroupAlreadyStarted&) -> std::string {
            return "There is already an active undo group, call `group_end` first";
          },
          [](const E::InvalidJsonSchema&) -> std::string {
            return "There is no active undo group, call `group_start` first";
          },
          [](const E::UTF8InUnicodeCodePoint&) -> std::string {
            return "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode";
          },
          [](const E::UTF16InUnicodeCodePoint&) -> std::string {
            return "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode";
          },
          [](const E::EndIndexLessThanStartIndex&) -> std::string {
            return "The end index cannot be less than the start index";
          },
          [](const E::InvalidRootContainerName&) -> std::string {
            return "Invalid root container name! Don't include '/' or '\\0'";
          },
          [](const E::ImportUpdatesThatDependsOnOutdatedVersion&) -> std::string {
            return "Import Failed: The dependencies of the importing updates are not included in the shallow "
                   "history of the doc.";
          },
          [](const E::SwitchToVersionBeforeShallowRoot&) -> std::string {
            return "You cannot switch a document to a version before the shallow history's start version.";
          },
          [](const E::ContainerDeleted& e) -> std::string {
            return fmt::format(
                "The container {} is deleted. You cannot apply the op on a deleted container.", e.container);
          },
          [](const E::InvalidPeerID&) -> std::string {
            return "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value";
          },
          [](const E::ContainersNotFound& e) -> std::string {
            // The list is built by the helper above with default options, so it stays on one line
            // however the message is used later.
            return "The containers " + container_list_debug(e.containers) + " are not found in the doc";
          },
          [](const E::ImportUnsupportedEncodingMode&) -> std::string {
            return "Import failed: Deprecated encoding mode";
          },
      },
      v_);
}

// Gives the wrapped tree error, or nullopt for every other alternative. The result is a copy, so
// it does not depend on the lifetime of this error.
std::optional<MovableTreeError> QuibError::cause() const {
  if (const auto* t = get_if<TreeError>()) return t->error;
  return std::nullopt;
}

// Variant equality asks for the same alternative and then equal contents, so two errors of one
// kind with different texts or ids are not equal. To test for the kind alone, compare name() or
// use get_if.
bool operator==(const QuibError& a, const QuibError& b) { return a.v_ == b.v_; }

void debug_fmt(DebugOut& out, const QuibError& err) {
  using E = QuibError;
  // Fetched once for all the lambdas, which capture it by reference. The dump therefore starts
  // with the same name that name() returns.
  std::string_view name = err.name();
  // Alternatives with fields have a lambda each; the generic one at the end takes the rest and
  // writes the bare name, so LockError prints as LockError. A lambda that names the type wins over
  // the generic one whatever their order. The price is that an alternative added with fields but
  // without its own lambda still compiles and prints without them.
  std::visit(Overloaded{
                 [&](const E::UnmatchedContext& e) {
                   // The builder writes the name as soon as it is constructed and the fields as
                   // they are chained, so the call order is the output order: UnmatchedContext {
                   // expected: 1, found: 2 }.
                   DebugStruct(out, name).field("expected", e.expected).field("found", e.found).finish();
                 },
                 [&](const E::DecodeError& e) { DebugTuple(out, name).field(e.text).finish(); },
                 [&](const E::IncompatibleFutureEncodingError& e) { DebugTuple(out, name).field(e.mode).finish(); },
                 [&](const E::JsError& e) { DebugTuple(out, name).field(e.text).finish(); },
                 [&](const E::NotFoundError& e) { DebugTuple(out, name).field(e.text).finish(); },
                 [&](const E::TransactionError& e) { DebugTuple(out, name).field(e.text).finish(); },
                 [&](const E::OutOfBound& e) {
                   // Strings passed to field() come out quoted and escaped, so info is shown in
                   // quotes here, though message() puts it in as it is.
                   DebugStruct(out, name).field("pos", e.pos).field("len", e.len).field("info", e.info).finish();
                 },
                 [&](const E::UsedOpID& e) { DebugStruct(out, name).field("id", e.id).finish(); },
                 [&](const E::ConcurrentOpsWithSamePeerID& e) {
                   DebugStruct(out, name)
                       .field("peer", e.peer)
                       .field("last_counter", e.last_counter)
                       .field("current", e.current)
                       .finish();
                 },
                 [&](const E::TreeError& e) { DebugTuple(out, name).field(e.error).finish(); },
                 [&](const E::ArgErr& e) { DebugTuple(out, name).field(e.text).finish(); },
                 [&](const E::StyleConfigMissing& e) { DebugTuple(out, name).field(e.key).finish(); },
                 [&](const E::Unknown& e) { DebugTuple(out, name).field(e.text).finish(); },
                 [&](const E::FrontiersNotFound& e) { DebugTuple(out, name).field(e.id).finish(); },
                 [&](const E::MisuseDetachedContainer& e) {
                   DebugStruct(out, name).field("method", e.method).finish();
                 },
                 [&](const E::NotImplemented& e) { DebugTuple(out, name).field(e.text).finish(); },
                 [&](const E::UndoInvalidIdSpan& e) { DebugTuple(out, name).field(e.id).finish(); },
                 [&](const E::UndoWithDifferentPeerId& e) {
                   DebugStruct(out, name).field("expected", e.expected).field("actual", e.actual).finish();
                 },
                 [&](const E::UTF8InUnicodeCodePoint& e) { DebugStruct(out, name).field("pos", e.pos).finish(); },
                 [&](const E::UTF16InUnicodeCodePoint& e) { DebugStruct(out, name).field("pos", e.pos).finish(); },
                 [&](const E::EndIndexLessThanStartIndex& e) {
                   DebugStruct(out, name).field("start", e.start).field("end", e.end).finish();
                 },
                 [&](const E::ContainerDeleted& e) {
                   DebugStruct(out, name).field("container", e.container).finish();
                 },
                 [&](const E::ContainersNotFound& e) {
                   // The vector goes through the general list form and so follows the caller's
                   // options: in the indented form each id gets its own line, which the helper
                   // used by message() does not do.
                   DebugStruct(out, name).field("containers", e.containers).finish();
                 },
                 [&](const auto&) { out.write(name); },  // the variants without fields
             },
             err.variant());
}

// ---- ExportError ----------------------------------------------------------------

std::string ExportError::message() const {
  // The Engine case hands back the wrapped error's message without a prefix, so the text alone
  // does not show that it came through an export. The dump from debug_fmt does, as it puts the
  // inner error inside Engine(...).
  return std::visit(Overloaded{
                        [](const FrontiersNotFound& e) -> std::string {
                          return "The frontiers are not found in this doc: " + e.text;
                        },
                        [](const ShallowSnapshotIncompatibleWithOldFormat&) -> std::string {
                          return "Shallow snapshot incompatible with old snapshot format. Use new snapshot format "
                                 "or avoid shallow snapshots for storage.";
                        },
                        [](const UnknownContainer&) -> std::string {
                          return "Cannot export shallow snapshot with unknown container type. Please upgrade the "
                                 "Quib version.";
                        },
                        [](const Engine& e) -> std::string { return e.error.message(); },
                    },
                    v_);
}

void debug_fmt(DebugOut& out, const ExportError& err) {
  // No generic lambda is used here, so a new alternative has to be given its form before this
  // compiles.
  std::visit(Overloaded{
                 [&](const ExportError::FrontiersNotFound& e) {
                   DebugTuple(out, "FrontiersNotFound").field(e.text).finish();
                 },
                 [&](const ExportError::ShallowSnapshotIncompatibleWithOldFormat&) {
                   out.write("ShallowSnapshotIncompatibleWithOldFormat");
                 },
                 [&](const ExportError::UnknownContainer&) { out.write("UnknownContainer"); },
                 [&](const ExportError::Engine& e) { DebugTuple(out, "Engine").field(e.error).finish(); },
             },
             err.variant());
}

// ---- ColumnarError --------------------------------------------------------------

std::string ColumnarError::message() const {
  // The texts carried by the encode and decode cases are set between backquotes, followed by the
  // stage that failed: the text "bad run" in a RleDecodeError gives "`bad run` during rle
  // decoding". to_quib_error() embeds this result, so a change of wording here also shows up in
  // the QuibError made from it.
  return std::visit(Overloaded{
                        [](const SerializeError& e) -> std::string {
                          return "Wire error: " + std::string(wire_error_message(e.kind));
                        },
                        [](const ColumnarEncodeError& e) -> std::string {
                          return "`" + e.text + "` during columnar encoding";
                        },
                        [](const ColumnarDecodeError& e) -> std::string {
                          return "`" + e.text + "` during columnar decoding";
                        },
                        [](const RleEncodeError& e) -> std::string { return "`" + e.text + "` during rle encoding"; },
                        [](const RleDecodeError& e) -> std::string { return "`" + e.text + "` during rle decoding"; },
                        [](const InvalidStrategy& e) -> std::string {
                          return fmt::format("invalid strategy code `{}`", e.code);
                        },
                        [](const IOError& e) -> std::string { return "io error: " + e.error.message(); },
                        [](const OverflowError&) -> std::string { return "overflow error"; },
                        [](const Unknown&) -> std::string { return "unknown data store error"; },
                    },
                    v_);
}

// Flattens a columnar error into a QuibError; only the text survives, so the original alternative,
// or an I/O error's code, can't be read back as a value afterwards.
QuibError ColumnarError::to_quib_error() const {
  // These four become a DecodeError. A RleDecodeError with the text "bad run" ends up with the
  // message "Decode error: (Failed to decode Columnar: `bad run` during rle decoding)", as
  // QuibError::message() adds its own prefix and parentheses.
  if (is<ColumnarDecodeError>() || is<RleEncodeError>() || is<RleDecodeError>() || is<OverflowError>()) {
    return QuibError::DecodeError{"Failed to decode Columnar: " + message()};
  }
  // The remaining alternatives land here, and so would one added later unless it is put into the
  // test above.
  return QuibError::Unknown{message()};
}

void debug_fmt(DebugOut& out, const ColumnarError& err) {
  using C = ColumnarError;
  std::visit(Overloaded{
                 [&](const C::SerializeError& e) {
                   // DebugRaw writes the name of the wire error bare; as plain text it would come
                   // out in quotes, like a string field.
                   DebugTuple(out, "SerializeError").field(DebugRaw{wire_error_name(e.kind)}).finish();
                 },
                 [&](const C::ColumnarEncodeError& e) { DebugTuple(out, "ColumnarEncodeError").field(e.text).finish(); },
                 [&](const C::ColumnarDecodeError& e) { DebugTuple(out, "ColumnarDecodeError").field(e.text).finish(); },
                 [&](const C::RleEncodeError& e) { DebugTuple(out, "RleEncodeError").field(e.text).finish(); },
                 [&](const C::RleDecodeError& e) { DebugTuple(out, "RleDecodeError").field(e.text).finish(); },
                 [&](const C::InvalidStrategy& e) { DebugTuple(out, "InvalidStrategy").field(e.code).finish(); },
                 [&](const C::IOError& e) {
                   DebugOut& o = out;
                   // Constructing the builder already writes "IOError" to the output, while the
                   // payload is still to be put together in a string of its own.
                   DebugTuple t(o, "IOError");
                   std::string inner;
                   {
                     // Renders the error code as if it were a struct, with the caller's options
                     // passed on so that the code follows the hex setting too. The one-line form
                     // looks like Error { category: "generic", code: 2, message: "..." }.
                     DebugOut io(inner, o.options());
                     DebugStruct(io, "Error")
                         .field("category", std::string(e.error.category().name()))
                         .field("code", e.error.value())
                         .field("message", e.error.message())
                         .finish();
                   }
                   // The inner text is finished output, so it is passed as DebugRaw; as a
                   // std::string field it would be quoted and its own quotes escaped a second
                   // time.
                   t.field(DebugRaw{inner}).finish();
                 },
                 [&](const C::OverflowError&) { out.write("OverflowError"); },
                 [&](const C::Unknown&) { out.write("Unknown"); },
             },
             err.variant());
}

// The type's name is its whole text, so the argument serves only to select this overload.
void debug_fmt(DebugOut& out, const CannotEmitEventDueToRecursiveCall&) {
  out.write("CannotEmitEventDueToRecursiveCall");
}

}  // namespace quib
