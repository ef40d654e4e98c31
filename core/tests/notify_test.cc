#include "engine/notify.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/async_util.h"
#include "base/log.h"
#include "testutil.h"

namespace dovranel::notify {
namespace {

namespace stdfs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testutil::TempDir;

void write_text(const stdfs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
void append_text(const stdfs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::app) << text;
}

class NotifyTest : public ::testing::Test {
 protected:
  NotifyTest() { stdfs::create_directory(root_); }

  void start(std::vector<stdfs::path> excludes = {}, WatchOptions options = {}) {
    auto r = notify::start(root_, std::make_shared<const std::vector<stdfs::path>>(excludes),
                           std::move(options));
    ASSERT_OK(r);
    events_.emplace(std::move(r->events));
    watcher_.emplace(std::move(r->watcher));
  }

  // Makes a change in the root and returns every event up to and including the first one that
  // names it: since the kernel queues events in order, everything done before has been reported.
  std::vector<fs::WatchEvent> sync() {
    stdfs::path sentinel = "sentinel-" + std::to_string(++sentinels_);
    write_text(root_ / sentinel, "s");
    return until(sentinel);
  }
  // Every event up to the first one that names `sentinel`.
  std::vector<fs::WatchEvent> until(const stdfs::path& sentinel) {
    return until_event(sentinel, [&](const fs::WatchEvent& e) { return e.path == sentinel; });
  }
  // Every event up to the first rescan.
  std::vector<fs::WatchEvent> until_rescan() {
    return until_event("a rescan", [](const fs::WatchEvent& e) {
      return e.reason.find("[RESCAN]") != std::string::npos;
    });
  }
  template <class Last>
  std::vector<fs::WatchEvent> until_event(const stdfs::path& sentinel, Last last) {
    auto f = [&]() -> async_util::awaitable<std::vector<fs::WatchEvent>> {
      std::vector<fs::WatchEvent> out;
      for (;;) {
        auto r = co_await async_util::with_timeout(async_util::real_clock(),
                                                   std::chrono::seconds(30), events_->recv());
        if (!r.ok() || !r->has_value()) {
          ADD_FAILURE() << "the watcher did not report " << sentinel;
          co_return out;
        }
        bool done = last(**r);
        out.push_back(std::move(**r));
        if (done) co_return out;
      }
    };
    return rt_.block_on(f);
  }
  static std::set<stdfs::path> paths(const std::vector<fs::WatchEvent>& events) {
    std::set<stdfs::path> out;
    for (const auto& e : events) {
      if (e.path.native().rfind("sentinel-", 0) != 0) out.insert(e.path);
    }
    return out;
  }
  static std::string reasons(const std::vector<fs::WatchEvent>& events, const stdfs::path& p) {
    std::string out;
    for (const auto& e : events) {
      if (e.path == p) out += e.reason + "\n";
    }
    return out;
  }

  TempDir tmp_;
  stdfs::path root_ = tmp_.path() / "root";
  async_util::Runtime rt_{2};
  std::optional<async_util::Receiver<fs::WatchEvent>> events_;
  std::optional<Watcher> watcher_;
  int sentinels_ = 0;
};

TEST_F(NotifyTest, FileCreatedModifiedChmoddedAndDeleted) {
  start();
  write_text(root_ / "a", "1");
  append_text(root_ / "a", "2");
  ::chmod((root_ / "a").c_str(), 0600);
  stdfs::remove(root_ / "a");
  auto events = sync();
  EXPECT_EQ(paths(events), std::set<stdfs::path>{"a"});
  std::string r = reasons(events, "a");
  EXPECT_THAT(r, AllOf(HasSubstr("Event for a [CREATE]"), HasSubstr("WRITE"),
                       HasSubstr("CLOSE_WRITE"), HasSubstr("CHMOD"), HasSubstr("REMOVE")));
}

TEST_F(NotifyTest, NewDirectoryAndWhatIsMadeInsideAtOnce) {
  start();
  stdfs::create_directories(root_ / "d" / "e" / "f");
  write_text(root_ / "d" / "x", "1");
  write_text(root_ / "d" / "e" / "y", "2");
  write_text(root_ / "d" / "e" / "f" / "z", "3");
  auto events = sync();
  EXPECT_EQ(paths(events), (std::set<stdfs::path>{"d", "d/e", "d/e/f", "d/x", "d/e/y",
                                                  "d/e/f/z"}));
  // The new directories are watched from now on.
  append_text(root_ / "d" / "e" / "f" / "z", "4");
  EXPECT_EQ(paths(sync()), std::set<stdfs::path>{"d/e/f/z"});
  EXPECT_EQ(watcher_->watch_count(), 4u);
}

// Whether a notice leaves nothing below its path to be listed: entries that are no directory,
// and directories moved in or made, with all they hold, are `listed`; a watched directory
// renamed within the root is not (what it holds was reported under its old name).
TEST_F(NotifyTest, NoticesSayWhetherWhatIsBelowThemIsReported) {
  stdfs::create_directories(root_ / "w" / "in");
  start();
  const stdfs::path outside = tmp_.path() / "outside";
  stdfs::create_directories(outside / "t" / "s");
  write_text(outside / "t" / "x", "1");
  write_text(outside / "t" / "s" / "y", "1");
  stdfs::rename(outside / "t", root_ / "t");
  stdfs::rename(root_ / "w", root_ / "w2");
  stdfs::create_directory(root_ / "n");
  write_text(root_ / "f", "1");
  std::map<stdfs::path, bool> listed;
  for (const fs::WatchEvent& e : sync()) {
    if (e.path.native().rfind("sentinel-", 0) == 0) continue;
    auto [at, fresh] = listed.try_emplace(e.path, e.listed);
    if (!fresh) at->second = at->second && e.listed;
  }
  EXPECT_EQ(listed, (std::map<stdfs::path, bool>{{"t", true},
                                                 {"t/s", true},
                                                 {"t/x", true},
                                                 {"t/s/y", true},
                                                 {"w", false},
                                                 {"w2", false},
                                                 {"n", true},
                                                 {"f", true}}));
}

TEST_F(NotifyTest, RenamesReportBothPathsAndMovedDirectoriesCarryTheirNewPath) {
  stdfs::create_directories(root_ / "d" / "sub");
  write_text(root_ / "d" / "f", "1");
  write_text(root_ / "d" / "sub" / "g", "1");
  write_text(root_ / "a", "1");
  start();

  stdfs::rename(root_ / "a", root_ / "b");
  EXPECT_EQ(paths(sync()), (std::set<stdfs::path>{"a", "b"}));

  stdfs::rename(root_ / "d", root_ / "e");
  EXPECT_EQ(paths(sync()), (std::set<stdfs::path>{"d", "e"}));
  append_text(root_ / "e" / "f", "2");
  append_text(root_ / "e" / "sub" / "g", "2");
  EXPECT_EQ(paths(sync()), (std::set<stdfs::path>{"e/f", "e/sub/g"}));

  // Moved twice, the second time into another directory.
  stdfs::create_directory(root_ / "p");
  stdfs::rename(root_ / "e", root_ / "p" / "q");
  (void)sync();
  append_text(root_ / "p" / "q" / "sub" / "g", "3");
  EXPECT_EQ(paths(sync()), (std::set<stdfs::path>{"p/q/sub/g"}));
}

// A directory made and renamed before the thread reads the event of its making: it was never
// watched under its first name, and must be watched under its new one.
TEST_F(NotifyTest, DirectoryRenamedBeforeItsWatchIsInPlaceIsWatchedUnderItsNewName) {
  auto hold = std::make_shared<std::atomic<bool>>(true);
  start({}, WatchOptions{std::nullopt, hold});
  stdfs::create_directories(root_ / "made" / "inner");
  write_text(root_ / "made" / "f", "1");
  stdfs::rename(root_ / "made", root_ / "moved");
  hold->store(false);
  EXPECT_THAT(paths(sync()), IsSupersetOf({stdfs::path("made"), stdfs::path("moved")}));
  write_text(root_ / "moved" / "new", "1");
  write_text(root_ / "moved" / "inner" / "deeper", "1");
  EXPECT_THAT(paths(sync()), IsSupersetOf({stdfs::path("moved/new"), stdfs::path("moved/inner/deeper")}));
  EXPECT_EQ(watcher_->watch_count(), 3u);
}

// A subdirectory made just before its watched parent is renamed: the thread looks for it under
// the old path, which is gone by then.
TEST_F(NotifyTest, SubdirectoryMadeJustBeforeItsParentsRenameIsWatchedUnderTheNewName) {
  stdfs::create_directory(root_ / "old");
  auto hold = std::make_shared<std::atomic<bool>>(true);
  start({}, WatchOptions{std::nullopt, hold});
  stdfs::create_directory(root_ / "old" / "inner");
  stdfs::rename(root_ / "old", root_ / "new");
  hold->store(false);
  (void)sync();
  write_text(root_ / "new" / "inner" / "h", "1");
  EXPECT_EQ(paths(sync()), std::set<stdfs::path>{"new/inner/h"});
  EXPECT_EQ(watcher_->watch_count(), 3u);
}

TEST_F(NotifyTest, DirectoryMovedOutOfTheRootIsNoLongerReported) {
  stdfs::create_directories(root_ / "d" / "sub");
  write_text(root_ / "d" / "sub" / "g", "1");
  start();
  ASSERT_EQ(watcher_->watch_count(), 3u);
  stdfs::rename(root_ / "d", tmp_.path() / "away");
  EXPECT_EQ(paths(sync()), std::set<stdfs::path>{"d"});
  append_text(tmp_.path() / "away" / "sub" / "g", "2");
  EXPECT_EQ(paths(sync()), std::set<stdfs::path>{});
  EXPECT_EQ(watcher_->watch_count(), 1u);

  // Moved back in: watched again, with what it holds reported.
  stdfs::rename(tmp_.path() / "away", root_ / "back");
  EXPECT_EQ(paths(sync()), (std::set<stdfs::path>{"back", "back/sub", "back/sub/g"}));
  append_text(root_ / "back" / "sub" / "g", "3");
  EXPECT_EQ(paths(sync()), std::set<stdfs::path>{"back/sub/g"});
}

TEST_F(NotifyTest, ChangeOfTheRootItselfHasTheEmptyPath) {
  start();
  ::chmod(root_.c_str(), 0700);
  auto events = sync();
  EXPECT_EQ(paths(events), std::set<stdfs::path>{""});
  EXPECT_THAT(reasons(events, ""), HasSubstr("Event for \"\" [CHMOD]"));
}

TEST_F(NotifyTest, TemporarySiblingsAreDroppedOtherNamesAreNot) {
  stdfs::create_directory(root_ / "sub");
  start();
  write_text(root_ / "report.dv-tmp", "1");
  write_text(root_ / ".dv-tmp", "1");  // exactly 7 bytes
  write_text(root_ / "sub" / ".x.dv-tmp", "1");
  write_text(root_ / "a.dv-tmp.txt", "1");
  write_text(root_ / "dv-tmp", "1");
  EXPECT_EQ(paths(sync()), (std::set<stdfs::path>{"a.dv-tmp.txt", "dv-tmp"}));
}

TEST_F(NotifyTest, ExcludedPathsAreDroppedAndNotWatched) {
  stdfs::create_directories(root_ / "build" / "deep");
  start({"build", "x/y"});
  EXPECT_EQ(watcher_->watch_count(), 1u);
  write_text(root_ / "build" / "x", "1");
  write_text(root_ / "build" / "deep" / "z", "1");
  write_text(root_ / "builder", "1");
  stdfs::create_directories(root_ / "x" / "y");
  write_text(root_ / "x" / "y" / "z", "1");
  write_text(root_ / "x" / "yy", "1");
  EXPECT_EQ(paths(sync()), (std::set<stdfs::path>{"builder", "x", "x/yy"}));
}

TEST_F(NotifyTest, QueueOverflowBecomesARescanOfTheRoot) {
  write_text(root_ / "a", "");
  write_text(root_ / "b", "");
  auto hold = std::make_shared<std::atomic<bool>>(true);
  start({}, WatchOptions{std::nullopt, hold});
  {
    // Alternating between two files keeps the kernel from merging the events.
    int fa = ::open((root_ / "a").c_str(), O_WRONLY);
    int fb = ::open((root_ / "b").c_str(), O_WRONLY);
    for (int i = 0; i < 20000; ++i) (void)!::write(i % 2 ? fa : fb, "x", 1);
    ::close(fa);
    ::close(fb);
  }
  stdfs::create_directory(root_ / "made-meanwhile");
  hold->store(false);
  // The queue is full until the thread has read it: wait for the overflow notice itself.
  auto events = until("");
  EXPECT_THAT(reasons(events, ""), HasSubstr("Event for \"\" [RESCAN]"));
  (void)sync();
  // A directory made while events were lost is watched after all.
  write_text(root_ / "made-meanwhile" / "f", "1");
  EXPECT_EQ(paths(sync()), std::set<stdfs::path>{"made-meanwhile/f"});
}

// The notices a full channel has no room for come back as one rescan of the closest path above
// them all, after what was queued before, and the thread goes on watching meanwhile.
TEST_F(NotifyTest, AFullChannelHoldsNoticesBackAsOneRescanOfWhatTheyCover) {
  struct Case {
    std::vector<stdfs::path> dirs;  // files are made in each, in turn
    stdfs::path rescan;
  };
  const Case cases[] = {
      {{"d"}, "d"},
      {{"d/x", "d/y"}, "d"},
      {{"d/x", "e"}, ""},
  };
  constexpr size_t kRoom = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rescan);
    stdfs::remove_all(root_);
    for (const stdfs::path& d : c.dirs) stdfs::create_directories(root_ / d);
    auto hold = std::make_shared<std::atomic<bool>>(true);
    start({}, WatchOptions{std::nullopt, hold, kRoom});
    for (int i = 0; i < 40; ++i) {
      write_text(root_ / c.dirs[i % c.dirs.size()] / ("f" + std::to_string(i)), "1");
    }
    // Made last, while notices are held back: watched all the same. Once it is, the thread
    // has been through everything before it.
    const size_t watches = watcher_->watch_count();
    stdfs::create_directory(root_ / c.dirs[0] / "new");
    hold->store(false);
    ASSERT_TRUE(testutil::wait_until([&] { return watcher_->watch_count() == watches + 1; },
                                     "the new directory's watch"));
    EXPECT_EQ(events_->size(), kRoom);
    std::vector<fs::WatchEvent> events = until_rescan();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.size(), kRoom + 1);
    EXPECT_EQ(events.back().path, c.rescan);
    EXPECT_EQ(events.back().reason,
              fmt::format("Event for {} [RESCAN]", path_to_string(c.rescan)));
    (void)sync();
    write_text(root_ / c.dirs[0] / "new" / "g", "1");
    EXPECT_EQ(paths(sync()), std::set<stdfs::path>{c.dirs[0] / "new" / "g"});
    watcher_->stop();
    ASSERT_TRUE(watcher_->wait_ended(std::chrono::seconds(20)));
  }
}

// A directory that cannot be watched while the channel is full is still reported as such, once.
TEST_F(NotifyTest, DirectoriesNotWatchedAreReportedOnceTheChannelHasRoom) {
  stdfs::create_directory(root_ / "gone");
  auto hold = std::make_shared<std::atomic<bool>>(true);
  start({}, WatchOptions{2, hold, 2});
  for (const char* d : {"a", "b", "c", "d"}) stdfs::create_directory(root_ / d);
  // Its watch ends last: once it has, the thread has been through everything before it.
  stdfs::remove(root_ / "gone");
  hold->store(false);
  ASSERT_TRUE(testutil::wait_until([&] { return watcher_->watch_count() == 1; },
                                   "the end of the removed directory's watch"));
  EXPECT_EQ(events_->size(), 2u);
  std::vector<fs::WatchEvent> events = until_rescan();
  std::multiset<stdfs::path> unwatched;
  for (const fs::WatchEvent& e : events) {
    if (e.unwatched) unwatched.insert(e.path);
  }
  EXPECT_EQ(unwatched, (std::multiset<stdfs::path>{"a", "b", "c", "d"}));
  EXPECT_FALSE(events.back().unwatched);
}

TEST_F(NotifyTest, OutOfWatchesKeepsWhatIsWatchedAndLogsOnce) {
  for (const char* d : {"a", "b", "c", "d"}) stdfs::create_directories(root_ / d / "inner");
  log::CaptureForTest capture(log::LevelFilter::Info);
  start({}, WatchOptions{3, nullptr});
  EXPECT_EQ(watcher_->watch_count(), 3u);
  stdfs::create_directory(root_ / "e");  // refused as well, not logged again
  write_text(root_ / "top", "1");
  std::vector<fs::WatchEvent> events = sync();
  EXPECT_THAT(paths(events), IsSupersetOf({stdfs::path("top"), stdfs::path("e")}));
  // Each directory left unwatched (and so all below it) is reported as such once, "e" too.
  std::set<stdfs::path> unwatched;
  for (const fs::WatchEvent& ev : events) {
    if (ev.unwatched) {
      EXPECT_TRUE(unwatched.insert(ev.path).second) << ev.path;
    }
  }
  // The root, one directory and its inner one are watched; the three others and "e" are not,
  // and nothing below them is tried.
  EXPECT_EQ(unwatched.size(), 4u);
  EXPECT_EQ(unwatched.count("e"), 1u);
  for (const stdfs::path& p : unwatched) EXPECT_EQ(p, p.filename());
  int limit_lines = 0;
  for (const std::string& m : capture.messages()) {
    if (m.find("fs.inotify.max_user_watches") != std::string::npos) ++limit_lines;
  }
  EXPECT_EQ(limit_lines, 1);
}

TEST_F(NotifyTest, LinkToAnOutsideDirectoryYieldsNothingFromOutside) {
  stdfs::path outside = tmp_.path() / "outside";
  stdfs::create_directories(outside / "sub");
  write_text(outside / "f", "1");
  stdfs::create_directory_symlink(outside, root_ / "link-at-start");
  start();
  stdfs::create_directory_symlink(outside, root_ / "link-later");
  EXPECT_EQ(paths(sync()), std::set<stdfs::path>{"link-later"});
  append_text(outside / "f", "2");
  write_text(outside / "sub" / "g", "1");
  EXPECT_EQ(paths(sync()), std::set<stdfs::path>{});
  EXPECT_EQ(watcher_->watch_count(), 1u);
}

TEST_F(NotifyTest, ThreadEndsWithItsReceiverOrWhenStopped) {
  start();
  events_.reset();
  EXPECT_TRUE(watcher_->wait_ended(std::chrono::seconds(20)));

  start();
  watcher_->stop();
  EXPECT_TRUE(watcher_->wait_ended(std::chrono::seconds(20)));
}

TEST_F(NotifyTest, UnwatchableRootFails) {
  auto r = notify::watch(root_ / "missing", std::make_shared<const std::vector<stdfs::path>>());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("watching "));
  EXPECT_THAT(r.error().text(), HasSubstr("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace dovranel::notify
