// Builds the whole history of an editing trace in one document, as the
// peers of a session made it, then times what a peer that receives it does:
// a fresh document importing the history as one updates blob, and a fresh
// document loading its snapshot and reading the text.
//
// A concurrent trace (kind "concurrent": transactions with parents and an
// agent) is built with a checkout to each transaction's parents when the
// document stands elsewhere, and detached editing; an agent whose last
// change is not in the past of those parents continues under a fresh peer,
// since one peer's changes never run concurrently. A sequential trace is one
// agent whose every transaction follows the one before, with no checkout.
// The built text must equal the trace's end content, and so must the
// imported and the loaded ones (exit 1 otherwise).
//
// KIV_TRACE names the trace file (default: friendsforever of the shared
// traces). The last line printed is one JSON object with the figures;
// heap_mb is the heap in use after the import, with the built document gone.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/text_replay.h"
#include "bench/trace.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double heap_in_use_mb() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

struct Txn {
  std::vector<std::uint32_t> parents;
  std::uint32_t agent = 0;
  std::vector<kiv_bench::TextPatch> patches;
};

struct History {
  std::string start_content;
  std::string end_content;
  std::uint32_t agents = 1;
  std::vector<Txn> txns;
};

// Reads either form of trace; stops the benchmark with a message when a
// transaction names a parent that does not come before it.
History load_history(const std::string& path) {
  const nlohmann::json doc = kiv_bench::read_trace_json(path);
  History h;
  const bool concurrent = doc.value("kind", "") == "concurrent";
  if (doc.contains("startContent")) h.start_content = doc.at("startContent").get<std::string>();
  h.end_content = doc.at("endContent").get<std::string>();
  if (concurrent) h.agents = doc.at("numAgents").get<std::uint32_t>();
  for (const auto& t : doc.at("txns")) {
    Txn txn;
    if (concurrent) {
      txn.agent = t.at("agent").get<std::uint32_t>();
      for (const auto& p : t.at("parents")) txn.parents.push_back(p.get<std::uint32_t>());
    } else if (!h.txns.empty()) {
      txn.parents.push_back(static_cast<std::uint32_t>(h.txns.size() - 1));
    }
    for (const auto& p : t.at("patches")) {
      txn.patches.push_back(kiv_bench::TextPatch{p.at(0).get<std::uint32_t>(), p.at(1).get<std::uint32_t>(),
                                                 p.at(2).get<std::string>()});
    }
    for (std::uint32_t parent : txn.parents) {
      if (parent >= h.txns.size() || txn.agent >= h.agents) {
        std::fprintf(stderr, "transaction %zu names a parent or agent out of order\n", h.txns.size());
        std::exit(1);
      }
    }
    h.txns.push_back(std::move(txn));
  }
  return h;
}

struct Built {
  std::vector<std::uint8_t> updates;
  std::vector<std::uint8_t> snapshot;
  double build_ms = 0;
  std::size_t checkouts = 0;
};

quib::Frontiers frontiers_of(const std::vector<std::uint32_t>& parents, const std::vector<quib::Frontiers>& after) {
  quib::Frontiers f;
  for (std::uint32_t p : parents) after[p].for_each([&](quib::ID id) { f.push(id); });
  return f;
}

// Replays the history; nothing when an edit, a checkout or the final text
// goes wrong (said on stderr).
std::optional<Built> build(const History& h) {
  quib::QuibDoc doc = quib::QuibDoc::new_doc();
  doc.start_auto_commit();
  doc.set_detached_editing(true);
  quib::TextHandler text = doc.get_text("text");

  // Agent a writes as peers[a]; a fresh peer comes from next_peer.
  std::vector<quib::PeerID> peers(h.agents);
  for (std::uint32_t a = 0; a < h.agents; ++a) peers[a] = a + 1;
  quib::PeerID next_peer = h.agents + 1;
  // For each transaction, per agent, the last transaction of that agent in
  // its past (itself included); one agent's transactions are ordered, so
  // this tells whether an agent's last change is in the past of parents.
  std::vector<std::vector<std::int64_t>> last_seen;
  last_seen.reserve(h.txns.size());
  std::vector<std::int64_t> last_txn(h.agents, -1);
  std::vector<quib::Frontiers> after;  // the version after each transaction
  after.reserve(h.txns.size());

  Clock::time_point start = Clock::now();
  Built out;
  quib::Frontiers start_version;
  if (!h.start_content.empty()) {
    if (!doc.set_peer_id(next_peer++) || !text.insert(0, h.start_content)) return std::nullopt;
    doc.commit();
    start_version = doc.state_frontiers();
  }
  for (std::size_t i = 0; i < h.txns.size(); ++i) {
    const Txn& txn = h.txns[i];
    quib::Frontiers target = txn.parents.empty() ? start_version : frontiers_of(txn.parents, after);
    std::vector<std::int64_t> seen(h.agents, -1);
    for (std::uint32_t p : txn.parents) {
      for (std::uint32_t a = 0; a < h.agents; ++a) seen[a] = std::max(seen[a], last_seen[p][a]);
    }
    if (!(doc.state_frontiers() == target)) {
      if (auto r = doc.checkout(target); !r) {
        std::fprintf(stderr, "checkout before transaction %zu failed: %s\n", i, r.error().message().c_str());
        return std::nullopt;
      }
      ++out.checkouts;
    }
    if (last_txn[txn.agent] != seen[txn.agent]) peers[txn.agent] = next_peer++;
    if (doc.peer_id() != peers[txn.agent] && !doc.set_peer_id(peers[txn.agent])) return std::nullopt;
    bool ok = quib::with_txn(doc, [&](quib::Transaction* t) {
      for (const kiv_bench::TextPatch& p : txn.patches) {
        if (!kiv_bench::apply_text_patch(text, *t, p)) return false;
      }
      return true;
    });
    doc.commit();
    if (!ok) return std::nullopt;
    seen[txn.agent] = static_cast<std::int64_t>(i);
    last_txn[txn.agent] = static_cast<std::int64_t>(i);
    last_seen.push_back(std::move(seen));
    after.push_back(doc.state_frontiers());
  }
  if (auto r = doc.checkout_to_latest(); !r) {
    std::fprintf(stderr, "checkout to the latest version failed: %s\n", r.error().message().c_str());
    return std::nullopt;
  }
  out.build_ms = ms_since(start);
  if (text.to_string() != h.end_content) {
    std::fprintf(stderr, "the built text differs from the trace's end content\n");
    return std::nullopt;
  }
  auto updates = doc.export_blob(quib::ExportMode::updates(quib::VersionVector()));
  auto snapshot = doc.export_blob(quib::ExportMode::snapshot());
  if (!updates || !snapshot) {
    std::fprintf(stderr, "export failed\n");
    return std::nullopt;
  }
  out.updates = std::move(*updates);
  out.snapshot = std::move(*snapshot);
  return out;
}

}  // namespace

int main() {
  const char* env = std::getenv("KIV_TRACE");
  const std::string path = env ? env : kiv_bench::trace_path("friendsforever.json.gz");
  std::optional<Built> built;
  std::string expected;
  std::size_t txns = 0;
  {
    History h = load_history(path);
    expected = h.end_content;
    txns = h.txns.size();
    built = build(h);
  }
  if (!built) return 1;

  Clock::time_point start = Clock::now();
  quib::QuibDoc fresh = quib::QuibDoc::new_doc();
  if (auto r = fresh.import(built->updates); !r) {
    std::fprintf(stderr, "import failed: %s\n", r.error().message().c_str());
    return 1;
  }
  const double import_ms = ms_since(start);
  const double heap_mb = heap_in_use_mb();
  if (fresh.get_text("text").to_string() != expected) {
    std::fprintf(stderr, "the imported text differs from the trace's end content\n");
    return 1;
  }

  start = Clock::now();
  auto loaded = quib::QuibDoc::from_snapshot(built->snapshot);
  if (!loaded) {
    std::fprintf(stderr, "snapshot load failed: %s\n", loaded.error().message().c_str());
    return 1;
  }
  const std::string loaded_text = loaded->get_text("text").to_string();
  const double load_ms = ms_since(start);
  if (loaded_text != expected) {
    std::fprintf(stderr, "the loaded text differs from the trace's end content\n");
    return 1;
  }

  std::printf(
      "{\"txns\":%zu,\"build_ms\":%.1f,\"checkouts\":%zu,\"import_ms\":%.2f,\"load_ms\":%.3f,"
      "\"updates_bytes\":%zu,\"snapshot_bytes\":%zu,\"heap_mb\":%.1f}\n",
      txns, built->build_ms, built->checkouts, import_ms, load_ms, built->updates.size(), built->snapshot.size(),
      heap_mb);
  return 0;
}
