// Small helpers shared by the document tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "engine/blob/blob_header.h"
#include "engine/doc/doc_inner.h"

namespace quib {

// A document in auto-commit mode with a fixed peer.
inline QuibDoc auto_doc(PeerID peer) {
  QuibDoc d = QuibDoc::new_doc();
  d.start_auto_commit();
  EXPECT_TRUE(d.set_peer_id(peer));
  return d;
}

inline QuibValue deep(const QuibDoc& d) {
  auto v = d.get_deep_value();
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : QuibValue();
}

inline QuibValue str(std::string s) { return QuibValue::from_string(std::move(s)); }
inline QuibValue i64(std::int64_t v) { return QuibValue::from_i64(v); }

inline QuibValue map_of(std::initializer_list<std::pair<const std::string, QuibValue>> entries) {
  return QuibValue::from_map(QuibValueMap(entries));
}

// The ops recorded so far in the open transaction.
inline std::size_t open_ops(QuibDoc& d) {
  return with_txn(d, [](Transaction* t) -> std::size_t { return t ? t->op_count() : 0; });
}

// A new child container of kind H under `key` of the root map "m".
template <class H>
H child_of(QuibDoc& d, std::string_view key) {
  auto h = d.get_map("m").insert_container(key, Handler(H::new_detached()));
  EXPECT_TRUE(h) << h.error().message();
  return *h->template get_if<H>();
}

}  // namespace quib
