/*
 * Runs the two-location form of the sync command against a config file on disk, with the remote
 * install replaced by a callback that only records its argument. A test passes two paths and a
 * mode to `run`, which captures the printed text in `out_` and adds the remote end to `remote_`.
 * `ends` then reads the config file again and lists its syncs before the recorded remote ends, so
 * one comparison covers both machines. `out_` is overwritten by each run, while `remote_` grows
 * until a test clears it.
 */
#include "two_location.h"

#include "installer_testutil.h"

namespace dovranel::two_location {
namespace {

namespace fsys = std::filesystem;
using testutil::error_of;
using testutil::read_text;
using testutil::TempHome;
using testutil::write_text;

size_t count(const std::string& text, const std::string& part) {
  // The search resumes behind each match, so matches do not overlap: "aa" is found twice in
  // "aaaa". `part` must not be empty, or the position would never advance.
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

// What one end received.
struct End {
  std::string where;  // "local <path>" or "remote <host>:<path>"
  std::string folder;
  config::Mode mode;
  std::vector<std::string> exclude;
  friend bool operator==(const End&, const End&) = default;
};

// Used by the test library to print an end when a comparison fails. `exclude` takes part in the
// comparison but is not shown.
std::ostream& operator<<(std::ostream& os, const End& e) {
  return os << e.where << " folder=" << e.folder << " mode=" << e.mode.text();
}

class CreateSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fsys::create_directories(home_.main());
    write_text(home_.main() / config::kConfigFileName, *config::UserConfig{}.to_toml());
    // `canonical` needs an existing path, so it resolves only the root; the last two components
    // need not exist yet.
    local_ = fsys::canonical(home_.root()) / "a" / "code";
  }

  // Runs the command; the remote ends are recorded (and fail when `remote_fails`).
  Status run(const std::string& path1, const std::string& path2, config::Mode mode,
             bool remote_fails = false) {
    action::ActionLogger logger;
    const install::ReadConfig read = [&] { return config::InitInfo::create(home_.main()); };
    const install::AskYesNo ask = [](std::string_view, bool) -> Result<bool> { return true; };
    const RunRemoteInstall remote = [&](remote::RemoteInstall r) -> Status {
      // Recorded before the failure below, so an end whose install fails is still listed by
      // `ends`.
      remote_.push_back(End{"remote " + r.host + ":" + r.path.native(), r.folder, r.mode,
                            r.exclude});
      if (remote_fails) return Error("Permission denied");
      return ok_status();
    };
    CreateSync create{
        config::Location::from_str(path1), config::Location::from_str(path2), {"x"}, mode};
    // The capture must be ended before returning, so the status is held in `s` while the output is
    // fetched.
    testing::internal::CaptureStdout();
    Status s = std::move(create).run(logger, read, ask, remote);
    out_ = testing::internal::GetCapturedStdout();
    return s;
  }
  // The local ends now configured, then the remote ends run.
  std::vector<End> ends() {
    std::vector<End> out;
    Result<config::InitInfo> info = config::InitInfo::create(home_.main());
    EXPECT_TRUE(info.ok());
    for (const config::Sync& s : info->config.sync)
      out.push_back(End{"local " + s.path.native(), s.folder, s.mode, s.exclude});
    out.insert(out.end(), remote_.begin(), remote_.end());
    return out;
  }

  TempHome home_;
  fsys::path local_;
  std::vector<End> remote_;
  std::string out_;
};

TEST_F(CreateSyncTest, EachEndGetsItsFolderAndDirection) {
  struct Case {
    std::string path1, path2;
    config::Mode mode;
    std::vector<End> ends;
    // Two when both arguments are locations, one for each end; none when one of them already names
    // the folder.
    int rewrites;
  };
  const std::string l = local_.native();
  const std::vector<std::string> x = {"x"};
  // The mode is seen from path1. With Push and the local path first, the local end pushes and the
  // remote one pulls; with the remote path first, the local end pulls. A folder argument gets no
  // end of its own but supplies the name. In the second case the name is "data", from the remote
  // path, although the local directory is called "code".
  const Case cases[] = {
      {l,
       "host:/srv/code",
       config::Mode::Push,
       {{"local " + l, "code", config::Mode::Push, x},
        {"remote host:/srv/code", "code", config::Mode::Pull, x}},
       2},
      {"u@host:/srv/data",
       l,
       config::Mode::Push,
       {{"local " + l, "data", config::Mode::Pull, x},
        {"remote u@host:/srv/data", "data", config::Mode::Push, x}},
       2},
      {l,
       "host:code",
       config::Mode::PushPull,
       {{"local " + l, "code", config::Mode::PushPull, x},
        {"remote host:code", "code", config::Mode::PushPull, x}},
       2},
      {"dovranel://work",
       l,
       config::Mode::Push,
       {{"local " + l, "work", config::Mode::Pull, x}},
       0},
      {l,
       "dovranel://work",
       config::Mode::Pull,
       {{"local " + l, "work", config::Mode::Pull, x}},
       0},
      {":work",
       "host:dir",
       config::Mode::Pull,
       {{"remote host:dir", "work", config::Mode::Push, x}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path1 + " " + c.path2);
    // Without this reset, `ends` would also list the syncs and remote ends of earlier cases.
    fsys::remove_all(local_);
    write_text(home_.main() / config::kConfigFileName, *config::UserConfig{}.to_toml());
    remote_.clear();
    Status s = run(c.path1, c.path2, c.mode);
    ASSERT_TRUE(s.ok()) << s.error().text();
    EXPECT_EQ(ends(), c.ends);
    EXPECT_EQ(count(out_, "Rewrite: sync dovranel://"), static_cast<size_t>(c.rewrites)) << out_;
    // `rfind` with position 0 can match only at the start, so this requires the output to begin
    // with "sync ".
    EXPECT_EQ(out_.rfind("sync ", 0), 0u) << out_;
  }
  // The single-location commands, one per end.
  ASSERT_OK(run(l, "host:/srv/code", config::Mode::Push));
  EXPECT_NE(out_.find("Rewrite: sync dovranel://code " + l + "\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("Rewrite: sync dovranel://code host:/srv/code\n"), std::string::npos);
}

TEST_F(CreateSyncTest, TwoFoldersChangeNothing) {
  const std::string before = read_text(home_.main() / config::kConfigFileName);
  EXPECT_EQ(error_of(run("dovranel://a", ":b", config::Mode::PushPull)),
            "path1 and path2 cannot both be folders");
  // The refusal has to come before either side is touched: the config text is unchanged and no
  // remote install was recorded.
  EXPECT_EQ(read_text(home_.main() / config::kConfigFileName), before);
  EXPECT_TRUE(remote_.empty());
}

TEST_F(CreateSyncTest, AFailedRemoteEndKeepsTheLocalOneAndShowsTheSinglePathForm) {
  EXPECT_EQ(error_of(run(local_.native(), "host:code", config::Mode::PushPull, true)),
            "remote install failed");
  // One end comes from the config file, which is not rolled back, and one from the callback, which
  // recorded it before failing.
  ASSERT_EQ(ends().size(), 2u);
  EXPECT_EQ(ends()[0].where, "local " + local_.native());
  // The cause appears only in the printed text; the returned error is the general one checked
  // above.
  EXPECT_NE(out_.find("Remote install failed (Permission denied)\n"), std::string::npos) << out_;
  EXPECT_NE(out_.find("You can use single-path syntax instead:\n"
                      "dovranel sync ~/code (run on both machines)\n"),
            std::string::npos)
      << out_;
}

}  // namespace
}  // namespace dovranel::two_location
