// Crafted files and peer blobs. Each input below is damaged in one way that
// its checksum does not show (every blob is resealed): loading or importing
// it is an error, never a stop, and the document it meets is left as it was.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/blob/blob_header.h"
#include "engine/blob/fast_snapshot.h"
#include "engine/common/leb128.h"
#include "engine/container/richtext/richtext_state.h"
#include "engine/encoding/index_register.h"
#include "engine/kv_store/mem_store.h"
#include "engine/oplog/change_store/block_encode.h"
#include "engine/oplog/change_store/block_meta_encode.h"
#include "engine/doc/quib.h"
#include "engine/state/container_wrapper.h"
#include "engine/state/peer_table.h"
#include "tests/engine/blob/hostile_inputs.h"

namespace quib {
namespace {

using hostile::Bytes;

std::string deep(const QuibDoc& doc) {
  auto v = doc.get_deep_value();
  EXPECT_TRUE(v.has_value()) << v.error().message();
  return v ? fmt::format("{:?}", *v) : "";
}

Bytes snapshot_of(QuibDoc& doc) {
  auto blob = doc.export_blob(ExportMode::snapshot());
  EXPECT_TRUE(blob.has_value()) << blob.error().message();
  return blob.value_or(Bytes{});
}

// What a document shows of itself, byte for byte.
struct Picture {
  Bytes snapshot;
  VersionVector vv;
  Frontiers oplog_frontiers;
  Frontiers state_frontiers;
  std::string value;
  friend bool operator==(const Picture&, const Picture&) = default;
  friend void PrintTo(const Picture& p, std::ostream* os) {
    *os << fmt::format("{} snapshot bytes, vv {:?}, op log at {:?}, state at {:?}, {}", p.snapshot.size(), p.vv,
                       p.oplog_frontiers, p.state_frontiers, p.value);
  }
};

Picture picture(QuibDoc& doc) {
  return Picture{snapshot_of(doc), doc.oplog_vv(), doc.oplog_frontiers(), doc.state_frontiers(), deep(doc)};
}

TEST(HostileInputs, EachIsAnErrorAndLeavesTheDocumentAsItWas) {
  const hostile::Project project = hostile::make_project();
  for (const hostile::Case& c : hostile::cases(project)) {
    SCOPED_TRACE(c.name);
    // As a project's base snapshot, or its first delta. A state entry is
    // decoded on first use, but a damaged header already fails the load.
    if (c.is_snapshot) {
      auto loaded = QuibDoc::from_snapshot(c.blob);
      EXPECT_FALSE(loaded.has_value());
    } else {
      QuibDoc fresh = QuibDoc::new_doc();
      const Picture empty = picture(fresh);
      auto imported = fresh.import(c.blob);
      // Without the project under it, a change waits for its dependencies.
      if (imported) {
        EXPECT_TRUE(imported->pending.has_value());
      }
      EXPECT_EQ(picture(fresh), empty);
    }

    // Imported into the project.
    auto doc = QuibDoc::from_snapshot(project.base);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    const Picture before = picture(*doc);
    auto imported = doc->import(c.blob);
    // A snapshot into a project brings its changes as updates would, which
    // may be sound ones.
    if (!c.is_snapshot) {
      EXPECT_FALSE(imported.has_value());
    }
    if (!imported) {
      EXPECT_EQ(picture(*doc), before);
    }
    ASSERT_TRUE(doc->get_map("scratch").insert("after", std::int64_t{1}).has_value());
    doc->commit();
    auto again = QuibDoc::from_snapshot(snapshot_of(*doc));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(*again->get_deep_value() == *doc->get_deep_value()) << deep(*again) << "\n" << deep(*doc);
  }
}

TEST(HostileInputs, AFailedImportIsNotHiddenByTheNextOne) {
  // A change that cannot be read, then a sound edit: the document ends as
  // if only the sound edit had come, one blob at a time or as a batch.
  const hostile::Project project = hostile::make_project();
  const hostile::Case* refused = nullptr;
  const std::vector<hostile::Case> all = hostile::cases(project);
  for (const hostile::Case& c : all)
    if (c.name == "delete_starts_beyond_ops") refused = &c;
  ASSERT_NE(refused, nullptr);
  Bytes sound;
  {
    auto peer = QuibDoc::from_snapshot(project.base);
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE(peer->set_peer_id(7).has_value());
    ASSERT_TRUE(peer->get_map("scratch").insert("later", true).has_value());
    peer->commit();
    sound = *peer->export_blob(ExportMode::updates(QuibDoc::from_snapshot(project.base)->oplog_vv()));
  }
  auto expected = QuibDoc::from_snapshot(project.base);
  ASSERT_TRUE(expected->import(sound).has_value());
  const Picture want = picture(*expected);

  auto one_by_one = QuibDoc::from_snapshot(project.base);
  auto first = one_by_one->import(refused->blob);
  ASSERT_FALSE(first.has_value());
  ASSERT_TRUE(one_by_one->import(sound).has_value());
  EXPECT_EQ(picture(*one_by_one), want);

  auto batch = QuibDoc::from_snapshot(project.base);
  std::vector<std::span<const std::uint8_t>> blobs{refused->blob, sound};
  auto results = batch->import_batch(blobs);
  ASSERT_TRUE(results.has_value()) << results.error().message();
  EXPECT_FALSE((*results)[0].has_value());
  EXPECT_TRUE((*results)[1].has_value());
  EXPECT_EQ(picture(*batch), want);
}

TEST(HostileInputs, AStoredStateThatDoesNotDecodeFailsTheImportBeforeAnyWrite) {
  // A root map and a child map under another root, edited by one change. A
  // snapshot's container entries are read on first use, so a damaged child
  // body loads; the import that reaches it must fail without having written
  // the root map's edit, which comes first (parents before children).
  QuibDoc peer = QuibDoc::new_doc();
  ASSERT_TRUE(peer.set_peer_id(1).has_value());
  ASSERT_TRUE(peer.get_map("a").insert("x", std::int64_t{1}).has_value());
  auto child = peer.get_map("m").insert_container("c", Handler(MapHandler::new_detached()));
  ASSERT_TRUE(child.has_value()) << child.error().message();
  MapHandler c = *child->get_if<MapHandler>();
  ASSERT_TRUE(c.insert("k", std::int64_t{1}).has_value());
  peer.commit();
  const Bytes base = snapshot_of(peer);
  const VersionVector base_vv = peer.oplog_vv();
  ASSERT_TRUE(peer.get_map("a").insert("y", std::int64_t{2}).has_value());
  ASSERT_TRUE(c.insert("k2", std::int64_t{2}).has_value());
  peer.commit();
  const Bytes edit = *peer.export_blob(ExportMode::updates(base_vv));

  const Bytes damaged = hostile::with_state(base, [](MemKvStore& kv) {
    Bytes key = hostile::first_child_entry_key(kv);
    auto v = kv.get(key);
    Bytes entry(v->view().begin(), v->view().end());
    auto header = ContainerWrapper::read_stored(entry);
    ASSERT_TRUE(header.has_value());
    entry.resize(header->value_offset);
    entry.push_back(0xFF);  // a value section that ends inside its first varint
    kv.set(key, SharedBytes(std::move(entry)));
  });
  for (bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "recording" : "not recording");
    auto doc = QuibDoc::from_snapshot(damaged);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    std::optional<Subscription> events;
    if (recording) events.emplace(doc->subscribe_root([](const DiffEventView&) {}));
    // The damaged entry keeps the document from writing a snapshot: what
    // it shows is the root map and its version.
    const QuibValue before = doc->get_map("a").to_value();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto imported = doc->import(edit);
      ASSERT_FALSE(imported.has_value());
      EXPECT_TRUE(imported.error().is<QuibError::DecodeError>()) << imported.error().message();
      EXPECT_EQ(doc->oplog_vv(), base_vv);
      EXPECT_EQ(doc->state_frontiers(), doc->oplog_frontiers());
      EXPECT_EQ(doc->get_map("a").to_value(), before);
    }
  }
}

// Loaded with its image checked on read, a snapshot whose container entry
// is damaged loads; every read of the entry's block, and every write or
// export that reaches the entry, fails with the error the whole check gives
// at load, and the entry is never taken for an absent container.
TEST(HostileInputs, ADamagedEntryOfAnImageCheckedOnReadFailsItsReads) {
  const hostile::Project project = hostile::make_project();
  struct Case {
    const char* name;
    std::function<void(MemKvStore&, ByteView key)> damage;
  };
  auto set_entry = [](MemKvStore& kv, ByteView key, Bytes entry) { kv.set(key, SharedBytes(std::move(entry))); };
  const Case cases[] = {
      {"header ends early", [&](MemKvStore& kv, ByteView key) { set_entry(kv, key, Bytes{0x00}); }},
      {"parent flag 2", [&](MemKvStore& kv, ByteView key) { set_entry(kv, key, Bytes{0x00, 0x01, 0x02}); }},
      {"kind 0x90", [](MemKvStore& kv, ByteView) { hostile::edit_entry_kind(kv, 0x90); }},
      {"kind of another", [](MemKvStore& kv, ByteView) { hostile::edit_entry_kind(kv, ContainerType::List.to_u8()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ContainerID> damaged;
    const Bytes blob = hostile::with_state(project.merged, [&](MemKvStore& kv) {
      const Bytes key = hostile::first_child_entry_key(kv);
      if (auto id = ContainerID::from_bytes(key)) damaged = *id;
      c.damage(kv, key);
    });
    ASSERT_TRUE(damaged.has_value());
    auto whole = QuibDoc::from_snapshot(SharedBytes(Bytes(blob)));
    ASSERT_FALSE(whole.has_value());
    const std::string expected = whole.error().message();

    auto doc = QuibDoc::from_snapshot(SharedBytes(Bytes(blob)), {.check = ImageCheck::OnRead});
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    EXPECT_TRUE(doc->has_container(*damaged));
    auto ignore = [](std::string_view, const ValueView&) {};
    // Its root shares the damaged entry's block.
    auto root = doc->visit_map(ContainerID::new_root("scratch", ContainerType::Map), ignore);
    ASSERT_FALSE(root.has_value());
    EXPECT_EQ(root.error().message(), expected);
    auto read = doc->visit_map(*damaged, ignore);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), expected);
    const ContainerID ids[] = {*damaged};
    MapVisits batch = doc->visit_maps(ids, [](std::size_t, std::string_view, const ValueView&) {});
    ASSERT_TRUE(batch.failed(0));
    EXPECT_EQ(batch[0].error().message(), expected);
    auto value = doc->get_deep_value();
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message(), expected);

    // A change that sets a key in the damaged map cannot replace it by a
    // map of that key alone.
    Bytes write = hostile::peer5_updates(project, [&](const SharedArena& a) {
      return std::vector<Op>{Op(OpContent(MapSet{InternalString("x"), QuibValue::from_i64(1)}), 0,
                                a.register_container(*damaged))};
    });
    EXPECT_FALSE(doc->import(write).has_value());
    auto exported = doc->export_blob(ExportMode::snapshot());
    ASSERT_FALSE(exported.has_value());
    EXPECT_EQ(exported.error().message(), expected);
  }
}

TEST(HostileInputs, SoundButUnusualChangesImportWhole) {
  const hostile::Project project = hostile::make_project();
  for (const hostile::Case& c : hostile::sound_cases(project)) {
    SCOPED_TRACE(c.name);
    auto doc = QuibDoc::from_snapshot(project.base);
    ASSERT_TRUE(doc.has_value());
    auto imported = doc->import(c.blob);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    EXPECT_GT(doc->oplog_vv().end_of(5), 0);
    EXPECT_EQ(doc->state_frontiers(), doc->oplog_frontiers());
    EXPECT_NE(deep(*doc).find("\"x\""), std::string::npos) << deep(*doc);
    // What a tidy does: a snapshot of it all, loaded again. (A root of an
    // unknown kind has no state to store, so only the op log keeps it.)
    auto again = QuibDoc::from_snapshot(snapshot_of(*doc));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->oplog_vv(), doc->oplog_vv());
    EXPECT_NE(deep(*again).find("\"x\""), std::string::npos) << deep(*again);
    ASSERT_TRUE(again->export_blob(ExportMode::updates({})).has_value());
  }
}

// Bodies of a root list, movable list, tree and text, each with columns that
// claim 2^24 - 1 rows in a few bytes (a DeltaRle run of zeros); the
// project holds a handful of ops. Entry header: kind, depth 1, no parent.
struct ForgedBody {
  const char* name;
  ContainerType kind;
  Bytes entry;
};

std::vector<ForgedBody> forged_bodies() {
  const std::size_t rows = (std::size_t{1} << 24) - 1;
  auto zeros = [](std::size_t n) {
    DeltaRleEncoder e;
    for (std::size_t i = 0; i < n; ++i) e.push(std::uint64_t{0});
    return e.finish();
  };
  const Bytes big = zeros(rows);
  const Bytes none = zeros(0);
  auto header = [](ContainerType kind) {
    Bytes out{kind.to_u8(), 1, 0};
    std::vector<PeerID> peers{1};
    if (kind != ContainerType::Tree) write_varint_u64(out, 0);  // no values
    write_peer_table(out, peers);
    return out;
  };
  std::vector<ForgedBody> out;
  {
    Bytes e = header(ContainerType::List);
    write_varint_u64(e, 1);
    write_varint_u64(e, 3);
    for (int i = 0; i < 3; ++i) write_bytes(e, big);
    out.push_back({"list", ContainerType::List, std::move(e)});
  }
  {
    Bytes e = header(ContainerType::MovableList);
    write_varint_u64(e, 4);
    write_varint_u64(e, 3);
    DeltaRleEncoder hidden;
    hidden.push(std::uint64_t{rows});
    write_bytes(e, hidden.finish());
    write_bytes(e, BoolRleEncoder::encode_all(std::vector<bool>{true}));
    write_bytes(e, BoolRleEncoder::encode_all(std::vector<bool>{true}));
    write_varint_u64(e, 3);
    for (int i = 0; i < 3; ++i) write_bytes(e, big);
    for (int table = 0; table < 2; ++table) {
      write_varint_u64(e, 2);
      write_bytes(e, none);
      write_bytes(e, none);
    }
    out.push_back({"movable_list", ContainerType::MovableList, std::move(e)});
  }
  {
    Bytes e = header(ContainerType::Tree);
    write_varint_u64(e, 4);
    write_varint_u64(e, 2);
    for (int i = 0; i < 2; ++i) write_bytes(e, big);
    write_varint_u64(e, 5);
    for (int i = 0; i < 4; ++i) write_bytes(e, big);
    serialize_plain_column(e, std::span<const std::uint64_t>());
    write_bytes(e, Bytes{});
    write_bytes(e, Bytes{});
    out.push_back({"tree", ContainerType::Tree, std::move(e)});
  }
  {
    // An empty text whose span columns claim the rows.
    Bytes e = header(ContainerType::Text);
    write_varint_u64(e, 3);
    write_varint_u64(e, 4);
    for (int i = 0; i < 4; ++i) write_bytes(e, big);
    write_varint_u64(e, 0);  // no keys
    write_varint_u64(e, 0);  // no styles
    out.push_back({"text", ContainerType::Text, std::move(e)});
  }
  return out;
}

#if !defined(__SANITIZE_ADDRESS__)
// The address space the process holds now, in bytes.
rlim_t address_space_in_use() {
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}
#endif

// Runs `read` with 128 MB of address space above what the process holds
// (less than one of the claimed columns), and exits 0 when it gives an
// error, 3 when it succeeds.
template <class Read>
[[noreturn]] void fails_under_cap(const Read& read) {
#if !defined(__SANITIZE_ADDRESS__)
  const rlim_t limit = address_space_in_use() + (rlim_t{128} << 20);
  rlimit cap{limit, limit};
  setrlimit(RLIMIT_AS, &cap);
#endif
  std::_Exit(read() ? 3 : 0);
}

// Runs `work` with 128 MB of address space above what the process holds and
// exits 0 once it returns, whatever it gave: running out of memory on the
// way ends the child with a signal instead.
template <class Work>
[[noreturn]] void returns_under_cap(const Work& work) {
#if !defined(__SANITIZE_ADDRESS__)
  const rlim_t limit = address_space_in_use() + (rlim_t{128} << 20);
  rlimit cap{limit, limit};
  setrlimit(RLIMIT_AS, &cap);
#endif
  work();
  std::_Exit(0);
}

TEST(HostileInputs, EachIsReadWithinABoundedAddressSpace) {
  // Every crafted input is a few KB: loading it, importing it into the
  // project and reading the result stay far below the cap.
  const hostile::Project project = hostile::make_project();
  for (const hostile::Case& c : hostile::cases(project)) {
    SCOPED_TRACE(c.name);
    auto load_and_import = [&] {
      if (c.is_snapshot) {
        if (auto loaded = QuibDoc::from_snapshot(c.blob)) (void)loaded->get_deep_value();
      }
      auto doc = QuibDoc::from_snapshot(project.base);
      if (!doc) std::_Exit(4);
      (void)doc->import(c.blob);
      (void)doc->get_deep_value();
      (void)doc->export_blob(ExportMode::snapshot());
    };
    EXPECT_EXIT(returns_under_cap(load_and_import), ::testing::ExitedWithCode(0), "");
  }
}

TEST(HostileInputs, StoredBodiesHoldNoMoreRowsThanTheDocumentHasOps) {
  const hostile::Project project = hostile::make_project();
  for (const ForgedBody& body : forged_bodies()) {
    SCOPED_TRACE(body.name);
    // The entry as the store keeps it after loading a document of a few
    // ops: decoding its state fails on the claimed rows before it takes
    // memory for them.
    auto decode = [&] {
      auto wrapper = ContainerWrapper::new_from_bytes(SharedBytes(Bytes(body.entry)));
      if (!wrapper) return false;
      wrapper->set_max_rows(8);
      return wrapper->decode_state(ContainerIdx::pack(body.kind, 0)).has_value();
    };
    EXPECT_EXIT(fails_under_cap(decode), ::testing::ExitedWithCode(0), "");
  }
  // Without an op count, a text body is bounded by its own size: the forged
  // one (an empty text, then its state) fails the same way.
  const ForgedBody text = forged_bodies()[3];
  ASSERT_EQ(text.kind, ContainerType::Text);
  auto decode_text = [&] {
    return RichtextState::decode_snapshot(ContainerIdx(), QuibValue::from_string(""),
                                          std::span<const std::uint8_t>(text.entry).subspan(4), nullptr)
        .has_value();
  };
  EXPECT_EXIT(fails_under_cap(decode_text), ::testing::ExitedWithCode(0), "");
  // Loading a snapshot sets that bound from its op log: a tree's value
  // needs its whole state, so the first read of the forged tree fails.
  const ForgedBody tree = forged_bodies()[2];
  ASSERT_EQ(tree.kind, ContainerType::Tree);
  const Bytes blob = hostile::with_state(project.merged, [&](MemKvStore& kv) {
    kv.set(ContainerID::new_root("forged", ContainerType::Tree).to_bytes(), SharedBytes(Bytes(tree.entry)));
  });
  auto read = [&] {
    auto doc = QuibDoc::from_snapshot(blob);
    return doc && doc->get_deep_value().has_value();
  };
  EXPECT_EXIT(fails_under_cap(read), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quib
