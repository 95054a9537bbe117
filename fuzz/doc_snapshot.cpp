// A base snapshot from a file or a peer, loaded the way a project opens
// its base.quib, then read and written the way the app does (see
// exercise_doc). Nothing may stop the process, trip a sanitizer or
// allocate without bound; whatever loads must export and load again.
#include <cstdint>
#include <memory>

#include "fuzz/support/doc_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto blobs = kiv::fuzz::read_blobs(data, size, 1);
  if (blobs.empty()) return 0;
  quib::SharedBytes bytes(std::move(blobs[0]));
  // As a command that prints only the tasks opens it: the state is read
  // and the history never.
  const quib::LoadOptions options{.check = quib::ImageCheck::OnRead, .history = quib::HistoryLoad::Unread};
  if (auto state = quib::QuibDoc::from_snapshot(bytes, options)) {
    (void)state->get_deep_value();
  }
  auto doc = quib::QuibDoc::from_snapshot(bytes);
  if (!doc) return 0;
  kiv::fuzz::exercise_doc(std::make_shared<quib::QuibDoc>(std::move(*doc)));
  return 0;
}
