// Text on its way to a stream, handed over a chunk at a time, so that the
// output of a long listing never sits in memory whole: a fresh megabyte
// costs more than the writes saved by gathering it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace kiv {

class ChunkedOutput {
 public:
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  // Requires: `stream` stays open while this object is used.
  explicit ChunkedOutput(std::FILE* stream) : stream_(stream) { text_.reserve(2 * kChunkBytes); }
  ChunkedOutput(const ChunkedOutput&) = delete;
  ChunkedOutput& operator=(const ChunkedOutput&) = delete;

  // The text not yet written; append to it.
  std::string& text() { return text_; }

  // Writes the text out once it holds a chunk's worth; call it between
  // records. False when the write failed (the stream's error flag is set).
  bool flush_if_full() { return text_.size() < kChunkBytes || flush(); }

  // Writes the text out. False when the write failed.
  bool flush() {
    const bool written = std::fwrite(text_.data(), 1, text_.size(), stream_) == text_.size();
    text_.clear();
    return written;
  }

 private:
  std::FILE* stream_;
  std::string text_;
};

}  // namespace kiv
