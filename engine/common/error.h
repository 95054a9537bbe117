// The engine's error values.
//
// Every failure a caller can meet (bad input bytes, misuse of the document,
// ids the document does not hold, broken tree moves) is a QuibError returned
// as the error side of a std::expected. Three smaller enums sit beside it:
// MovableTreeError (carried inside QuibError::TreeError), ExportError (the
// export path's own failures, returned by QuibDoc::export_blob) and
// ColumnarError (the column codecs').
//
// Each variant is a nested struct built directly with its fields, e.g.
//   return std::unexpected(QuibError::DecodeError{"bad header"});
//   if (auto* e = err.get_if<QuibError::OutOfBound>()) ...
// Two text forms: message() is the sentence users read (part of the program's
// visible output, reproduced exactly, trailing blanks included), and the
// diagnostic form (debug_string / "{:?}") names the variant and its fields.
// "{}" formats the message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "engine/common/container_id.h"
#include "engine/common/debug.h"
#include "engine/common/id.h"
#include "engine/common/internal_string.h"
#include "engine/common/leb128.h"

namespace quib {

// The failure of a tree operation.
class MovableTreeError {
 public:
  struct CyclicMoveError { friend bool operator==(const CyclicMoveError&, const CyclicMoveError&) = default; };
  struct InvalidParent { friend bool operator==(const InvalidParent&, const InvalidParent&) = default; };
  struct TreeNodeParentNotFound { TreeID id;
    friend bool operator==(const TreeNodeParentNotFound&, const TreeNodeParentNotFound&) = default; };
  struct TreeNodeNotExist { TreeID id;
    friend bool operator==(const TreeNodeNotExist&, const TreeNodeNotExist&) = default; };
  struct IndexOutOfBound { std::uint64_t len;
    std::uint64_t index;
    friend bool operator==(const IndexOutOfBound&, const IndexOutOfBound&) = default; };
  struct FractionalIndexNotEnabled { friend bool operator==(const FractionalIndexNotEnabled&, const FractionalIndexNotEnabled&) = default; };
  struct TreeNodeDeletedOrNotExist { TreeID id;
    friend bool operator==(const TreeNodeDeletedOrNotExist&, const TreeNodeDeletedOrNotExist&) = default; };

  using Variant = std::variant<CyclicMoveError, InvalidParent, TreeNodeParentNotFound, TreeNodeNotExist,
                               IndexOutOfBound, FractionalIndexNotEnabled, TreeNodeDeletedOrNotExist>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  MovableTreeError(V v) : v_(std::move(v)) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }

  std::string message() const;
  friend bool operator==(const MovableTreeError&, const MovableTreeError&) = default;

 private:
  Variant v_;
};
using TreeErrorKind = MovableTreeError;

class QuibError {
 public:
  // Variants in declaration order; "text" payloads are owned strings,
  // sizes and positions unsigned 64-bit.
  struct UnmatchedContext { PeerID expected; PeerID found; friend bool operator==(const UnmatchedContext&, const UnmatchedContext&) = default; };
  struct DecodeVersionVectorError { friend bool operator==(const DecodeVersionVectorError&, const DecodeVersionVectorError&) = default; };
  struct DecodeError { std::string text; friend bool operator==(const DecodeError&, const DecodeError&) = default; };
  struct DecodeDataCorruptionError { friend bool operator==(const DecodeDataCorruptionError&, const DecodeDataCorruptionError&) = default; };
  struct DecodeChecksumMismatchError { friend bool operator==(const DecodeChecksumMismatchError&, const DecodeChecksumMismatchError&) = default; };
  struct IncompatibleFutureEncodingError { std::uint64_t mode; friend bool operator==(const IncompatibleFutureEncodingError&, const IncompatibleFutureEncodingError&) = default; };
  struct JsError { std::string text; friend bool operator==(const JsError&, const JsError&) = default; };
  struct LockError { friend bool operator==(const LockError&, const LockError&) = default; };
  struct DuplicatedTransactionError { friend bool operator==(const DuplicatedTransactionError&, const DuplicatedTransactionError&) = default; };
  struct NotFoundError { std::string text; friend bool operator==(const NotFoundError&, const NotFoundError&) = default; };
  struct TransactionError { std::string text; friend bool operator==(const TransactionError&, const TransactionError&) = default; };
  struct OutOfBound { std::uint64_t pos; std::uint64_t len; std::string info; friend bool operator==(const OutOfBound&, const OutOfBound&) = default; };
  struct UsedOpID { ID id; friend bool operator==(const UsedOpID&, const UsedOpID&) = default; };
  struct ConcurrentOpsWithSamePeerID { PeerID peer; Counter last_counter; Counter current; friend bool operator==(const ConcurrentOpsWithSamePeerID&, const ConcurrentOpsWithSamePeerID&) = default; };
  struct TreeError { MovableTreeError error; friend bool operator==(const TreeError&, const TreeError&) = default; };
  struct ArgErr { std::string text; friend bool operator==(const ArgErr&, const ArgErr&) = default; };
  struct AutoCommitNotStarted { friend bool operator==(const AutoCommitNotStarted&, const AutoCommitNotStarted&) = default; };
  struct StyleConfigMissing { InternalString key; friend bool operator==(const StyleConfigMissing&, const StyleConfigMissing&) = default; };
  struct Unknown { std::string text; friend bool operator==(const Unknown&, const Unknown&) = default; };
  struct FrontiersNotFound { ID id; friend bool operator==(const FrontiersNotFound&, const FrontiersNotFound&) = default; };
  struct ImportWhenInTxn { friend bool operator==(const ImportWhenInTxn&, const ImportWhenInTxn&) = default; };
  struct MisuseDetachedContainer { std::string method; friend bool operator==(const MisuseDetachedContainer&, const MisuseDetachedContainer&) = default; };
  struct NotImplemented { std::string text; friend bool operator==(const NotImplemented&, const NotImplemented&) = default; };
  struct ReattachAttachedContainer { friend bool operator==(const ReattachAttachedContainer&, const ReattachAttachedContainer&) = default; };
  struct EditWhenDetached { friend bool operator==(const EditWhenDetached&, const EditWhenDetached&) = default; };
  struct UndoInvalidIdSpan { ID id; friend bool operator==(const UndoInvalidIdSpan&, const UndoInvalidIdSpan&) = default; };
  struct UndoWithDifferentPeerId { PeerID expected; PeerID actual; friend bool operator==(const UndoWithDifferentPeerId&, const UndoWithDifferentPeerId&) = default; };
  struct UndoGroupAlreadyStarted { friend bool operator==(const UndoGroupAlreadyStarted&, const UndoGroupAlreadyStarted&) = default; };
  struct InvalidJsonSchema { friend bool operator==(const InvalidJsonSchema&, const InvalidJsonSchema&) = default; };
  struct UTF8InUnicodeCodePoint { std::uint64_t pos; friend bool operator==(const UTF8InUnicodeCodePoint&, const UTF8InUnicodeCodePoint&) = default; };
  struct UTF16InUnicodeCodePoint { std::uint64_t pos; friend bool operator==(const UTF16InUnicodeCodePoint&, const UTF16InUnicodeCodePoint&) = default; };
  struct EndIndexLessThanStartIndex { std::uint64_t start; std::uint64_t end; friend bool operator==(const EndIndexLessThanStartIndex&, const EndIndexLessThanStartIndex&) = default; };
  struct InvalidRootContainerName { friend bool operator==(const InvalidRootContainerName&, const InvalidRootContainerName&) = default; };
  struct ImportUpdatesThatDependsOnOutdatedVersion { friend bool operator==(const ImportUpdatesThatDependsOnOutdatedVersion&, const ImportUpdatesThatDependsOnOutdatedVersion&) = default; };
  struct SwitchToVersionBeforeShallowRoot { friend bool operator==(const SwitchToVersionBeforeShallowRoot&, const SwitchToVersionBeforeShallowRoot&) = default; };
  struct ContainerDeleted { ContainerID container; friend bool operator==(const ContainerDeleted&, const ContainerDeleted&) = default; };
  struct InvalidPeerID { friend bool operator==(const InvalidPeerID&, const InvalidPeerID&) = default; };
  struct ContainersNotFound { std::vector<ContainerID> containers; friend bool operator==(const ContainersNotFound&, const ContainersNotFound&) = default; };
  struct ImportUnsupportedEncodingMode { friend bool operator==(const ImportUnsupportedEncodingMode&, const ImportUnsupportedEncodingMode&) = default; };

  using Variant = std::variant<
      UnmatchedContext, DecodeVersionVectorError, DecodeError, DecodeDataCorruptionError,
      DecodeChecksumMismatchError, IncompatibleFutureEncodingError, JsError, LockError, DuplicatedTransactionError,
      NotFoundError, TransactionError, OutOfBound, UsedOpID, ConcurrentOpsWithSamePeerID, TreeError, ArgErr,
      AutoCommitNotStarted, StyleConfigMissing, Unknown, FrontiersNotFound, ImportWhenInTxn,
      MisuseDetachedContainer, NotImplemented, ReattachAttachedContainer, EditWhenDetached, UndoInvalidIdSpan,
      UndoWithDifferentPeerId, UndoGroupAlreadyStarted, InvalidJsonSchema, UTF8InUnicodeCodePoint,
      UTF16InUnicodeCodePoint, EndIndexLessThanStartIndex, InvalidRootContainerName,
      ImportUpdatesThatDependsOnOutdatedVersion, SwitchToVersionBeforeShallowRoot, ContainerDeleted,
      InvalidPeerID, ContainersNotFound, ImportUnsupportedEncodingMode>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  QuibError(V v) : v_(std::move(v)) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }
  // Position of the variant in declaration order.
  std::size_t index() const { return v_.index(); }
  // The variant's name, e.g. "DecodeError".
  std::string_view name() const;

  // The sentence users read.
  std::string message() const;
  // The error beneath this one: the wrapped tree error of TreeError, none
  // for every other variant.
  std::optional<MovableTreeError> cause() const;

  // Field-wise; container ids and interned strings by value.
  friend bool operator==(const QuibError& a, const QuibError& b);

 private:
  Variant v_;
};

// The failure of an export (also named QuibEncodeError). The first three
// variants are the export's own refusals. `Engine` carries the error of
// history or state that failed to load while the export read it: the op log
// and the state decode their stored blocks lazily, and those bytes came from
// a file or a peer. Its message is the carried error's, so a caller that
// prints the message shows what the failed load said.
class ExportError {
 public:
  // The version asked for is not in the op log, or lies before its shallow
  // root; the text is the diagnostic form of that version.
  struct FrontiersNotFound { std::string text; friend bool operator==(const FrontiersNotFound&, const FrontiersNotFound&) = default; };
  struct ShallowSnapshotIncompatibleWithOldFormat { friend bool operator==(const ShallowSnapshotIncompatibleWithOldFormat&, const ShallowSnapshotIncompatibleWithOldFormat&) = default; };
  // A container of a kind this engine does not know is alive in a state to
  // be encoded.
  struct UnknownContainer { friend bool operator==(const UnknownContainer&, const UnknownContainer&) = default; };
  struct Engine { QuibError error; friend bool operator==(const Engine&, const Engine&) = default; };
  using Variant = std::variant<FrontiersNotFound, ShallowSnapshotIncompatibleWithOldFormat, UnknownContainer, Engine>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  ExportError(V v) : v_(std::move(v)) {}
  // Wraps an engine error as `Engine`, so that a failed load inside an
  // export passes up as the export's error.
  ExportError(QuibError error) : v_(Engine{std::move(error)}) {}
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }
  std::string message() const;
  friend bool operator==(const ExportError&, const ExportError&) = default;

 private:
  Variant v_;
};
using QuibEncodeError = ExportError;

// The failure of a column codec.
class ColumnarError {
 public:
  struct SerializeError { WireError kind; friend bool operator==(const SerializeError&, const SerializeError&) = default; };
  struct ColumnarEncodeError { std::string text; friend bool operator==(const ColumnarEncodeError&, const ColumnarEncodeError&) = default; };
  struct ColumnarDecodeError { std::string text; friend bool operator==(const ColumnarDecodeError&, const ColumnarDecodeError&) = default; };
  struct RleEncodeError { std::string text; friend bool operator==(const RleEncodeError&, const RleEncodeError&) = default; };
  struct RleDecodeError { std::string text; friend bool operator==(const RleDecodeError&, const RleDecodeError&) = default; };
  struct InvalidStrategy { std::uint8_t code; friend bool operator==(const InvalidStrategy&, const InvalidStrategy&) = default; };
  struct IOError { std::error_code error; friend bool operator==(const IOError&, const IOError&) = default; };
  struct OverflowError { friend bool operator==(const OverflowError&, const OverflowError&) = default; };
  struct Unknown { friend bool operator==(const Unknown&, const Unknown&) = default; };
  using Variant = std::variant<SerializeError, ColumnarEncodeError, ColumnarDecodeError, RleEncodeError,
                               RleDecodeError, InvalidStrategy, IOError, OverflowError, Unknown>;

  template <class V>
    requires std::is_constructible_v<Variant, V>
  ColumnarError(V v) : v_(std::move(v)) {}
  ColumnarError(WireError kind) : v_(SerializeError{kind}) {}
  template <class V>
  bool is() const { return std::holds_alternative<V>(v_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }
  const Variant& variant() const { return v_; }
  // e.g. "Wire error: Hit the end of buffer, expected more data",
  // "`Invalid count` during rle decoding".
  std::string message() const;
  // DecodeError("Failed to decode Columnar: " + message()) for the decode,
  // rle and overflow variants; Unknown(message()) for the others.
  QuibError to_quib_error() const;

 private:
  Variant v_;
};

// The refusal of an event emission started while another one runs.
struct CannotEmitEventDueToRecursiveCall {
  std::string message() const { return "CannotEmitEventDueToRecursiveCall"; }
};

template <class T = void>
using QuibResult = std::expected<T, QuibError>;

void debug_fmt(DebugOut& out, const QuibError& e);
void debug_fmt(DebugOut& out, const MovableTreeError& e);
void debug_fmt(DebugOut& out, const ExportError& e);
void debug_fmt(DebugOut& out, const ColumnarError& e);
void debug_fmt(DebugOut& out, const CannotEmitEventDueToRecursiveCall& e);
inline void display_fmt(std::string& s, const QuibError& e) { s += e.message(); }
inline void display_fmt(std::string& s, const MovableTreeError& e) { s += e.message(); }
inline void display_fmt(std::string& s, const ExportError& e) { s += e.message(); }
inline void display_fmt(std::string& s, const ColumnarError& e) { s += e.message(); }

}  // namespace quib

QUIB_FMT_DEBUG(quib::QuibError);
QUIB_FMT_DEBUG(quib::MovableTreeError);
QUIB_FMT_DEBUG(quib::ExportError);
QUIB_FMT_DEBUG(quib::ColumnarError);
