#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_util.h"
#include "dir_flush_testutil.h"
#include "file_testutil.h"
#include "testutil.h"

namespace dovranel::file {
namespace {

namespace stdfs = std::filesystem;
using file_testutil::mode_of;
using file_testutil::read_file;
using file_testutil::siblings_in;
using file_testutil::write_file;
using testutil::random_bytes;
using file_testutil::kMiB;
using testutil::TempDir;

// ---- Staging files and moves ---------------------------------------------------------------

TEST(StagingFile, NamesCountUpInOnePrivateDirectory) {
  auto a = make_staging_file_blocking(false);
  auto b = make_staging_file_blocking(false);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->path().parent_path(), b->path().parent_path());
  EXPECT_EQ(std::stoull(b->path().filename()), std::stoull(a->path().filename()) + 1);
  EXPECT_EQ(mode_of(a->path().parent_path()), 0700u);
  Path gone = a->path();
  { StagingFile dropped = std::move(*a); }
  EXPECT_FALSE(stdfs::exists(gone));
}

TEST(StagingFile, ExecutableModeIgnoresTheUmask) {
  mode_t old = ::umask(077);
  auto exec = make_staging_file_blocking(true);
  auto plain = make_staging_file_blocking(false);
  ::umask(old);
  ASSERT_OK(exec);
  ASSERT_OK(plain);
  EXPECT_EQ(mode_of(exec->path()), 0755u);
  EXPECT_EQ(mode_of(plain->path()), 0600u);
}

// Staging directories left by ended processes go at the daemon's start; a directory whose
// process still runs, one of the old kind without a lock file, a link and other entries stay.
TEST(StagingFile, StaleStagingDirectoriesAreClearedAndLiveOnesKept) {
  TempDir under;
  const Path& u = under.path();
  // What a killed process leaves: its lock file (free now) and an unfinished staging file.
  Path dead = u / "dovranel-staging-dead01";
  stdfs::create_directory(dead);
  write_file(dead / "lock", "");
  write_file(dead / "0", Bytes(1000, 'p'));
  write_file(dead / "17", "");
  // A live process's directory: locked through its own descriptor, so even this process's sweep
  // cannot take it.
  Result<HeldStagingDir> live = make_staging_dir_blocking(u);
  ASSERT_OK(live);
  EXPECT_EQ(live->path.parent_path(), u);
  EXPECT_EQ(mode_of(live->path), 0700u);
  write_file(live->path / "0", Bytes{'l'});
  // A directory without a lock file but with files: not one of ours to judge. An empty one is
  // what a process killed while making its directory leaves.
  Path unlocked = u / "dovranel-staging-nolock";
  stdfs::create_directory(unlocked);
  write_file(unlocked / "0", Bytes{'u'});
  Path half_made = u / "dovranel-staging-halfmade";
  stdfs::create_directory(half_made);
  // A link named like a staging directory, to a dead-looking directory elsewhere.
  TempDir elsewhere;
  write_file(elsewhere.path() / "lock", "");
  write_file(elsewhere.path() / "0", Bytes{'e'});
  stdfs::create_directory_symlink(elsewhere.path(), u / "dovranel-staging-link");
  // Other names.
  write_file(u / "dovranel-staging-file", Bytes{'f'});
  stdfs::create_directory(u / "other-dir");
  write_file(u / "other-dir" / "lock", "");

  Result<size_t> removed = clear_stale_staging_dirs_blocking(u);
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(stdfs::exists(dead));
  EXPECT_FALSE(stdfs::exists(half_made));
  EXPECT_EQ(read_file(live->path / "0"), Bytes{'l'});
  EXPECT_EQ(read_file(unlocked / "0"), Bytes{'u'});
  EXPECT_EQ(read_file(elsewhere.path() / "0"), Bytes{'e'});
  EXPECT_TRUE(stdfs::exists(elsewhere.path() / "lock"));
  EXPECT_TRUE(stdfs::is_symlink(u / "dovranel-staging-link"));
  EXPECT_TRUE(stdfs::exists(u / "dovranel-staging-file"));
  EXPECT_TRUE(stdfs::exists(u / "other-dir" / "lock"));

  // Once its process lets go of the lock, the directory is stale too.
  Path was_live = live->path;
  live->lock = File();
  removed = clear_stale_staging_dirs_blocking(u);
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(stdfs::exists(was_live));
  EXPECT_TRUE(stdfs::exists(unlocked / "0"));
}

// The process's own staging directory is held for as long as it is in use.
TEST(StagingFile, OwnStagingDirectoryIsNeverCleared) {
  auto staged = make_staging_file_blocking(false);
  ASSERT_OK(staged);
  std::optional<Path> dir = staging_dir();
  ASSERT_TRUE(dir.has_value());
  ASSERT_OK(clear_stale_staging_dirs_blocking(dir->parent_path()));
  EXPECT_TRUE(stdfs::exists(staged->path()));
}

// A directory for its owner alone, whatever the umask and whatever was there before; never
// through a link.
TEST(OwnerOnlyDir, MadeOrNarrowedAndNeverThroughALink) {
  TempDir d;
  const mode_t old = ::umask(022);
  EXPECT_OK(make_owner_only_dir_blocking(d.path() / "new" / "db"));
  EXPECT_EQ(mode_of(d.path() / "new" / "db"), 0700u);
  EXPECT_EQ(mode_of(d.path() / "new"), 0755u);  // the directories above keep the default
  ASSERT_EQ(::mkdir((d.path() / "open").c_str(), 0755), 0);
  EXPECT_OK(make_owner_only_dir_blocking(d.path() / "open"));
  EXPECT_EQ(mode_of(d.path() / "open"), 0700u);
  EXPECT_OK(make_owner_only_dir_blocking(d.path() / "open"));
  ::umask(old);
  write_file(d.path() / "file", "x");
  EXPECT_ERR(make_owner_only_dir_blocking(d.path() / "file"),
             "creating directory " + (d.path() / "file").string() + ": Not a directory (os error 20)");
  stdfs::create_directory_symlink(d.path() / "open", d.path() / "link");
  ASSERT_EQ(::chmod((d.path() / "open").c_str(), 0755), 0);
  EXPECT_FALSE(make_owner_only_dir_blocking(d.path() / "link").ok());
  EXPECT_EQ(mode_of(d.path() / "open"), 0755u);
}

TEST(MoveFile, ErrorPaths) {
  TempDir d;
  write_file(d.path() / "from", "x");
  stdfs::create_directory(d.path() / "dir");
  struct Case {
    const char* name;
    Path to;
    std::string error;
  };
  const Case cases[] = {
      {"missing directory", d.path() / "nowhere" / "x", "No such file or directory (os error 2)"},
      {"onto a directory", d.path() / "dir", "Is a directory (os error 21)"},
      {"no parent", "/", "no parent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERR(move_file_blocking(d.path() / "from", c.to), c.error);
    EXPECT_TRUE(siblings_in(d.path()).empty());
    EXPECT_TRUE(siblings_in(d.path() / "dir").empty());
  }
  EXPECT_TRUE(stdfs::exists(d.path() / "from"));
}

// ---- Whole files and durable writes --------------------------------------------------------

TEST(WholeFiles, ReadFileReadsEverything) {
  TempDir d;
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, 3 * kMiB + 5}) {
    SCOPED_TRACE(size);
    Bytes content = random_bytes(size, static_cast<uint32_t>(size));
    write_file(d.path() / "f", ByteView(content));
    auto got = read_file_blocking(d.path() / "f");
    ASSERT_OK(got);
    EXPECT_EQ(*got, content);
  }
  EXPECT_TRUE(is_not_found(read_file_blocking(d.path() / "missing")));
  EXPECT_TRUE(is_not_found(read_file_blocking(d.path() / "f" / "below-a-file")));
  EXPECT_FALSE(read_file_blocking(d.path()).ok());  // a directory
}

TEST(AtomicWrite, ModesOwnerOnlyAndLinks) {
  TempDir d;
  const Path target = d.path() / "f";
  mode_t umask_before = ::umask(022);
  struct Case {
    const char* name;
    std::optional<uint32_t> previous;  // mode of the file being replaced, if any
    bool owner_only;
    mode_t umask;
    uint32_t expected;
  };
  const Case cases[] = {
      {"new file", std::nullopt, false, 022, 0644},
      {"private file stays private", 0600, false, 022, 0600},
      {"replaced file keeps its mode", 0640, false, 022, 0640},
      {"owner-only narrows a readable file", 0644, true, 022, 0600},
      {"owner-only new file", std::nullopt, true, 022, 0600},
      {"owner-only whatever the umask", std::nullopt, true, 0277, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(target);
    if (c.previous) {
      write_file(target, "old");
      ::chmod(target.c_str(), *c.previous);
    }
    ::umask(c.umask);
    WriteFileOptions o;
    o.owner_only = c.owner_only;
    ASSERT_OK(write_file_atomic_blocking(target, as_bytes("new"), o));
    ::umask(022);
    EXPECT_EQ(read_file(target), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(mode_of(target), c.expected);
    EXPECT_TRUE(siblings_in(d.path()).empty());
  }
  ::umask(umask_before);

  // A link at the path is replaced by the file; what it pointed to stays as it was.
  stdfs::remove(target);
  write_file(d.path() / "elsewhere", "keep");
  stdfs::create_symlink(d.path() / "elsewhere", target);
  ASSERT_OK(write_file_atomic_blocking(target, as_bytes("new")));
  EXPECT_FALSE(stdfs::is_symlink(target));
  EXPECT_EQ(read_file(target), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(read_file(d.path() / "elsewhere"), (Bytes{'k', 'e', 'e', 'p'}));
}

// A fixed temporary name: whatever an earlier write left under it (a file, or a link someone
// put there) is removed, never written through, and nothing is left under it afterwards.
TEST(AtomicWrite, FixedTemporaryNameReplacesWhatWasLeftThere) {
  TempDir d;
  const Path target = d.path() / "program";
  const Path temp = d.path() / ".staging";
  write_file(target, "old");
  ::chmod(target.c_str(), 0751);
  write_file(d.path() / "canary", "canary");
  WriteFileOptions o;
  o.temp_name = ".staging";
  for (bool leftover_is_link : {false, true}) {
    SCOPED_TRACE(leftover_is_link ? "a link left behind" : "a file left behind");
    if (leftover_is_link) {
      stdfs::create_symlink(d.path() / "canary", temp);
    } else {
      write_file(temp, "half-written");
    }
    ASSERT_OK(write_file_atomic_blocking(target, as_bytes("new"), o));
    EXPECT_EQ(read_file(target), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(mode_of(target), 0751u);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(temp)));
    EXPECT_EQ(read_file(d.path() / "canary"), (Bytes{'c', 'a', 'n', 'a', 'r', 'y'}));
  }
}

TEST(AtomicWrite, FailuresLeaveTargetAndNoTemporary) {
  TempDir d;
  stdfs::create_directory(d.path() / "dir");
  write_file(d.path() / "dir" / "child", "c");
  write_file(d.path() / "file", "f");
  struct Case {
    const char* name;
    Path path;
    std::string error;
  };
  const Case cases[] = {
      {"onto a directory", d.path() / "dir", "renaming into place: Is a directory (os error 21)"},
      {"missing directory", d.path() / "nowhere" / "x",
       "creating temporary file: No such file or directory (os error 2)"},
      {"no file name", d.path() / "", "no parent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERR(write_file_atomic_blocking(c.path, as_bytes("new")), c.error);
    EXPECT_TRUE(siblings_in(d.path()).empty());
  }
  EXPECT_EQ(read_file(d.path() / "dir" / "child"), (Bytes{'c'}));

  WriteFileOptions parents;
  parents.create_parents = true;
  ASSERT_OK(write_file_atomic_blocking(d.path() / "a" / "b" / "c", as_bytes("deep"), parents));
  EXPECT_EQ(read_file(d.path() / "a" / "b" / "c"), (Bytes{'d', 'e', 'e', 'p'}));
  EXPECT_ERR(write_file_atomic_blocking(d.path() / "file" / "x", as_bytes("new"), parents),
             "creating directory " + path_to_string(d.path() / "file") +
                 ": Not a directory (os error 20)");
}

TEST(DirSyncs, FullSetFlushesAtOnce) {
  TempDir d;
  DirSyncs syncs;
  auto open_dir = [](const Path& p) { return File(::open(p.c_str(), O_RDONLY | O_DIRECTORY)); };
  ASSERT_OK(syncs.add_blocking(open_dir(d.path())));
  ASSERT_OK(syncs.add_blocking(open_dir(d.path())));  // the same directory once
  EXPECT_EQ(syncs.pending(), 1u);
  for (size_t i = 1; i < DirSyncs::kMaxHeld; ++i) {
    Path sub = d.path() / std::to_string(i);
    stdfs::create_directory(sub);
    ASSERT_OK(syncs.add_blocking(open_dir(sub)));
    EXPECT_EQ(syncs.pending(), i + 1 < DirSyncs::kMaxHeld ? i + 1 : 0u);
  }
}

// One writer of a group: records the directory `dir` in a set of its own, hands it to the
// group, and notes how many flushes of `dir` had ended when it was answered.
awaitable<Status> sync_one_dir(DirSyncGroup& group, const testutil::HeldDirFlush& flush, Path dir,
                               size_t& flushes_seen) {
  DirSyncs changed;
  Status added = changed.add_blocking(File(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)));
  if (!added.ok()) co_return added;
  Status synced = co_await group.sync(changed);
  flushes_seen = flush.count_of(testutil::inode_of(dir));
  co_return synced;
}

// A group over a flush the test holds and counts, and two directories "a" and "b" to flush.
class DirSyncGroupTest : public testutil::AsyncTest {
 protected:
  DirSyncGroupTest() : AsyncTest(2) {
    stdfs::create_directory(a);
    stdfs::create_directory(b);
  }
  TempDir tmp_;
  const Path a = tmp_.path() / "a", b = tmp_.path() / "b";
  testutil::HeldDirFlush flush;
  DirSyncGroup group{flush.fn()};
};

// Writers that arrive while a flush runs share the next one: each directory is flushed once for
// all of them, and none is answered before a flush of its directory that began after it came.
TEST_F(DirSyncGroupTest, SharesOneFlushPerDirectoryAmongTheWritersWaiting) {
  constexpr size_t kWriters = 17;
  std::vector<size_t> seen(kWriters, 0);
  std::vector<Path> dirs;
  for (size_t i = 0; i < kWriters; ++i) dirs.push_back(i % 2 == 0 ? a : b);
  std::vector<async_util::JoinHandle<Status>> writers;
  auto start = [&](size_t i) {
    auto body = [&, i] { return sync_one_dir(group, flush, dirs[i], seen[i]); };
    writers.push_back(async_util::spawn(rt_.executor(), std::move(body)));
  };
  flush.hold();
  start(0);
  flush.wait_started(1);  // The first writer's flush runs (held); the others come meanwhile.
  for (size_t i = 1; i < kWriters; ++i) start(i);
  ASSERT_TRUE(testutil::wait_until([&] { return group.waiting() >= kWriters; },
                                   "every writer waiting for a flush"));
  for (auto& w : writers) EXPECT_FALSE(w.is_finished()) << "a writer was answered before its flush";
  flush.release();
  for (auto& w : writers) {
    Result<Status> r = wait(w.join());
    ASSERT_OK(r);
    EXPECT_OK(*r);
  }
  // The second round flushes a and b at once, in either order.
  std::vector<ino_t> flushed = flush.flushed();
  const ino_t ia = testutil::inode_of(a), ib = testutil::inode_of(b);
  ASSERT_EQ(flushed.size(), 3u) << "17 writers: one flush, then one per directory";
  EXPECT_EQ(flushed[0], ia);
  std::sort(flushed.begin() + 1, flushed.end());
  EXPECT_EQ(flushed[1], std::min(ia, ib));
  EXPECT_EQ(flushed[2], std::max(ia, ib));
  EXPECT_GE(seen[0], 1u);
  for (size_t i = 1; i < kWriters; ++i) {
    EXPECT_GE(seen[i], dirs[i] == a ? 2u : 1u) << "writer " << i << " was answered before its flush";
  }
}

// A failed flush fails the writers of that directory only, and the next flush is tried afresh.
TEST_F(DirSyncGroupTest, FailsOnlyTheWritersOfADirectoryWhoseFlushFailed) {
  DirSyncs none;
  EXPECT_OK(wait(group.sync(none)));
  EXPECT_TRUE(flush.flushed().empty());
  flush.fail(testutil::inode_of(b), EIO);
  std::vector<size_t> seen(4, 0);
  std::vector<async_util::JoinHandle<Status>> writers;
  for (size_t i = 0; i < 4; ++i) {
    auto body = [&, i] { return sync_one_dir(group, flush, i < 2 ? a : b, seen[i]); };
    writers.push_back(async_util::spawn(rt_.executor(), std::move(body)));
  }
  for (size_t i = 0; i < 4; ++i) {
    Result<Status> r = wait(writers[i].join());
    ASSERT_OK(r);
    if (i < 2) {
      EXPECT_OK(*r);
    } else {
      EXPECT_ERR(*r, "flushing directory: Input/output error (os error 5)");
    }
  }
  flush.fail(testutil::inode_of(b), 0);
  size_t seen_again = 0;
  EXPECT_OK(wait(sync_one_dir(group, flush, b, seen_again)));
}

}  // namespace
}  // namespace dovranel::file
