// Snapshot exports on one thread while other threads look containers up in
// the arena and read the document. A document loaded from a snapshot
// resolves the parent of a container it has not loaded yet from its stored
// state; the arena does that with its own lock held, so nothing may take
// the arena's lock while it holds the state's key-value store. Run under a
// ThreadSanitizer build, which reports any lock-order inversion even when
// the threads happen not to meet.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "engine/doc/handler.h"
#include "tests/engine/doc/doc_fixtures.h"

namespace quib {
namespace {

TEST(ExportReadThreads, ExportsAndArenaLookupsRunTogether) {
  constexpr int kChildren = 400;
  constexpr int kExports = 40;
  // Maps two levels deep under the root map, so that the depth of each
  // grandchild needs its parent's stored entry.
  QuibDoc source = auto_doc(1);
  std::vector<ContainerID> grandchildren;
  for (int i = 0; i < kChildren; ++i) {
    MapHandler child = child_of<MapHandler>(source, "c" + std::to_string(i));
    auto grandchild = child.insert_container("g", Handler(MapHandler::new_detached()));
    ASSERT_TRUE(grandchild) << grandchild.error().message();
    MapHandler g = *grandchild->get_if<MapHandler>();
    ASSERT_TRUE(g.insert("v", i64(i)));
    grandchildren.push_back(grandchild->id());
  }
  source.commit();
  // A later change in a block of its own: loading decodes the blocks of the
  // frontiers only, so no parent of a grandchild is known from the history.
  ASSERT_TRUE(source.get_text("pad").insert(0, std::string(8000, 'x')));
  source.commit();
  const std::vector<std::uint8_t> snapshot = source.export_blob(ExportMode::snapshot()).value();

  // Read as the app opens a project: checked on read, so that containers
  // are loaded, and their parents resolved, only when first needed.
  auto loaded = QuibDoc::from_snapshot(SharedBytes::copy_of(ByteView(snapshot)), {.check = ImageCheck::OnRead});
  ASSERT_TRUE(loaded) << loaded.error().message();
  QuibDoc doc = std::move(*loaded);
  doc.start_auto_commit();
  ASSERT_TRUE(doc.set_peer_id(2));
  const SharedArena arena = doc_inner(doc)->arena;

  std::atomic<bool> failed{false};
  // The exports wait for each reader's first lookup: the first export loads
  // every container and records every parent, after which no lookup asks
  // the stored state again.
  constexpr int kReaders = 3;
  std::atomic<int> looked_up{0};
  std::thread exporter([&] {
    while (looked_up.load() < kReaders) std::this_thread::yield();
    for (int i = 0; i < kExports; ++i) {
      // Each edit leaves a container to write at the next export.
      if (!doc.get_map("m").insert("n", i64(i))) failed = true;
      if (!doc.export_blob(ExportMode::snapshot())) failed = true;
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      // Each thread walks the grandchildren from another end: the first
      // lookup of each resolves its chain of parents.
      for (int k = 0; k < kChildren; ++k) {
        const ContainerID& id = grandchildren[static_cast<std::size_t>((k * (t + 1) + t * 131) % kChildren)];
        const ContainerIdx idx = arena.register_container(id);
        std::optional<std::uint16_t> depth = arena.get_depth(idx);
        if (!depth || *depth != 3) failed = true;
        if (k == 0) ++looked_up;
        if (k % 16 == 0 && !doc.has_container(id)) failed = true;
      }
    });
  }
  exporter.join();
  for (std::thread& r : readers) r.join();
  EXPECT_FALSE(failed);

  auto again = QuibDoc::from_snapshot(doc.export_blob(ExportMode::snapshot()).value());
  ASSERT_TRUE(again);
  EXPECT_EQ(deep(*again), deep(doc));
}

}  // namespace
}  // namespace quib
