// Replaying an editing trace through a document's text handler, as an
// editor would send it: one transaction and commit per trace transaction,
// or the whole trace as one transaction.
//
// KIV_TRACE names the trace file (default: seph-blog1 of the shared
// traces); KIV_TRACE_MODE=one asks for the single transaction.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench/trace.h"
#include "engine/doc/doc_inner.h"

namespace kiv_bench {

struct TextPatch {
  std::uint32_t pos;
  std::uint32_t del;
  std::string text;  // UTF-8
};

inline std::string trace_path_from_env() {
  const char* path = std::getenv("KIV_TRACE");
  return path ? path : trace_path("seph-blog1.json.gz");
}

inline bool one_transaction_from_env() {
  const char* mode = std::getenv("KIV_TRACE_MODE");
  return mode && std::strcmp(mode, "one") == 0;
}

inline std::vector<TextPatch> text_patches(const Trace& trace) {
  std::vector<TextPatch> patches;
  patches.reserve(trace.patches.size());
  for (const TracePatch& p : trace.patches) patches.push_back(TextPatch{p.pos, p.del, u32_to_utf8(p.text)});
  return patches;
}

// An auto-committing document of peer 1 whose text "text" holds the
// trace's start content; nothing when that cannot be written.
inline std::optional<quib::QuibDoc> trace_doc(const Trace& trace) {
  quib::QuibDoc doc = quib::QuibDoc::new_doc();
  doc.start_auto_commit();
  if (!doc.set_peer_id(1)) return std::nullopt;
  if (!trace.start_content.empty()) {
    if (!doc.get_text("text").insert(0, u32_to_utf8(trace.start_content))) return std::nullopt;
    doc.commit();
  }
  return doc;
}

// One patch within `txn`; an edit the handler refuses is reported on stderr.
inline bool apply_text_patch(const quib::TextHandler& text, quib::Transaction& txn, const TextPatch& p) {
  if (p.del > 0) {
    if (auto r = text.delete_with_txn(txn, p.pos, p.del, quib::PosType::Event); !r) {
      std::fprintf(stderr, "delete at %u failed: %s\n", p.pos, r.error().message().c_str());
      return false;
    }
  }
  if (!p.text.empty()) {
    if (auto r = text.insert_with_txn(txn, p.pos, p.text, nullptr, quib::PosType::Event); !r) {
      std::fprintf(stderr, "insert at %u failed: %s\n", p.pos, r.error().message().c_str());
      return false;
    }
  }
  return true;
}

// Applies `patches`, the patches of `trace`, to `text` of `doc` and commits.
// Returns false at the first edit refused.
inline bool replay_text(quib::QuibDoc& doc, const quib::TextHandler& text, const Trace& trace,
                        const std::vector<TextPatch>& patches, bool one_txn) {
  if (one_txn) {
    bool ok = quib::with_txn(doc, [&](quib::Transaction* txn) {
      for (const TextPatch& p : patches) {
        if (!apply_text_patch(text, *txn, p)) return false;
      }
      return true;
    });
    doc.commit();
    return ok;
  }
  std::size_t next = 0;
  for (std::uint32_t size : trace.txn_sizes) {
    bool ok = quib::with_txn(doc, [&](quib::Transaction* txn) {
      for (std::uint32_t i = 0; i < size; ++i) {
        if (!apply_text_patch(text, *txn, patches[next + i])) return false;
      }
      return true;
    });
    next += size;
    doc.commit();
    if (!ok) return false;
  }
  return true;
}

}  // namespace kiv_bench
