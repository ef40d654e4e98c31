/*
 * Runs the installer against real files in a temporary home and checks what lands on disk. The
 * Setup tests put a small shell script in place of the executable, then check file modes, the
 * configuration as read back, and what login shells start. The PathEdits tests write Config.toml
 * directly, add or remove roots through the fixture's wrappers, and read the list back with
 * InitInfo::create. TempHome redirects HOME and DOVRANEL_DIR for the whole process, so one must be
 * alive while installer code runs, and these tests cannot run side by side in one process.
 */
#include "install.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "installer_testutil.h"

namespace dovranel::install {
namespace {

namespace fsys = std::filesystem;
using testutil::TempDir;

using testutil::error_of;
using testutil::mode_of;
using testutil::read_text;
using testutil::write_text;

// Counts occurrences that do not overlap: the search resumes after the whole match, so "aa" is
// found once in "aaa". `part` must not be empty, or the position would never advance.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

using testutil::TempHome;

const Uuid kMachine = *Uuid::parse("0f6c2a54-3b1e-4d7a-9c2f-5e8b1a4d6c73");

// A stand-in for the program: records its arguments, one per line, in `record`.
fsys::path stand_in(const fsys::path& dir, const fsys::path& record) {
  fsys::path exe = dir / "stand-in";
  // Appending means that two starts leave six lines instead of three, so an extra start shows up
  // in the record. The path sits in single quotes, so it must not contain one; that is why records
  // go under root() and not under main().
  write_text(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.native() + "'\n");
  // A file from write_text has no execute bit, and the login shells have to be able to run this
  // one.
  fsys::permissions(exe, fsys::perms::owner_all);
  return exe;
}

// The credentials carry no encryption password while the detail does; the first test relies on
// this to see the password reach the stored credentials.
Setup make_setup(const TempHome& h, const fsys::path& exe) {
  Setup s;
  s.maindir = h.main();
  s.credentials = {"alice@example.com", "token", std::nullopt};
  s.prop.daemon = true;
  s.prop.log_level = "info";
  s.prop.source_of_truth = prot::SourceOfTruth::server();
  s.detail = {true, true, std::string("pass")};
  s.unique_id = kMachine;
  s.overwrite = true;
  s.executable = exe;
  return s;
}

// Takes the setup by value because run() is called on an rvalue and may use it up. The captured
// output is dropped and the status alone comes back.
Status run_quietly(Setup s) {
  testing::internal::CaptureStdout();
  Status r = std::move(s).run();
  testing::internal::GetCapturedStdout();
  return r;
}

TEST(Setup, WritesAnOwnerOnlyInstallationThatLoginShellsStart) {
  TempHome h;
  const fsys::path record = h.root() / "args";
  write_text(h.home() / ".profile", "# old profile\n");
  // A bash login shell reads the first of .bash_profile, .bash_login and .profile that exists, so
  // this empty file hides .profile from bash. Setup has to make it work as well for the bash round
  // at the end to pass.
  write_text(h.home() / ".bash_profile", "");
  // A detail file from an earlier setup, readable by others.
  fsys::create_directories(h.main());
  ::chmod(h.main().c_str(), 0755);
  write_text(h.main() / "detail.toml", "old");
  ::chmod((h.main() / "detail.toml").c_str(), 0644);

  ASSERT_OK(run_quietly(make_setup(h, stand_in(h.root(), record))));
  EXPECT_EQ(mode_of(h.main()), 0700u);
  EXPECT_EQ(mode_of(h.main() / "Config.toml"), 0600u);
  EXPECT_EQ(mode_of(h.main() / "detail.toml"), 0600u);
  EXPECT_EQ(read_text(h.main() / "detail.toml"),
            "start_on_login = true\nadd_to_path = true\ne2e_encryption_password = \"pass\"\n");
  EXPECT_FALSE(fsys::exists(h.root() / "stand-in"));  // moved, not copied
  EXPECT_TRUE(fsys::exists(h.main() / "dovranel"));

  auto info = config::InitInfo::create(h.main());
  ASSERT_OK(info);
  config::UserConfig want;
  // The password was given in the setup's detail, not in its credentials, yet the configuration
  // read back has it among the credentials.
  want.credentials = {"alice@example.com", "token", std::string("pass")};
  // This second setup is never run; it just supplies the same properties, so the empty executable
  // path does not matter.
  want.prop = make_setup(h, "").prop;
  want.unique_id = kMachine;
  want.routes[Uuid{}] = config::Route{"sync.example.com", 1234, false};
  EXPECT_EQ(info->config, want);
  EXPECT_EQ(info->config.routes.begin()->first.to_string(),
            "00000000-0000-0000-0000-000000000000");

  // Setup again adds no second copy of the lines, and creates no login file.
  const std::string profile = read_text(h.home() / ".profile");
  // The first run moved the script away, so a new one is made for the second.
  ASSERT_OK(run_quietly(make_setup(h, stand_in(h.root(), record))));
  EXPECT_EQ(read_text(h.home() / ".profile"), profile);
  EXPECT_EQ(count(profile, "daemon start --quiet"), 1u) << profile;
  EXPECT_EQ(count(profile, "export PATH="), 1u) << profile;
  // Finding the text at position 0 shows that the user's own lines stay in front of the added
  // ones.
  EXPECT_EQ(profile.rfind("# old profile\n", 0), 0u);
  EXPECT_FALSE(fsys::exists(h.home() / ".bashrc"));

  // Both login shells start the installed program with exactly its three arguments, and find
  // the main directory, named as it is, on the search path.
  for (const char* shell : {"sh", "bash"}) {
    SCOPED_TRACE(shell);
    // The script appends, so lines left by the sh round would spoil the check for bash.
    fsys::remove(record);
    std::string path = testutil::run_command(
        "env -i HOME=" + action::shell_quote(h.home().native()) + " PATH=/usr/bin:/bin " + shell +
        " -l -c 'printf %s \"$PATH\"' </dev/null");
    EXPECT_EQ(read_text(record), "daemon\nstart\n--quiet\n");
    // The directory's name holds a space, both kinds of quote and a literal $HOME, so this prefix
    // matches only if the line in the login file quotes them all and expands nothing.
    EXPECT_EQ(path.rfind(h.main().native() + ":", 0), 0u) << path;
  }
}

TEST(Setup, KeepsAConfigurationItMayNotOverwriteAndCreatesNoLoginFiles) {
  TempHome h;
  fsys::create_directories(h.main() / "keep");
  ::chmod(h.main().c_str(), 0755);
  // This is not valid TOML, so setup has to succeed without a configuration it can parse.
  write_text(h.main() / "Config.toml", "hand written\n");
  install::Setup s = make_setup(h, stand_in(h.root(), h.root() / "args"));
  s.overwrite = false;
  ASSERT_OK(run_quietly(std::move(s)));
  EXPECT_EQ(read_text(h.main() / "Config.toml"), "hand written\n");
  EXPECT_TRUE(fsys::exists(h.main() / "keep"));
  EXPECT_EQ(mode_of(h.main()), 0700u);
  EXPECT_TRUE(fsys::exists(h.main() / "detail.toml"));
  // The temporary home starts without login files, and make_setup asks for both start on login and
  // the search path; even so, neither file may appear.
  EXPECT_FALSE(fsys::exists(h.home() / ".profile"));
  EXPECT_FALSE(fsys::exists(h.home() / ".bash_profile"));
}

// ---- Adding and removing paths ---------------------------------------------------------------

// A main directory with a configuration of the given roots; the tests edit it.
class PathEdits : public ::testing::Test {
 protected:
  PathEdits() {
    fsys::create_directories(h_.main());
    // Roots are stored in canonical form, so the expected paths must be canonical too, or the
    // comparisons would fail where the temporary directory is reached through a link.
    data_ = fsys::canonical(h_.root()) / "data";
    fsys::create_directories(data_ / "a");
    fsys::create_directories(data_ / "b");
  }

  // Replaces the whole file without going through AddPath, so a test can start from lists that
  // adding would refuse or rewrite, such as the same path twice or a path through a link.
  void configure(std::vector<config::Sync> roots) {
    config::UserConfig c;
    c.credentials = {"u", "t", std::nullopt};
    c.prop.log_level = "info";
    c.unique_id = kMachine;
    c.sync = std::move(roots);
    write_text(config_path(), *c.to_toml());
  }
  fsys::path config_path() const { return h_.main() / "Config.toml"; }
  // A configuration that cannot be read is recorded as a failure and gives an empty list, so the
  // calling test carries on.
  std::vector<config::Sync> roots() const {
    auto info = config::InitInfo::create(h_.main());
    EXPECT_TRUE(info.ok()) << error_of(info);
    return info.ok() ? info->config.sync : std::vector<config::Sync>{};
  }

  // Adds `sync`; `answer` answers every question, and the questions asked are kept.
  Status add(config::Sync sync, bool answer = true, bool replace = false) {
    ReadConfig read = [this] { return config::InitInfo::create(h_.main()); };
    AskYesNo ask = [this, answer](std::string_view q, bool default_yes) -> Result<bool> {
      // Each question put to the user must offer yes as its default.
      EXPECT_TRUE(default_yes);
      questions_.emplace_back(q);
      return answer;
    };
    testing::internal::CaptureStdout();
    Status r = AddPath{std::move(sync), replace}.run(log_, read, ask);
    printed_ = testing::internal::GetCapturedStdout();
    return r;
  }
  Status remove(fsys::path path) {
    testing::internal::CaptureStdout();
    Status r = RemovePath{std::move(path)}.run(log_);
    printed_ = testing::internal::GetCapturedStdout();
    return r;
  }

  TempHome h_;
  fsys::path data_;
  action::ActionLogger log_;
  // Grows over successive calls of add(); a test that checks one call on its own clears it first.
  std::vector<std::string> questions_;
  // Output of the latest add() or remove(), overwritten by the next.
  std::string printed_;
};

config::Sync root(fsys::path p, std::string folder = "default",
                  config::Mode mode = config::Mode::PushPull) {
  return config::Sync{std::move(p), mode, std::move(folder), {}};
}

TEST_F(PathEdits, AddingStoresTheCanonicalDirectoryAtTheEnd) {
  configure({root(data_ / "b")});
  // "~/" is the home directory; a missing directory is created.
  ASSERT_OK(add(root("~/code/../code2/")));
  // "~/code/../code2/" must end up as code2 directly under the home: the ".." is folded away and
  // the trailing slash dropped. canonical() throws if the directory was not created.
  const fsys::path made = fsys::canonical(h_.home() / "code2");
  EXPECT_EQ(printed_.rfind("Created ", 0), 0u) << printed_;
  // A path through a link is stored resolved.
  fsys::create_directory_symlink(data_ / "a", h_.root() / "link");
  ASSERT_OK(add(root(h_.root() / "link", "f")));
  EXPECT_EQ(roots(),
            (std::vector<config::Sync>{root(data_ / "b"), root(made), root(data_ / "a", "f")}));
  // Re-adding an identical entry asks nothing and moves it to the end.
  ASSERT_OK(add(root(data_ / "b")));
  // The list was never cleared, so this covers all three adds above.
  EXPECT_TRUE(questions_.empty());
  EXPECT_EQ(roots(),
            (std::vector<config::Sync>{root(made), root(data_ / "a", "f"), root(data_ / "b")}));
  EXPECT_EQ(mode_of(config_path()), 0600u);
}

TEST_F(PathEdits, OverlappingRootsInAnyFolderAreRefusedUnlessGivenUp) {
  const fsys::path elsewhere = fsys::canonical(h_.root()) / "elsewhere";
  fsys::create_directories(elsewhere);
  struct Case {
    const char* name;
    config::Sync existing;
    config::Sync added;
    bool answer;
    bool replace;
    std::string error;  // empty: the added root replaces the existing one
    bool asked;
  } cases[] = {
      {"inside, same folder, yes", root(data_, "f"), root(data_ / "a", "f"), true, false, "", true},
      {"inside, same folder, no", root(data_, "f"), root(data_ / "a", "f"), false, false,
       "conflict", true},
      {"around, other folder, no", root(data_ / "a", "f"), root(data_, "g"), false, false,
       "conflict", true},
      {"same path, other mode, no", root(data_ / "a"),
       root(data_ / "a", "default", config::Mode::Pull), false, false, "conflict", true},
      {"inside, other folder, replaced", root(data_, "f"), root(data_ / "a", "g"), false, true, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    questions_.clear();
    // The unrelated root comes first in the list and must survive in its place, whichever way the
    // conflict is settled.
    configure({root(elsewhere, "x"), c.existing});
    const std::string before = read_text(config_path());
    Status r = add(c.added, c.answer, c.replace);
    if (c.error.empty()) {
      ASSERT_OK(r);
      // In the first case the list goes from {elsewhere, data} to {elsewhere, data/a}: the
      // conflicting root is dropped and the new one is put at the end.
      EXPECT_EQ(roots(), (std::vector<config::Sync>{root(elsewhere, "x"), c.added}));
    } else {
      EXPECT_EQ(error_of(r), c.error);
      EXPECT_EQ(read_text(config_path()), before);  // byte for byte
    }
    if (c.asked) {
      EXPECT_EQ(questions_, (std::vector<std::string>{"New path conflicts with existing path " +
                                                      c.existing.path.native() +
                                                      ". Stop syncing it?"}));
    } else {
      // The replaced case also sets the answer to no, so its success shows that `replace` settles
      // the conflict without consulting the user.
      EXPECT_TRUE(questions_.empty());
    }
  }
  // A disjoint root in the same folder is added without a question; /data/ab is not inside
  // /data/a.
  questions_.clear();
  fsys::create_directories(data_ / "ab");
  configure({root(data_ / "a", "f")});
  ASSERT_OK(add(root(data_ / "ab", "f")));
  EXPECT_TRUE(questions_.empty());
}

TEST_F(PathEdits, RefusedAddsLeaveTheFileAlone) {
  configure({root(data_ / "a")});
  const std::string before = read_text(config_path());
  write_text(data_ / "file", "x");
  EXPECT_EQ(error_of(add(root(data_ / "file"))), "not a directory");
  write_text(h_.root() / "blocker", "x");
  // Here the directory does not exist yet and creating it fails, because its parent is a regular
  // file; the add above fails on a path that exists but is a file.
  EXPECT_EQ(error_of(add(root(h_.root() / "blocker" / "sub"))),
            "Creating directory: Not a directory (os error 20)");
  EXPECT_EQ(read_text(config_path()), before);
}

// What `sync` with one path checks before it asks another machine anything: the same refusals
// as adding, without creating or changing anything.
TEST_F(PathEdits, ANewRootIsCheckedWithoutChangingAnything) {
  write_text(data_ / "file", "x");
  fsys::create_directory_symlink(data_ / "a", h_.root() / "to-dir");
  fsys::create_symlink(data_ / "file", h_.root() / "to-file");
  struct Case {
    fsys::path path;
    std::string error;  // empty: accepted
  } cases[] = {
      {data_ / "a", ""},
      {data_ / "missing" / "deeper", ""},
      {"~/not-yet", ""},
      {h_.root() / "to-dir", ""},
      {data_ / "file", (data_ / "file").native() + " is not a directory"},
      {data_ / "file" / "sub", (data_ / "file").native() + " is not a directory"},
      {h_.root() / "to-file", (h_.root() / "to-file").native() + " is not a directory"},
  };
  // Missing directories are accepted at any depth. For data/file/sub the error names data/file,
  // the part that is in the way, while for a link to a file it names the link as typed and not its
  // target.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.native());
    Status r = check_new_root(c.path);
    if (c.error.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  EXPECT_FALSE(fsys::exists(data_ / "missing"));
  EXPECT_FALSE(fsys::exists(h_.home() / "not-yet"));
}

TEST_F(PathEdits, RemovingMatchesTypedCanonicalAndStoredForms) {
  fsys::create_directory_symlink(data_ / "b", h_.root() / "to-b");
  fsys::create_directories(data_ / "gone");
  // Written as they stand, so the third root keeps its link instead of the resolved path that
  // adding would store.
  configure({root(data_ / "a", "f"), root(data_ / "a", "g"), root(h_.root() / "to-b"),
             root(data_ / "gone")});
  // The typed path, whatever its folder: both entries of /data/a go.
  ASSERT_OK(remove(data_ / "a" / ""));
  // The stored path is a link: its canonical form matches the real directory.
  ASSERT_OK(remove(data_ / "b"));
  // A directory deleted after it was configured goes by its stored path.
  fsys::remove(data_ / "gone");
  ASSERT_OK(remove(data_ / "gone"));
  EXPECT_TRUE(roots().empty());

  configure({root(data_ / "a"), root("/x\"y")});
  const std::string before = read_text(config_path());
  // The message lists the configured paths in quotes with inner quotes escaped, so /x"y appears as
  // "/x\"y".
  EXPECT_EQ(error_of(remove(data_ / "b")),
            (data_ / "b").native() + " is not a path that's currently being synced (current "
                                     "paths are: [\"" + (data_ / "a").native() +
                "\", \"/x\\\"y\"])");
  EXPECT_EQ(read_text(config_path()), before);
}

TEST_F(PathEdits, ConcurrentEditsAreAllKept) {
  configure({});
  constexpr int kThreads = 6, kEach = 5;
  std::vector<fsys::path> dirs;
  for (int t = 0; t < kThreads * kEach; ++t) {
    dirs.push_back(data_ / "many" / std::to_string(t));
    fsys::create_directories(dirs.back());
  }
  // Passed as a callback, so AddPath itself decides when to read. An edit based on a list read
  // before another thread's write would lose that thread's root.
  ReadConfig read = [this] { return config::InitInfo::create(h_.main()); };
  AskYesNo never = [](std::string_view, bool) -> Result<bool> {
    ADD_FAILURE() << "asked";
    return false;
  };
  // Captured once around all the threads and not through add(), because gtest allows one stdout
  // capture at a time.
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      action::ActionLogger log;
      // Each thread has its own slice of `dirs`: thread 2 at step 3 adds dirs[13]. Folder names f0
      // to f4 recur in every thread, so roots of one folder are added at the same time.
      for (int i = 0; i < kEach; ++i)
        EXPECT_OK(AddPath{root(dirs[t * kEach + i], "f" + std::to_string(i))}.run(log, read, never));
    });
  }
  // The threads use `dirs`, `read` and `never` by reference, so they must end before these go, and
  // before the list is read.
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStdout();
  auto got = roots();
  // Thirty entries, together with each of the thirty distinct directories being found below, mean
  // that none was lost and none stored twice.
  EXPECT_EQ(got.size(), dirs.size());
  for (const auto& d : dirs)
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const config::Sync& s) {
      return s.path == d;
    })) << d;
}

TEST(FolderNames, LastComponentAndInferredNames) {
  struct Last {
    const char* path;
    const char* name;
  } lasts[] = {{"/home/u/code/", "code"}, {"/", ""}, {"a/..", "a"}, {".", ""}, {"", ""},
               {"x/./", "x"}};
  // Trailing slashes and "." or ".." components are skipped, not resolved: "a/.." gives "a", and a
  // path with nothing else gives an empty name.
  for (const auto& c : lasts) EXPECT_EQ(last_component(c.path), c.name) << c.path;

  TempHome h;
  fsys::create_directories(h.main());
  config::UserConfig c;
  c.credentials = {"u", "t", std::nullopt};
  c.prop.log_level = "info";
  c.unique_id = kMachine;
  c.sync = {root("/srv/photos"), root("/")};
  write_text(h.main() / "Config.toml", *c.to_toml());
  auto local = [](const char* p) { return config::PathSpec{config::PathSpec::Local{p}}; };
  auto remote = [](const char* p) { return config::PathSpec{config::PathSpec::Remote{"host", p}}; };
  EXPECT_EQ(infer_folder_name(local("/srv/data/")), "data");
  // This root is configured under the folder "default", yet the name still comes from the path.
  EXPECT_EQ(infer_folder_name(local("/srv/photos/")), "photos");
  EXPECT_EQ(infer_folder_name(local("/")), "default");  // configured, with no name
  EXPECT_EQ(infer_folder_name(remote("")), "default");
  EXPECT_EQ(infer_folder_name(remote(".")), "default");  // not this machine's current directory
  EXPECT_EQ(infer_folder_name(remote("~/work")), "work");
  // Without a configuration file the fallback name must still come back.
  fsys::remove(h.main() / "Config.toml");
  EXPECT_EQ(infer_folder_name(local("/")), "default");
}

}  // namespace
}  // namespace dovranel::install
