// The first message of a sync: each side tells the other which project or
// projects it holds, under which identity, and how far each copy has got.
//
// The JSON text is pinned byte for byte because the peer reads it:
//   {"mode":"Sync","project_name":"p","project_id":"01H…","version_vector":[0]}
//   {"mode":"Bootstrap","version_vector":[0]}
//   {"mode":"SyncAll","projects":[{"project_name":…,"project_id":…,"version_vector":[…]}]}
// "version_vector" is the engine's byte form of the vector (LEB128 count,
// then LEB128 peer and zigzag counter per entry) written as an array of
// numbers 0 to 255.
//
// The reader is tolerant in the ways older and newer peers need: "mode" may
// stand anywhere, unknown members are skipped, and a positional array form
// ["Sync", name, id, [bytes]] is read too. Its error texts are what the user
// sees on the cause line, e.g. "missing field `project_id`" or
// "unknown variant `sync`, expected one of `Sync`, `Bootstrap`, `SyncAll`
// at line 1 column 14".
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/version/version.h"
#include "src/error.h"

namespace kiv {

// One local project as a handshake lists it.
struct ProjectEntry {
  std::string project_name;  // the folder name under projects/
  std::string project_id;    // meta.project_id of the document
  quib::VersionVector version_vector;

  // The entry as a compact JSON object (members in field order).
  std::string serialize() const;

  friend bool operator==(const ProjectEntry&, const ProjectEntry&) = default;
};

struct SyncHandshake {
  // This side has one project selected.
  struct Sync {
    std::string project_name;
    std::string project_id;
    quib::VersionVector version_vector;
    friend bool operator==(const Sync&, const Sync&) = default;
  };
  // Sent by older peers that have no project; never sent by this program.
  struct Bootstrap {
    quib::VersionVector version_vector;
    friend bool operator==(const Bootstrap&, const Bootstrap&) = default;
  };
  // This side has no project selected: every local project, maybe none.
  struct SyncAll {
    std::vector<ProjectEntry> projects;
    friend bool operator==(const SyncAll&, const SyncAll&) = default;
  };

  std::variant<Sync, Bootstrap, SyncAll> variant;

  // The compact JSON text: "mode" first, then the fields in order. Cannot fail.
  std::string serialize() const;

  // Reads one whole message. Fails with the reader's error as the message
  // (no causes): syntax and variant errors carry " at line L column C",
  // field errors do not. Nesting deeper than 127 levels is refused.
  static Result<SyncHandshake> deserialize(std::string_view bytes);

  friend bool operator==(const SyncHandshake&, const SyncHandshake&) = default;
};

// The JSON array of a version vector's bytes, never empty.
std::string serialize_handshake_version_vector(const quib::VersionVector& vv);

}  // namespace kiv
