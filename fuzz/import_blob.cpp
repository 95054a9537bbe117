// Feeds arbitrary bytes to the import of an export blob. The first byte
// picks the mode: with bit 0 set, the rest has its checksum recomputed (when
// it has a header) so that the inputs reach the body decoders.
//
// Every input is imported into a fresh op log and state (as a snapshot when
// its mode says so, and as updates), and into a fresh document. Whatever
// imports must export again, and its updates must bring another op log to
// the same version.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/blob/blob_header.h"
#include "engine/blob/fast_snapshot.h"
#include "engine/blob/fast_updates.h"
#include "engine/doc/doc_inner.h"

namespace {

using namespace quib;

struct Core {
  Core() : peer(std::make_shared<std::atomic<PeerID>>(7)), core(make_doc_core(arena, config, peer)) {}
  SharedArena arena;
  Configure config;
  std::shared_ptr<std::atomic<PeerID>> peer;
  DocCore core;
};

void check(bool ok) {
  if (!ok) std::abort();
}

// What imported must travel on unchanged.
void check_reexport(OpLog& oplog) {
  auto blob = encode_updates(oplog, VersionVector());
  check(blob.has_value());
  auto h = parse_header(*blob, true);
  check(h.has_value());
  Core other;
  auto r = import_blob_changes(*other.core.oplog, *h);
  check(r.has_value());
  check(other.core.oplog->vv() == oplog.vv());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::uint8_t> blob(data + 1, data + size);
  if ((data[0] & 1) && blob.size() >= kBlobHeaderSize) seal_blob(blob);

  auto parsed = parse_header(blob, true);
  if (!parsed) return 0;

  if (parsed->mode == EncodeMode::FastSnapshot || parsed->mode == EncodeMode::OutdatedSnapshot) {
    Core c;
    auto loaded = decode_fast_snapshot(*c.core.oplog, *c.core.state, *c.core.history, parsed->mode, parsed->body,
                                       InternalString());
    if (loaded) {
      (void)c.core.state->get_deep_value();
      check_reexport(*c.core.oplog);
    }
  }

  {
    Core c;
    auto r = import_blob_changes(*c.core.oplog, *parsed);
    if (r) check_reexport(*c.core.oplog);
  }

  QuibDoc doc = QuibDoc::new_doc();
  if (doc.import(blob)) {
    (void)doc.get_deep_value();
    check(doc.export_blob(ExportMode::snapshot()).has_value());
  }
  (void)QuibDoc::from_snapshot(blob);
  return 0;
}
