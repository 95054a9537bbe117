// The parsed command line: what the dispatcher receives once the parser has
// accepted the arguments. Every text is valid UTF-8; options the user left
// out are absent or hold the default the command line supplies.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "src/cmd/create.h"
#include "src/cmd/dep.h"
#include "src/cmd/doctor.h"
#include "src/cmd/done.h"
#include "src/cmd/export.h"
#include "src/cmd/import.h"
#include "src/cmd/label.h"
#include "src/cmd/list.h"
#include "src/cmd/log.h"
#include "src/cmd/next.h"
#include "src/cmd/project.h"
#include "src/cmd/ready.h"
#include "src/cmd/reopen.h"
#include "src/cmd/rm.h"
#include "src/cmd/search.h"
#include "src/cmd/show.h"
#include "src/cmd/skill.h"
#include "src/cmd/stats.h"
#include "src/cmd/sync.h"
#include "src/cmd/tidy.h"
#include "src/cmd/update.h"

namespace kiv {

// The table of commands: one record per command (see src/cmd/command.h), in
// the order the help lists them. The command-line definition, the
// conversion from the parser's matches and the dispatcher all walk `value`'s
// alternatives, so a new command is its record in src/cmd/ plus its name
// here, twice.
struct Command {
  using Project = cmd::Project;
  using Create = cmd::Create;
  using List = cmd::List;
  using Show = cmd::Show;
  using Log = cmd::Log;
  using Update = cmd::Update;
  using Done = cmd::Done;
  using Rm = cmd::Rm;
  using Reopen = cmd::Reopen;
  using Dep = cmd::Dep;
  using Label = cmd::Label;
  using Search = cmd::Search;
  using Ready = cmd::Ready;
  using Next = cmd::Next;
  using Stats = cmd::Stats;
  using Doctor = cmd::Doctor;
  using Tidy = cmd::Tidy;
  using Export = cmd::Export;
  using Import = cmd::Import;
  using Sync = cmd::Sync;
  using Skill = cmd::Skill;

  std::variant<Project, Create, List, Show, Log, Update, Done, Rm, Reopen, Dep, Label, Search,
               Ready, Next, Stats, Doctor, Tidy, Export, Import, Sync, Skill>
      value;
  bool operator==(const Command&) const = default;
};

struct Cli {
  bool json = false;
  std::optional<std::string> project;
  Command command;
  bool operator==(const Cli&) const = default;
};

}  // namespace kiv
