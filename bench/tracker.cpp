// The text tracker on a real editing trace (seph-blog1: 137,993 patches):
// replayed as one peer, split between two peers that exchange their ops
// every 100 patches, and a checkout from the midpoint to the end. Each run
// checks the tracker's text against the trace's end content.
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/trace.h"
#include "engine/container/richtext/tracker/tracker.h"

namespace {

using quib::Counter;
using quib::ID;
using quib::IdFull;
using quib::Lamport;
using quib::PeerID;
using quib::RichtextChunk;
using quib::Tracker;
using quib::VersionVector;

const kiv_bench::Trace& trace() {
  static const kiv_bench::Trace t = [] {
    kiv_bench::Trace loaded = kiv_bench::load_trace(kiv_bench::trace_path("seph-blog1.json.gz"));
    if (kiv_bench::replay_plain(loaded) != loaded.end_content) {
      std::fprintf(stderr, "the trace does not replay to its end content\n");
      std::exit(1);
    }
    return loaded;
  }();
  return t;
}

// Every inserted text one after another: a text chunk of the tracker names a
// range of it.
const std::u32string& inserted_content() {
  static const std::u32string all = [] {
    std::u32string s;
    for (const auto& p : trace().patches) s += p.text;
    return s;
  }();
  return all;
}

void check_text(const Tracker& t, benchmark::State& state) {
  const std::u32string& content = inserted_content();
  std::u32string text;
  text.reserve(trace().end_content.size());
  t.rope().for_each_span([&](const quib::FugueSpan& s) {
    if (!s.is_activated() || !s.content.is_text()) return;
    text.append(content, s.content.start, s.content.end - s.content.start);
  });
  if (text != trace().end_content) state.SkipWithError("the tracker's text differs from the trace's end content");
}

void fail(benchmark::State& state, const char* what) { state.SkipWithError(what); }

// One patch of the trace by `peer` on its own tracker: the delete, then the
// insert. `offset` is the next position in inserted_content().
struct Author {
  PeerID peer;
  Counter counter = 0;
};

struct Op {
  bool is_insert;
  IdFull id;
  std::uint32_t pos;
  std::uint32_t len;
  std::uint32_t offset;  // insert: start of its text in inserted_content()
};

bool apply(Tracker& t, const Op& op) {
  if (op.is_insert) return t.insert(op.id, op.pos, RichtextChunk::text(op.offset, op.offset + op.len)).has_value();
  return t.del(op.id.id(), op.id.id(), op.pos, op.len, false).has_value();
}

// Turns patch i into ops of `author`, appending them to `out`.
void patch_ops(std::size_t i, Author& author, Lamport lamport, std::uint32_t& offset, std::vector<Op>& out) {
  const kiv_bench::TracePatch& p = trace().patches[i];
  if (p.del > 0) {
    out.push_back(Op{false, IdFull(author.peer, lamport, author.counter), p.pos, p.del, 0});
    author.counter += static_cast<Counter>(p.del);
    lamport += p.del;
  }
  if (!p.text.empty()) {
    auto n = static_cast<std::uint32_t>(p.text.size());
    out.push_back(Op{true, IdFull(author.peer, lamport, author.counter), p.pos, n, offset});
    author.counter += static_cast<Counter>(n);
    offset += n;
  }
}

std::unique_ptr<Tracker> replay_one_peer(benchmark::State* state, std::size_t patches, VersionVector* mid = nullptr) {
  auto t = std::make_unique<Tracker>();
  Author a{1};
  std::uint32_t offset = 0;
  std::vector<Op> ops;
  const std::size_t n = trace().patches.size();
  for (std::size_t i = 0; i < n && i < patches; ++i) {
    if (mid && i == n / 2) *mid = t->current_version();
    ops.clear();
    patch_ops(i, a, static_cast<Lamport>(a.counter), offset, ops);
    for (const Op& op : ops) {
      if (!apply(*t, op) && state) fail(*state, "an op of the trace failed");
    }
  }
  return t;
}

void BM_ReplayOnePeer(benchmark::State& state) {
  trace();
  inserted_content();
  std::unique_ptr<Tracker> t;
  for (auto _ : state) {
    t = replay_one_peer(&state, SIZE_MAX);
    benchmark::DoNotOptimize(t.get());
  }
  check_text(*t, state);
  t.reset();
  // Memory: what one replayed tracker holds, per character of the final text.
  std::size_t before = mallinfo2().uordblks;
  t = replay_one_peer(&state, SIZE_MAX);
  std::size_t after = mallinfo2().uordblks;
  state.counters["bytes_per_char"] =
      static_cast<double>(after - before) / static_cast<double>(trace().end_content.size());
  state.counters["spans"] = static_cast<double>(t->rope().tree().leaf_count());
  state.counters["cursor_entries"] = static_cast<double>(t->id_to_cursor().entries(1)->size());
}
BENCHMARK(BM_ReplayOnePeer)->Unit(benchmark::kMillisecond);

// Blocks of 100 patches alternate between peers 1 and 2; after each block
// the other peer applies its ops, checked out to the version they were made
// on, so every patch's position holds on its author's replica.
void BM_ReplayTwoPeers(benchmark::State& state) {
  trace();
  inserted_content();
  constexpr std::size_t kBlock = 100;
  std::unique_ptr<Tracker> trackers[2];
  for (auto _ : state) {
    trackers[0] = std::make_unique<Tracker>();
    trackers[1] = std::make_unique<Tracker>();
    Author authors[2] = {Author{1}, Author{2}};
    std::uint32_t offset = 0;
    Lamport lamport = 0;
    std::vector<Op> block;
    const std::size_t n = trace().patches.size();
    for (std::size_t start = 0, b = 0; start < n; start += kBlock, ++b) {
      int me = static_cast<int>(b % 2), other = 1 - me;
      Tracker& mine = *trackers[me];
      VersionVector version = mine.current_version();
      block.clear();
      for (std::size_t i = start; i < n && i < start + kBlock; ++i) {
        std::size_t first = block.size();
        patch_ops(i, authors[me], lamport, offset, block);
        for (std::size_t k = first; k < block.size(); ++k) {
          lamport += block[k].len;
          if (!apply(mine, block[k])) fail(state, "a local op failed");
        }
      }
      Tracker& theirs = *trackers[other];
      theirs.checkout(version);
      for (const Op& op : block) {
        if (!apply(theirs, op)) fail(state, "a remote op failed");
      }
    }
    benchmark::DoNotOptimize(trackers[0].get());
  }
  check_text(*trackers[0], state);
  check_text(*trackers[1], state);
}
BENCHMARK(BM_ReplayTwoPeers)->Unit(benchmark::kMillisecond);

struct Replayed {
  std::unique_ptr<Tracker> tracker;
  VersionVector mid;
  VersionVector end;
};

Replayed& replayed() {
  static Replayed r = [] {
    Replayed out;
    out.tracker = replay_one_peer(nullptr, SIZE_MAX, &out.mid);
    out.end = out.tracker->current_version();
    return out;
  }();
  return r;
}

void BM_CheckoutMidToEnd(benchmark::State& state) {
  Replayed& r = replayed();
  for (auto _ : state) {
    state.PauseTiming();
    r.tracker->checkout(r.mid);
    state.ResumeTiming();
    r.tracker->checkout(r.end);
  }
  check_text(*r.tracker, state);
}
BENCHMARK(BM_CheckoutMidToEnd)->Unit(benchmark::kMillisecond);

// The same move as a diff: the end marked as diff target, then the walk.
void BM_DiffMidToEnd(benchmark::State& state) {
  Replayed& r = replayed();
  std::size_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.tracker->checkout(r.mid);
    state.ResumeTiming();
    r.tracker->checkout(r.end, true);
    quib::CrdtRopeDiffIter it = r.tracker->diff();
    items = 0;
    while (it.next()) ++items;
    benchmark::DoNotOptimize(items);
  }
  state.counters["items"] = static_cast<double>(items);
  r.tracker->checkout(r.end);
  check_text(*r.tracker, state);
}
BENCHMARK(BM_DiffMidToEnd)->Unit(benchmark::kMillisecond);

}  // namespace
