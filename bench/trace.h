// Loads an editing trace of ../shared/traces (gzip'd JSON: startContent,
// endContent and txns of [pos, delete_count, inserted text] patches, in
// Unicode code points) for the benchmarks, and replays it on a plain string
// to check a benchmark's result.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/json/json.h"
#include "src/text/utf8.h"

namespace kiv_bench {

struct TracePatch {
  std::uint32_t pos = 0;        // code points
  std::uint32_t del = 0;        // code points deleted at pos
  std::u32string text;          // inserted at pos after the delete
};

struct Trace {
  std::u32string start_content;
  std::u32string end_content;
  std::vector<TracePatch> patches;  // every transaction's patches, in order
  std::vector<std::uint32_t> txn_sizes;  // how many patches each transaction has
};

// Traces are well-formed UTF-8; a malformed byte would read as U+FFFD.
inline std::u32string utf8_to_u32(const std::string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const kiv::CodePointStep step = kiv::code_point_at(s, i);
    out.push_back(step.valid ? step.code : U'\uFFFD');
    i += step.length;
  }
  return out;
}

inline std::string u32_to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) kiv::append_utf8(c, out);
  return out;
}

// The path of a trace file by name, under the shared traces folder next to
// the source tree (KIV_TRACES overrides the folder).
inline std::string trace_path(const std::string& name) {
  if (const char* dir = std::getenv("KIV_TRACES")) return std::string(dir) + "/" + name;
  return "/work/shared/traces/" + name;
}

// Reads a trace file's JSON; stops the benchmark with a message when it
// cannot.
inline nlohmann::json read_trace_json(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "cannot open trace %s\n", path.c_str());
    std::exit(1);
  }
  std::string json;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) json.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  auto parsed = kiv::parse_json(json);
  if (!parsed) {
    std::fprintf(stderr, "cannot parse trace %s: %s\n", path.c_str(), parsed.error().message().c_str());
    std::exit(1);
  }
  return std::move(*parsed);
}

// Reads a sequential trace; stops the benchmark with a message when it
// cannot.
inline Trace load_trace(const std::string& path) {
  const nlohmann::json doc = read_trace_json(path);
  Trace t;
  t.start_content = utf8_to_u32(doc.at("startContent").get<std::string>());
  t.end_content = utf8_to_u32(doc.at("endContent").get<std::string>());
  for (const auto& txn : doc.at("txns")) {
    t.txn_sizes.push_back(static_cast<std::uint32_t>(txn.at("patches").size()));
    for (const auto& p : txn.at("patches")) {
      t.patches.push_back(TracePatch{p.at(0).get<std::uint32_t>(), p.at(1).get<std::uint32_t>(),
                                     utf8_to_u32(p.at(2).get<std::string>())});
    }
  }
  return t;
}

// Applies every patch to the start content; equals end_content for a sound
// trace.
inline std::u32string replay_plain(const Trace& t) {
  std::u32string s = t.start_content;
  for (const TracePatch& p : t.patches) {
    s.erase(p.pos, p.del);
    s.insert(p.pos, p.text);
  }
  return s;
}

}  // namespace kiv_bench
