// What every document must hold to, whatever it imported: a fresh document
// replaying its whole history shows the same value, its snapshot loads to
// that value, and its text reads the same through to_string and get_delta.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/blob/blob_header.h"
#include "engine/doc/doc_inner.h"

namespace quib::replay_check {

inline std::string json_of(const QuibDoc& d) {
  auto v = d.get_deep_value();
  return v ? quib_value_to_json(*v).dump() : "deep value failed: " + v.error().message();
}

// Recomputes a corrupted blob's checksum, as a hostile peer would.
inline void reseal(std::vector<std::uint8_t>& blob) {
  if (blob.size() >= kBlobHeaderSize) seal_blob(blob);
}

inline std::string delta_text(const TextHandler& t) {
  std::string s;
  for (const TextDeltaStep& step : t.get_delta())
    if (const auto* ins = std::get_if<TextDeltaStep::Insert>(&step.v)) s += ins->insert;
  return s;
}

// Whether `d`'s history starts at a shallow root: its updates then need
// the root's state, which only its snapshot carries.
inline bool is_shallow(const QuibDoc& d) {
  auto oplog = doc_inner(d)->oplog.lock();
  return !(*oplog)->dag().shallow_root_frontiers().empty();
}

// Checks `d` against a fresh replay of its history and a load of its
// snapshot; returns false (after reporting) at the first difference.
inline bool expect_replays(QuibDoc& d) {
  const std::string value = json_of(d);
  auto history = d.export_blob(ExportMode::Updates{VersionVector()});
  EXPECT_TRUE(history) << history.error().message();
  if (!history) return false;
  QuibDoc fresh = QuibDoc::new_doc();
  auto imported = fresh.import(*history);
  EXPECT_TRUE(imported) << "its history is refused: " << imported.error().message();
  if (!imported) return false;
  if (!is_shallow(d)) EXPECT_EQ(json_of(fresh), value) << "its history replays to another value";
  auto snap = d.export_blob(ExportMode::snapshot());
  EXPECT_TRUE(snap) << snap.error().message();
  if (!snap) return false;
  auto loaded = QuibDoc::from_snapshot(*snap);
  EXPECT_TRUE(loaded) << "its snapshot is refused: " << loaded.error().message();
  if (!loaded) return false;
  EXPECT_EQ(json_of(*loaded), value) << "its snapshot loads to another value";
  // Asking for a root registers it: only a text the document shows.
  const nlohmann::json shown = nlohmann::json::parse(value, nullptr, false);
  if (!shown.is_object() || !shown.contains("t") || !shown["t"].is_string()) return !testing::Test::HasFailure();
  for (const QuibDoc* x : {static_cast<const QuibDoc*>(&d), static_cast<const QuibDoc*>(&fresh),
                           static_cast<const QuibDoc*>(&*loaded)}) {
    TextHandler t = x->get_text("t");
    EXPECT_EQ(t.to_string(), delta_text(t)) << "to_string and get_delta of a text disagree";
  }
  return !testing::Test::HasFailure();
}

}  // namespace quib::replay_check
