/*
 * Takes whole projects through creation, opening, editing, compaction and bootstrap in a real data
 * root, and checks both the loaded tasks and the files left behind. A project is a `base.quib`
 * snapshot plus delta files under `changes/`; an edit adds a delta, opening imports the deltas in
 * ULID order on top of the base, and compaction folds them into a new base. A writable project
 * holds a write lock, so tests drop their handle before they open the project again. Failures are
 * made with damaged files, files that cannot be read, or the process-wide file call hook. The last
 * test covers the choice of thread count for loading.
 */
#include "src/db/project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "engine/doc/quib.h"
#include "src/db/bindings.h"
#include "src/db/compaction.h"
#include "src/db/edits.h"
#include "src/db/file_ops.h"
#include "src/db/paths.h"
#include "src/db/tasks.h"
#include "src/db/ulid.h"
#include "tests/src/db/db_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using ProjectTest = DbTest;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Whether `text` is a UTC time to the second, as 2026-01-31T09:05:00Z.
bool is_utc_second(std::string_view text) {
  // Only the form is compared, not the range of each number, so a month of 13 would fit as well.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";  // d: a digit
  // Equal lengths are needed before the loop, which indexes both texts with the same i.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool fits = shape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == shape[i];
    if (!fits) return false;
  }
  return true;
}

// A task id ending in `tail` (at most 7 characters of the alphabet).
std::string task_id(std::string_view tail) {
  // For example, "A" gives "1", then 24 zeros, then "A". Ids with tails of equal length therefore
  // sort as their tails do.
  std::string id(26, '0');
  id.replace(26 - tail.size(), tail.size(), tail);
  id[0] = '1';
  return id;
}

// Fixed values for all but the id and title. The result is the path of the delta file the edit
// wrote, which some tests rename or copy to change the order of import.
Result<fs::path> add_task(Project& project, const std::string& id, const std::string& title = "t") {
  return create_task(project, id, title, "", "task", Priority::Medium, Effort::Medium, std::nullopt,
                     "2024-05-01T09:30:00Z", std::nullopt);
}

// Titles come in the order `load_tasks` returns them, so callers that compare lists check the
// order too, and a task loaded twice would show up.
std::vector<std::string> titles(const Project& project) {
  std::vector<std::string> out;
  auto tasks = load_tasks(project, true);
  EXPECT_TRUE(tasks) << chain(tasks.error());
  for (const Task& task : tasks.value()) out.push_back(task.title);
  return out;
}

TEST_F(ProjectTest, InitCreatesBoundProjectWithMeta) {
  fs::create_directories(home() / "work");
  auto project = init_project(home() / "work", "kiv");
  ASSERT_TRUE(project) << chain(project.error());
  EXPECT_TRUE(project->writable());
  project = {};  // releases the write lock

  fs::path dir = project_dir(root(), "kiv");
  EXPECT_TRUE(fs::exists(dir / "base.quib"));
  EXPECT_TRUE(entries(dir / "changes").empty());
  // A binding maps the text of the working folder to the project's name; the opening below finds
  // the project through it, as no name is given.
  EXPECT_EQ(read_bindings(root())->bindings.at((home() / "work").string()), "kiv");
  // Nothing of the temporary build folder is left in the data root.
  EXPECT_EQ(entries(root()), (std::vector<std::string>{"bindings.json", "device_id", "projects"}));

  auto opened = open_current_project(home() / "work", std::nullopt);
  ASSERT_TRUE(opened) << chain(opened.error());
  // Opening without asking for write access gives a project that only reads, unlike the one
  // `init_project` returned.
  EXPECT_FALSE(opened->writable());
  auto id = read_project_id(*opened);
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_ulid_text(*id));
  EXPECT_EQ(*read_schema_version(*opened->doc), 1u);
  auto created = opened->doc->get_map("meta").get_value("created_at");
  ASSERT_TRUE(created && created->as_string());
  EXPECT_TRUE(is_utc_second(created->as_string()->get())) << created->as_string()->get();
  EXPECT_TRUE(load_tasks(*opened, true)->empty());

  auto again = init_project(home() / "work", "kiv");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "project 'kiv' already exists");
}

// Each of compaction's own steps failing once: its message, and a project
// that still opens with every task and that the next compaction finishes.
TEST_F(ProjectTest, CompactionFailuresAreNamedAndLoseNothing) {
  // One call to fail, picked out by its kind and by the file name of its path, and the error chain
  // that compaction must then report.
  struct Case {
    FileCall call;
    const char* name_prefix;  // of the file name of the call's path
    std::string expected;     // {dir}: the project folder; ULIDs read <ULID>
  };
  // The rows stop compaction at different points, so the deltas may be left in `changes/` or in a
  // `changes.compacting.<ULID>` folder. Nothing is lost because opening reads both. In the last
  // row the new base already holds the changes and the old folder is still there, which does no
  // harm, since importing a change twice has no effect.
  const Case cases[] = {
      {FileCall::kRename, "changes",
       "failed to rename '{dir}/changes' to '{dir}/changes.compacting.<ULID>'\nInput/output error"},
      {FileCall::kMkdir, "changes", "failed to create fresh changes/\nInput/output error"},
      {FileCall::kRename, "base.quib.",
       "failed to atomically rename '{dir}/base.quib.<ULID>.tmp' to '{dir}/base.quib'\nInput/output error"},
      {FileCall::kUnlink, "changes.compacting.",
       "failed to remove compacting dir '{dir}/changes.compacting.<ULID>'\nInput/output error"},
  };
  // Statics, because the hook's lambda captures nothing. `failed` limits the hook to one failure,
  // so later calls of the same kind go ahead.
  static FileCall failing;
  static std::string prefix;
  static bool failed;
  int n = 0;
  for (const Case& c : cases) {
    // A project for each row, p0 to p3, keeps the leftovers of one failure out of the next.
    const std::string name = fmt::format("p{}", n++);
    {
      // The block closes the creating handle, and with it the write lock, before the project is
      // opened for writing again.
      auto project = create_project(root(), name);
      ASSERT_TRUE(project);
      ASSERT_TRUE(add_task(*project, task_id("A"), "a"));
      ASSERT_TRUE(add_task(*project, task_id("B"), "b"));
    }
    auto project = open_project_for_write(root(), name);
    ASSERT_TRUE(project);
    failing = c.call;
    prefix = c.name_prefix;
    failed = false;
    test_hooks::file_call_hook = [](FileCall call, const char* path) {
      // The null check must come before the path is turned into a file name.
      if (failed || call != failing || path == nullptr) return 0;
      const std::string file = fs::path(path).filename().string();
      // "changes" has to match the whole name, as a prefix test would also catch
      // `changes.compacting.<ULID>`. The other two are prefixes because a ULID follows:
      // "base.quib." matches the temporary file being renamed, but not `base.quib` itself.
      if (!(prefix == "changes" ? file == prefix : file.starts_with(prefix))) return 0;
      failed = true;
      return EIO;
    };
    auto compacted = compact_deltas(*project);
    test_hooks::file_call_hook = nullptr;
    ASSERT_FALSE(compacted) << c.expected;
    std::string expected = c.expected;
    // Some messages name the folder twice, so the loop goes on until no {dir} is left.
    for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) expected.replace(at, 5, project->dir().string());
    EXPECT_EQ(std::regex_replace(chain(compacted.error()), std::regex("[0-9A-Z]{26}"), "<ULID>"), expected);
    // Putting an error in place of the project destroys it and gives up its write lock; the
    // opening for writing below needs that lock.
    project = std::unexpected(Error("closed"));

    auto reopened = open_project_for_write(root(), name);
    ASSERT_TRUE(reopened) << expected;
    // Each title must appear once, also where the base and a leftover folder hold the same
    // changes.
    EXPECT_EQ(titles(*reopened), (std::vector<std::string>{"a", "b"})) << expected;
    // The second compaction has to clear what the first one left: no delta in `changes/` and no
    // `changes.compacting.` folder beside it.
    ASSERT_TRUE(compact_deltas(*reopened)) << expected;
    EXPECT_EQ(entries(reopened->dir() / "changes"), std::vector<std::string>{}) << expected;
    for (const std::string& entry : entries(reopened->dir())) EXPECT_FALSE(entry.starts_with("changes.")) << entry;
  }
}

// A new project's folder is renamed into place; a failed sync of the
// folder holding it fails the creation, though the project is there.
TEST_F(ProjectTest, AFailedSyncOfTheProjectsFolderFailsTheCreation) {
  ASSERT_TRUE(create_project(root(), "first"));  // the device id exists
  static int syncs;
  // A static keeps its value when the test is repeated in one process, so the count is set back
  // before the hook uses it.
  syncs = 0;
  test_hooks::file_call_hook = [](FileCall call, const char*) {
    // The first folder sync of this creation passes and the second fails; the message below shows
    // that the second is the one for `projects/`.
    return call == FileCall::kDirFsync && ++syncs == 2 ? EIO : 0;
  };
  auto created = create_project(root(), "p");
  test_hooks::file_call_hook = nullptr;
  ASSERT_FALSE(created);
  EXPECT_EQ(chain(created.error()), "failed fsync on dir '" + (root() / "projects").string() + "'\nInput/output error");
  // By then the folder had been renamed into place, so the project opens in spite of the reported
  // error.
  EXPECT_TRUE(open_project(root(), "p"));
}

TEST_F(ProjectTest, FailedCreationLeavesNothingBehind) {
  // A damaged device id makes creation fail after its folder was begun.
  spit(root() / "device_id", "broken");
  auto failed = create_project(root(), "p");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid persisted device id ULID");
  EXPECT_TRUE(entries(root() / "projects").empty());
  // The build folder must be gone from the data root as well, not just from `projects/`.
  EXPECT_EQ(entries(root()), (std::vector<std::string>{"device_id", "projects"}));

  fs::remove(root() / "device_id");
  // The same name works once the damaged id is gone, so the failed attempt did not take it.
  EXPECT_TRUE(create_project(root(), "p"));
}

TEST_F(ProjectTest, SelectionErrors) {
  fs::create_directories(home() / "w");
  auto none = open_current_project(home() / "w", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no project selected. Use --project/KIV_PROJECT, run 'kiv project bind <name>', or run 'kiv project "
            "init <name>'");
  auto maybe = try_open_current_project(home() / "w", std::nullopt);
  // Two levels: the call itself succeeds, and the value inside is empty. For this variant, having
  // no project selected is an answer and not an error.
  ASSERT_TRUE(maybe);
  EXPECT_FALSE(*maybe);

  ASSERT_TRUE(create_project(root(), "named"));
  spit(root() / "bindings.json", "garbage");  // never read with an explicit name
  {
    auto named = open_current_project(home() / "w", "named");
    ASSERT_TRUE(named) << chain(named.error());
    EXPECT_EQ(named->name, "named");
  }
  {
    // An empty name counts as a name that was given: it is refused, with no fall back to the
    // bindings.
    EXPECT_EQ(open_current_project(home() / "w", "").error().message(), "project name cannot be empty");
  }
  {
    EXPECT_EQ(open_current_project(home() / "w", "absent").error().message(),
              "project 'absent' is not initialized. Run 'kiv project init absent'");
    // Opening for writing must not create the folder of a missing project.
    EXPECT_FALSE(open_current_project_for_write(home() / "w", "absent"));
    EXPECT_FALSE(fs::exists(project_dir(root(), "absent")));
  }
}

TEST_F(ProjectTest, DeltasAreImportedInUlidOrderAndOthersIgnored) {
  auto project = create_project(root(), "p");
  ASSERT_TRUE(project);
  std::vector<fs::path> written;
  // Three edits, three delta files; `written` lists them from the oldest ULID to the newest.
  for (const char* tail : {"A", "B", "C"}) written.push_back(*add_task(*project, task_id(tail), tail));
  project = {};

  fs::path changes = project_dir(root(), "p") / "changes";
  // Rename the files so that the last edit has the smallest name in
  // directory listings, but keep their ULID order through case: the ULID
  // comparison ignores letter case.
  std::vector<fs::path> renamed;
  for (const fs::path& path : written) {
    std::string stem = path.stem().string();
    for (char& c : stem) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    fs::path lower = changes / (stem + ".quib");
    fs::rename(path, lower);
    renamed.push_back(lower);
  }
  // Three entries that look like deltas but are not: a name that is no ULID, a second extension
  // after `.quib`, and, below, a folder with a proper delta name. None may appear among the loaded
  // deltas.
  spit(changes / "notes.quib", "x");
  spit(changes / (new_ulid_text() + ".quib.tmp"), "x");
  fs::create_directories(changes / (new_ulid_text() + ".quib"));
  // A compaction folder counts; a name without the final dot does not.
  fs::path leftover = project_dir(root(), "p") / ("changes.compacting." + new_ulid_text());
  fs::create_directories(leftover);
  // The newest delta now lies in another folder than the two older ones. It must still come last,
  // so the order goes by the ULID in the file name across both folders.
  fs::rename(renamed[2], leftover / renamed[2].filename());
  renamed[2] = leftover / renamed[2].filename();
  fs::create_directories(project_dir(root(), "p") / "changes.compacting");
  spit(project_dir(root(), "p") / "changes.compacting" / (new_ulid_text() + ".quib"), "junk");

  auto opened = open_project(root(), "p");
  ASSERT_TRUE(opened) << chain(opened.error());
  std::vector<fs::path> order;
  for (const LoadedDelta& delta : opened->deltas) order.push_back(delta.path);
  EXPECT_EQ(order, renamed);
  for (const LoadedDelta& delta : opened->deltas) {
    EXPECT_TRUE(delta.imported);
    // Nothing pending means that each delta found the changes it depends on already imported.
    EXPECT_TRUE(delta.pending.empty());
  }
  EXPECT_EQ(titles(*opened), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(ProjectTest, CorruptDeltaWarnsOnceAndUnreadableDeltaFails) {
  auto project = create_project(root(), "p");
  ASSERT_TRUE(project);
  ASSERT_TRUE(add_task(*project, task_id("A"), "A"));
  fs::path changes = project->dir() / "changes";
  project = {};
  fs::path corrupt = changes / (new_ulid_text() + ".quib");
  spit(corrupt, "not an engine blob");
  ::testing::internal::CaptureStderr();
  auto opened = open_project(root(), "p");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << chain(opened.error());
  EXPECT_EQ(titles(*opened), std::vector<std::string>{"A"});
  // One line end in the output means one warning, and nothing else printed beside it.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("warning: skipping unreadable delta '" + corrupt.string() + "': ")) << err;
  opened = {};

  // A delta that is a regular file but cannot be read stops the opening.
  fs::remove(corrupt);
  fs::path unreadable = changes / (new_ulid_text() + ".quib");
  // The link leads to what counts as a regular file and can be opened, but reading from its start
  // fails because nothing is mapped at address 0. A delta with bad contents is skipped with a
  // warning; one whose contents cannot be had stops the opening, as the changes in it would
  // otherwise be missing unnoticed.
  fs::create_symlink("/proc/self/mem", unreadable);
  auto failed = open_project(root(), "p");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "failed to read quib delta '" + unreadable.string() + "'");
  EXPECT_EQ(failed.error().causes().size(), 1u);
}

// A path may hold any byte but "/": a warning that quotes one shows its
// control characters escaped.
TEST_F(ProjectTest, WarningsShowControlCharactersOfPathsEscaped) {
  // The name holds a real escape byte and a bell byte. In the expected text below the doubled
  // backslashes stand for the visible characters \x1b and \x07.
  const fs::path odd_root = home() / "r\x1b[2J\x07";
  auto project = create_project(odd_root, "p");
  ASSERT_TRUE(project) << chain(project.error());
  fs::path corrupt = project->dir() / "changes" / (new_ulid_text() + ".quib");
  project = {};
  spit(corrupt, "not an engine blob");
  ::testing::internal::CaptureStderr();
  auto opened = open_project(odd_root, "p");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << chain(opened.error());
  EXPECT_TRUE(err.starts_with("warning: skipping unreadable delta '" + home().string() + "/r\\x1b[2J\\x07/")) << err;
  // The raw byte may not appear anywhere in the output, the reason after the path included.
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

TEST_F(ProjectTest, DeltasOutOfOrderAndACorruptOneInBetween) {
  auto project = create_project(root(), "p");
  ASSERT_TRUE(project);
  std::string id = task_id("A");
  fs::path created = *add_task(*project, id, "A");
  // The label's change depends on the task's creation, so it cannot take effect before that change
  // is imported.
  fs::path labelled = *add_label(*project, id, "x", "2024-05-01T09:31:00Z");
  fs::path changes = project->dir() / "changes";
  project = {};
  // The label's file sorts first and waits for the creation, which now
  // sorts last, behind a file that is no engine blob.
  fs::path corrupt = changes / (new_ulid_text() + ".quib");
  spit(corrupt, "not an engine blob");
  fs::path creation = changes / (new_ulid_text() + ".quib");
  // The new names are later ULIDs, so the import order becomes label, corrupt file, creation.
  fs::rename(created, creation);

  ::testing::internal::CaptureStderr();
  auto opened = open_project(root(), "p");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << chain(opened.error());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("warning: skipping unreadable delta '" + corrupt.string() + "': ")) << err;
  ASSERT_EQ(opened->deltas.size(), 3u);
  EXPECT_EQ(opened->deltas[0].path, labelled);
  EXPECT_TRUE(opened->deltas[0].imported);
  // `pending` tells how things stood when this delta was imported: it stays filled although the
  // creation, imported two places later, supplies what was missing.
  EXPECT_FALSE(opened->deltas[0].pending.empty());
  EXPECT_EQ(opened->deltas[1].path, corrupt);
  // A skipped file keeps its place in the list and is marked as not imported.
  EXPECT_FALSE(opened->deltas[1].imported);
  EXPECT_EQ(opened->deltas[2].path, creation);
  EXPECT_TRUE(opened->deltas[2].imported);
  EXPECT_TRUE(opened->deltas[2].pending.empty());
  auto tasks = load_tasks(*opened, true);
  ASSERT_TRUE(tasks && tasks->size() == 1u);
  // The label was held back, not dropped, and took effect once the creation arrived.
  EXPECT_EQ(tasks->front().labels, std::vector<std::string>{"x"});
}

TEST_F(ProjectTest, ManyDeltasKeepTheirOrderAndTheFirstUnreadableOneFails) {
  auto project = create_project(root(), "p");
  ASSERT_TRUE(project);
  fs::path first = *add_task(*project, task_id("A"), "A");
  fs::path changes = project->dir() / "changes";
  project = {};
  // Enough files that they are read in several runs; the same delta again
  // changes nothing.
  const std::string delta = slurp(first);
  std::vector<fs::path> files = {first};
  for (int i = 0; i < 1200; ++i) {
    // The check of the order needs each new ULID to sort after the one before it, even when many
    // are made within a millisecond.
    files.push_back(changes / (new_ulid_text() + ".quib"));
    // `files` already holds the first delta, so round 1000 writes files[1001]; that is the index
    // expected in the warning and in `failed`.
    spit(files.back(), i == 1000 ? std::string_view("not an engine blob") : std::string_view(delta));
  }

  ::testing::internal::CaptureStderr();
  auto opened = open_project(root(), "p");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(opened) << chain(opened.error());
  EXPECT_EQ(err.rfind("warning: skipping unreadable delta '" + files[1001].string() + "': ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  std::vector<fs::path> order;
  std::vector<std::size_t> failed;
  for (const LoadedDelta& loaded : opened->deltas) {
    // Before the push, the size of `order` is the index of the delta at hand.
    if (!loaded.imported) failed.push_back(order.size());
    order.push_back(loaded.path);
  }
  EXPECT_EQ(order, files);
  EXPECT_EQ(failed, std::vector<std::size_t>{1001});
  EXPECT_EQ(titles(*opened), std::vector<std::string>{"A"});
  opened = {};

  // Two files that open but cannot be read, far apart: the earlier one is
  // named.
  for (std::size_t at : {std::size_t{1150}, std::size_t{300}}) {
    fs::remove(files[at]);
    fs::create_symlink("/proc/self/mem", files[at]);
  }
  auto broken = open_project(root(), "p");
  ASSERT_FALSE(broken);
  // The corrupt file at 1001 is still there too, but it only earns a warning and cannot be the
  // reported error.
  EXPECT_EQ(broken.error().message(), "failed to read quib delta '" + files[300].string() + "'");
}

TEST_F(ProjectTest, SchemaVersionCases) {
  struct Case {
    quib::QuibValue value;
    std::string error;  // empty when accepted
  };
  // Range and type are told apart from version: 0 is a valid u32 that is too old, 2 is one that is
  // too new, and 4294967296 is 2^32, one above the largest u32. The double 1.0 is refused although
  // it equals the accepted version, because only an integer will do.
  const Case cases[] = {
      {quib::QuibValue::from_i64(1), ""},
      {quib::QuibValue::from_i64(0), "no upgrader registered for schema version 0 \u2192 1"},
      {quib::QuibValue::from_i64(2), "document schema version 2 is newer than supported (1); please upgrade kiv"},
      {quib::QuibValue::from_i64(-1), "meta.schema_version out of u32 range: -1"},
      {quib::QuibValue::from_i64(4294967296), "meta.schema_version out of u32 range: 4294967296"},
      {quib::QuibValue::from_string("x"), "meta.schema_version has unexpected type"},
      {quib::QuibValue::from_double(1.0), "meta.schema_version has unexpected type"},
  };
  for (const Case& c : cases) {
    quib::QuibDoc doc = quib::QuibDoc::new_doc();
    doc.start_auto_commit();
    ASSERT_TRUE(doc.get_map("meta").insert("schema_version", c.value));
    doc.commit();
    auto checked = check_schema_version(doc);
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
  quib::QuibDoc empty = quib::QuibDoc::new_doc();
  // A missing key has its own message, different from that for a value of the wrong type.
  EXPECT_EQ(check_schema_version(empty).error().message(), "invalid or missing meta.schema_version");

  // The check runs when a project opens.
  auto project = create_project(root(), "p");
  ASSERT_TRUE(project);
  // The edit is made in the loaded document and reaches the disk through the snapshot written over
  // `base.quib` below.
  ASSERT_TRUE(project->doc->get_map("meta").insert("schema_version", 2));
  auto snapshot = project->doc->export_blob(quib::ExportMode::snapshot());
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(atomic_write(project->dir() / "base.quib", *snapshot));
  project = {};
  EXPECT_EQ(open_project(root(), "p").error().message(),
            "document schema version 2 is newer than supported (1); please upgrade kiv");
}

TEST_F(ProjectTest, BootstrapFromPeerDelta) {
  auto origin = create_project(root(), "origin");
  ASSERT_TRUE(origin);
  ASSERT_TRUE(add_task(*origin, task_id("A"), "A"));
  // Updates since an empty version are all changes from the very first, so the peer needs nothing
  // beforehand.
  auto full = origin->doc->export_blob(quib::ExportMode::updates({}));
  ASSERT_TRUE(full);
  std::string origin_id = *read_project_id(*origin);
  origin = {};

  auto copy = bootstrap_project(root(), "copy", *full);
  ASSERT_TRUE(copy) << chain(copy.error());
  // The copy keeps the identity of the project it came from, under another local name, and does
  // not get a new id.
  EXPECT_EQ(*read_project_id(*copy), origin_id);
  EXPECT_EQ(titles(*copy), std::vector<std::string>{"A"});
  copy = {};
  EXPECT_TRUE(fs::exists(root() / ".bindings.lock"));
  EXPECT_TRUE(entries(project_dir(root(), "copy") / "changes").empty());
  // Bootstrap leaves the bindings' lock file behind but binds no folder to the project.
  EXPECT_FALSE(read_bindings(root())->bindings.size());
  auto reopened = open_project(root(), "copy");
  ASSERT_TRUE(reopened);
  // Read back from disk, which shows that the tasks are in the base, as `changes/` was empty.
  EXPECT_EQ(titles(*reopened), std::vector<std::string>{"A"});

  auto twice = bootstrap_project(root(), "copy", *full);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "project 'copy' already exists");

  // A delta without a project id: refused, and the name stays free.
  quib::QuibDoc bare = quib::QuibDoc::new_doc();
  bare.start_auto_commit();
  // The delta has a change that imports well but nothing under `meta`, so the refusal comes from
  // the identity check and not from the import.
  ASSERT_TRUE(bare.get_map("tasks").insert("k", true));
  auto bare_delta = bare.export_blob(quib::ExportMode::updates({}));
  ASSERT_TRUE(bare_delta);
  auto refused = bootstrap_project(root(), "bare", *bare_delta);
  ASSERT_FALSE(refused);
  EXPECT_EQ(chain(refused.error()),
            "bootstrap delta is missing required project identity\nmissing meta.project_id in project doc");
  EXPECT_FALSE(fs::exists(project_dir(root(), "bare")));

  auto garbage = bootstrap_project(root(), "garbage", bytes_of("nope"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "failed to import bootstrap delta from peer");
  // Refused at the import itself, and here too no project folder may remain.
  EXPECT_FALSE(fs::exists(project_dir(root(), "garbage")));
}

// The base snapshot of a bootstrapped project holds only the changes that
// entered the op log: those of the delta that wait for changes the peer did
// not send are in no file afterwards, so the user is told how many.
TEST_F(ProjectTest, BootstrapWarnsOfChangesThatWaitForMissingDependencies) {
  auto origin = create_project(root(), "origin");
  ASSERT_TRUE(origin);
  const quib::PeerID peer = origin->doc->peer_id();
  ASSERT_TRUE(add_task(*origin, task_id("A"), "A"));
  // Counters number one peer's operations in order, and `end_of` gives the first one not yet used.
  // The span from 0 to `after_a` thus holds all the peer wrote up to task A, and the one from
  // `after_a` to `after_b`, left out of the export below, holds task B.
  const quib::Counter after_a = origin->doc->oplog_vv().end_of(peer);
  ASSERT_TRUE(add_task(*origin, task_id("B"), "B"));
  const quib::Counter after_b = origin->doc->oplog_vv().end_of(peer);
  ASSERT_TRUE(add_task(*origin, task_id("C"), "C"));
  ASSERT_TRUE(add_task(*origin, task_id("D"), "D"));
  const quib::Counter after_d = origin->doc->oplog_vv().end_of(peer);
  // Everything but B's change, on which the change of C and D (one change
  // once stored) depends.
  auto gapped = origin->doc->export_blob(
      quib::ExportMode::UpdatesInRange{{quib::IdSpan(peer, 0, after_a), quib::IdSpan(peer, after_b, after_d)}});
  ASSERT_TRUE(gapped);
  auto whole = origin->doc->export_blob(quib::ExportMode::updates({}));
  ASSERT_TRUE(whole);
  origin = {};

  struct Case {
    const char* name;
    // Points at the exports above, which outlive the table.
    const std::vector<std::uint8_t>* delta;
    std::vector<std::string> titles;
    std::string warning;
  };
  // Without B, the later change cannot enter the history, so A alone is loaded and one change is
  // counted as waiting. The complete delta is the control: four titles and no output.
  const std::vector<Case> cases = {
      {"gapped", &*gapped, {"A"},
       "warning: 1 change(s) of the bootstrap delta wait for missing dependencies and are not kept in project "
       "'gapped'\n"},
      {"whole", &*whole, {"A", "B", "C", "D"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    auto copy = bootstrap_project(root(), c.name, *c.delta);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(copy) << chain(copy.error());
    // The whole of the error output is compared, so an extra warning would fail the test as well.
    EXPECT_EQ(err, c.warning);
    EXPECT_EQ(titles(*copy), c.titles);
  }
}

TEST_F(ProjectTest, ReadOnlyProjectRefusesWrites) {
  ASSERT_TRUE(create_project(root(), "p"));
  auto project = open_project(root(), "p");
  ASSERT_TRUE(project);
  EXPECT_EQ(add_task(*project, task_id("A")).error().message(), "project 'p' is not open for writing");
  // The bytes are no engine blob, yet the error is about write access, not about them.
  EXPECT_EQ(write_delta_file(*project, bytes_of("x")).error().message(), "project 'p' is not open for writing");
  EXPECT_EQ(compact_deltas(*project).error().message(), "project 'p' is not open for writing");
  // The three refusals must also leave no file behind.
  EXPECT_TRUE(entries(project->dir() / "changes").empty());
}

}  // namespace
}  // namespace kiv

namespace kiv {
namespace {

// Helper threads serve only a read of every task of a large project:
// starting them for a read of a few tasks, or of a small project, costs
// more than it saves.
TEST(LoadThreads, HelpersOnlyForAWholeReadOfALargeProject) {
  struct Case {
    StateRead tasks;
    std::uintmax_t snapshot_bytes;
    bool helpers;
  };
  // The sizes are 4 MiB (4194304 bytes) and 300 KiB (307200 bytes), so the limit lies somewhere
  // between them. Helpers are expected when both conditions hold, and either one missing is enough
  // to rule them out.
  const Case cases[] = {
      {StateRead::kEveryTask, std::uintmax_t{4} << 20, true},
      {StateRead::kFewTasks, std::uintmax_t{4} << 20, false},
      {StateRead::kEveryTask, std::uintmax_t{300} << 10, false},
      {StateRead::kFewTasks, std::uintmax_t{300} << 10, false},
  };
  for (const Case& c : cases) {
    const unsigned threads = load_threads({.tasks = c.tasks}, c.snapshot_bytes);
    // One thread means the caller works alone. The exact number of helpers is left open, and only
    // whether there are some is checked.
    EXPECT_EQ(threads != 1, c.helpers) << "few tasks " << (c.tasks == StateRead::kFewTasks) << ", snapshot of "
                                       << c.snapshot_bytes << " bytes";
  }
}

}  // namespace
}  // namespace kiv
