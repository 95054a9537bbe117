// The parsed command line: what the dispatcher receives once the parser has
// accepted the arguments. Every text is valid UTF-8; options the user left
// out are absent or hold the default the command line supplies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kiv {

struct ProjectCommand {
  struct Init {
    std::string name;
    bool operator==(const Init&) const = default;
  };
  struct Bind {
    std::string name;
    bool operator==(const Bind&) const = default;
  };
  struct Unbind {
    bool operator==(const Unbind&) const = default;
  };
  struct Delete {
    std::string name;
    bool operator==(const Delete&) const = default;
  };
  struct List {
    bool operator==(const List&) const = default;
  };

  std::variant<Init, Bind, Unbind, Delete, List> value;
  bool operator==(const ProjectCommand&) const = default;
};

struct DepCommand {
  struct Add {
    std::string child;
    std::string parent;
    bool operator==(const Add&) const = default;
  };
  struct Rm {
    std::string child;
    std::string parent;
    bool operator==(const Rm&) const = default;
  };
  struct Tree {
    std::string id;
    bool operator==(const Tree&) const = default;
  };

  std::variant<Add, Rm, Tree> value;
  bool operator==(const DepCommand&) const = default;
};

struct LabelCommand {
  struct Add {
    std::string id;
    std::string label;
    bool operator==(const Add&) const = default;
  };
  struct Rm {
    std::string id;
    std::string label;
    bool operator==(const Rm&) const = default;
  };
  struct List {
    std::string id;
    bool operator==(const List&) const = default;
  };
  struct ListAll {
    bool operator==(const ListAll&) const = default;
  };

  std::variant<Add, Rm, List, ListAll> value;
  bool operator==(const LabelCommand&) const = default;
};

struct Command {
  struct Project {
    ProjectCommand command;
    bool operator==(const Project&) const = default;
  };
  struct Create {
    std::optional<std::string> title{};
    std::string priority{};
    std::string effort{};
    std::string task_type{};
    std::optional<std::string> desc{};
    std::optional<std::string> parent{};
    std::optional<std::string> labels{};
    bool operator==(const Create&) const = default;
  };
  struct List {
    std::optional<std::string> status{};
    std::optional<std::string> priority{};
    std::optional<std::string> effort{};
    std::optional<std::string> label{};
    bool operator==(const List&) const = default;
  };
  struct Show {
    std::string id{};
    bool operator==(const Show&) const = default;
  };
  struct Log {
    std::string id{};
    std::string message{};
    bool operator==(const Log&) const = default;
  };
  struct Update {
    std::string id{};
    std::optional<std::string> status{};
    std::optional<std::string> priority{};
    std::optional<std::string> effort{};
    std::optional<std::string> title{};
    std::optional<std::string> desc{};
    bool operator==(const Update&) const = default;
  };
  struct Done {
    std::vector<std::string> ids{};
    bool operator==(const Done&) const = default;
  };
  struct Rm {
    bool force = false;
    bool recursive = false;
    std::vector<std::string> ids{};
    bool operator==(const Rm&) const = default;
  };
  struct Reopen {
    std::vector<std::string> ids{};
    bool operator==(const Reopen&) const = default;
  };
  struct Dep {
    DepCommand command;
    bool operator==(const Dep&) const = default;
  };
  struct Label {
    LabelCommand command;
    bool operator==(const Label&) const = default;
  };
  struct Search {
    std::string query{};
    bool operator==(const Search&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Next {
    std::string mode{};
    bool verbose = false;
    std::size_t limit = 0;
    bool operator==(const Next&) const = default;
  };
  struct Stats {
    bool operator==(const Stats&) const = default;
  };
  struct Doctor {
    bool fix = false;
    bool operator==(const Doctor&) const = default;
  };
  struct Tidy {
    bool operator==(const Tidy&) const = default;
  };
  struct Export {
    bool operator==(const Export&) const = default;
  };
  struct Import {
    std::string file{};
    bool operator==(const Import&) const = default;
  };
  struct Sync {
    std::optional<std::string> code{};
    bool operator==(const Sync&) const = default;
  };
  struct Skill {
    std::optional<std::string> dir{};
    bool operator==(const Skill&) const = default;
  };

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
