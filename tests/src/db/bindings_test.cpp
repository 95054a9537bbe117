/*
 * Checks which project names are accepted, how bindings.json is written and read, and how a
 * directory resolves to a project through it. The fixture tests work on real files in a fresh
 * HOME, so bindings.json does not exist until a test binds, writes or spits it. Bindings made by
 * one call are read back through read_bindings or by resolving a directory, and error texts are
 * compared word for word.
 */
#include "src/db/bindings.h"

#include <gtest/gtest.h>

#include "src/db/paths.h"
#include "tests/src/db/db_fixture.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using BindingsTest = DbTest;

TEST(ProjectName, Validation) {
  struct Case {
    std::string name;
    std::string error;  // empty when accepted
  };
  // Only the whole names "." and ".." are refused for their dots: ".hidden" and "..." pass.
  // Control characters are refused even as two UTF-8 bytes (c2 85 is U+0085), while other
  // non-ASCII text passes. The NUL case gives explicit lengths because a plain literal would end
  // at the NUL: 22 characters of text and quote, 5 of name and 1 closing quote make 28.
  const Case cases[] = {
      {"", "project name cannot be empty"},
      {"/", "invalid project name '/'"},
      {"a/b", "invalid project name 'a/b'"},
      {"a\\b", "invalid project name 'a\\b'"},
      {".", "invalid project name '.'"},
      {"..", "invalid project name '..'"},
      {"tab\there", "invalid project name 'tab\there'"},
      {std::string("nul\0x", 5), std::string("invalid project name 'nul\0x'", 28)},
      {"del\x7f", "invalid project name 'del\x7f'"},
      {"c1\xc2\x85", "invalid project name 'c1\xc2\x85'"},
      {"kiv", ""},
      {" leading space", ""},
      {".hidden", ""},
      {"...", ""},
      {"\xc3\xa9t\xc3\xa9", ""},
  };
  for (const Case& c : cases) {
    auto valid = validate_project_name(c.name);
    EXPECT_EQ(valid ? "" : valid.error().message(), c.error) << c.name;
  }
}

TEST_F(BindingsTest, FileBytesArePrettyAndSorted) {
  struct Case {
    std::map<std::string, std::string> bindings;
    std::string bytes;
  };
  // The map orders its keys, so "/z" is given first but written after "/a\"q". The file ends at
  // the closing brace, without a newline.
  const Case cases[] = {
      {{}, "{\n  \"bindings\": {}\n}"},
      {{{"/w", "web"}}, "{\n  \"bindings\": {\n    \"/w\": \"web\"\n  }\n}"},
      {{{"/z", "last"}, {"/a\"q", "first"}},
       "{\n  \"bindings\": {\n    \"/a\\\"q\": \"first\",\n    \"/z\": \"last\"\n  }\n}"},
  };
  for (const Case& c : cases) {
    // root() does not exist at the first write, so write_bindings has to create it.
    ASSERT_TRUE(write_bindings(root(), BindingsFile{c.bindings}));
    EXPECT_EQ(slurp(root() / "bindings.json"), c.bytes);
    auto back = read_bindings(root());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bindings, c.bindings);
  }
}

TEST_F(BindingsTest, ReadingRules) {
  auto missing = read_bindings(root());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->bindings.empty());

  // An object without a "bindings" key counts as having no bindings; only a wrong shape is an
  // error.
  spit(root() / "bindings.json", "{\"other\": 1}");
  EXPECT_TRUE(read_bindings(root())->bindings.empty());

  std::string path = (root() / "bindings.json").string();
  // The last case repeats the key: a parser that let the later value win would silently drop the
  // binding of "/a".
  for (std::string_view bad : {"{\"bindings\": 5}", "{\"bindings\": {\"/a\": 1}}", "[1]", "{",
                               "{\"bindings\": {\"/a\": \"p\"}, \"bindings\": {}}"}) {
    spit(root() / "bindings.json", bad);
    auto read = read_bindings(root());
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error().message(), "invalid bindings file '" + path + "'") << bad;
    EXPECT_FALSE(read.error().causes().empty());
  }

  // Only "does not exist" means no bindings: a bindings.json that cannot be
  // read is reported, and binding does not overwrite it.
  fs::remove(root() / "bindings.json");
  // A directory in the file's place makes reading fail whatever the user's permissions are. The
  // file is removed first because a directory cannot be created over it.
  fs::create_directories(root() / "bindings.json");
  auto unreadable = read_bindings(root());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "failed reading bindings from '" + path + "'");
  EXPECT_FALSE(bind_current_dir(home(), "p"));
  EXPECT_TRUE(fs::is_directory(root() / "bindings.json"));
}

// A fake project: selection and binding only look for base.quib.
void make_project(const fs::path& root, const std::string& name) {
  fs::create_directories(project_dir(root, name));
  std::ofstream(project_dir(root, name) / "base.quib") << "";
}

TEST_F(BindingsTest, SelectionPicksTheDeepestBoundAncestor) {
  fs::path w = home() / "w";
  for (const char* dir : {"w/app/src", "w/other", "x", "w/application"}) fs::create_directories(home() / dir);
  fs::create_directory_symlink(w / "app", home() / "link");
  ASSERT_TRUE(bind_current_dir(w, "outer"));
  ASSERT_TRUE(bind_current_dir(w / "app", "inner"));

  // An empty project means that resolution succeeds but finds no bound ancestor.
  struct Case {
    fs::path dir;
    std::optional<std::string> project;
  };
  // "w/application" begins with the text "w/app" but is not below it, so ancestors must be
  // compared by whole components. Links and ".." are resolved first: link/src is w/app/src, and
  // w/app/src/../.. is w, which gives "outer".
  const Case cases[] = {
      {w / "app" / "src", "inner"},   {w / "app", "inner"},   {w / "other", "outer"},
      {w / "application", "outer"},   {home() / "x", std::nullopt}, {home() / "link" / "src", "inner"},
      {w / "app" / "src" / ".." / "..", "outer"},
  };
  for (const Case& c : cases) {
    auto name = resolve_project_name(c.dir, root(), std::nullopt);
    ASSERT_TRUE(name) << c.dir;
    EXPECT_EQ(*name, c.project) << c.dir;
  }

  // An explicit name wins and needs no readable bindings.
  spit(root() / "bindings.json", "not json");
  auto named = resolve_project_name(w / "app", root(), std::string("chosen"));
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, "chosen");
  EXPECT_FALSE(resolve_project_name(w / "app", root(), std::nullopt));
  // An explicit empty name is an error and does not fall back to the bindings.
  auto empty = resolve_project_name(w, root(), std::string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "project name cannot be empty");

  // bindings.json is still unparsable here, so this message also shows that the directory is
  // resolved before the bindings are read.
  auto gone = resolve_project_name(home() / "nope", root(), std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "failed to canonicalize '" + (home() / "nope").string() + "'");
}

TEST_F(BindingsTest, BindUnbindDeleteAndList) {
  fs::create_directories(home() / "a" / "sub");
  fs::create_directories(home() / "b");
  // A directory without base.quib is no project: it cannot be bound or deleted, and the list
  // leaves it out.
  fs::create_directories(project_dir(root(), "no-base"));
  make_project(root(), "zeta");
  make_project(root(), "alpha");

  auto unknown = bind_project(home() / "a", "no-base");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "project 'no-base' not found. Run 'kiv project list' to list known projects");

  ASSERT_TRUE(bind_project(home() / "a", "zeta"));
  ASSERT_TRUE(bind_project(home() / "a", "alpha"));  // replaces
  ASSERT_TRUE(bind_project(home() / "b", "alpha"));  // adds
  std::map<std::string, std::string> expected = {{(home() / "a").string(), "alpha"}, {(home() / "b").string(), "alpha"}};
  EXPECT_EQ(read_bindings(root())->bindings, expected);

  // Unbinding needs the exact directory. It does not climb to the bound parent "a" as selection
  // would.
  auto sub = unbind_current_dir(home() / "a" / "sub");
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), "path '" + (home() / "a" / "sub").string() + "' is not bound to any project");
  ASSERT_TRUE(unbind_current_dir(home() / "b"));
  EXPECT_EQ(read_bindings(root())->bindings.size(), 1u);

  EXPECT_EQ(*list_project_names(root()), (std::vector<std::string>{"alpha", "zeta"}));
  ASSERT_TRUE(bind_project(home() / "b", "zeta"));
  // At this point "a" is bound to "alpha" and "b" to "zeta"; deleting "alpha" must take the first
  // binding with it and leave the second.
  ASSERT_TRUE(delete_project("alpha"));
  EXPECT_EQ(read_bindings(root())->bindings,
            (std::map<std::string, std::string>{{(home() / "b").string(), "zeta"}}));
  EXPECT_FALSE(fs::exists(project_dir(root(), "alpha")));
  EXPECT_EQ(*list_project_names(root()), std::vector<std::string>{"zeta"});
  auto again = delete_project("alpha");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "project 'alpha' not found");
  EXPECT_EQ(delete_project("no-base").error().message(), "project 'no-base' not found");
}

}  // namespace
}  // namespace kiv
