#include "storage/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/capability.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "base/async_util.h"
#include "base/log.h"
#include "protocol/crypt.h"
#include "file_testutil.h"
#include "testutil.h"
#include "base/wpath.h"

namespace dovranel::fs {
namespace {

namespace stdfs = std::filesystem;
using file_testutil::mode_of;
using file_testutil::read_file;
using file_testutil::siblings_in;
using file_testutil::kMiB;
using file_testutil::write_file;
using testutil::TempDir;

using testutil::random_bytes;

template <class T>
std::string err(const Result<T>& r) {
  return r.ok() ? "<success>" : r.error().text();
}

// Everything below `dir` (type, permission bits, contents or link target), for before/after
// comparisons.
std::map<std::string, std::string> snapshot(const Path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator();
       ++it) {
    const Path& p = it->path();
    std::string key = stdfs::relative(p, dir).native();
    auto st = stdfs::symlink_status(p);
    std::string v = std::to_string(static_cast<int>(st.type())) + ":" +
                    std::to_string(static_cast<unsigned>(st.permissions())) + ":";
    if (stdfs::is_symlink(st)) {
      v += stdfs::read_symlink(p).native();
    } else if (stdfs::is_regular_file(st)) {
      Bytes b = read_file(p);
      v += std::string(b.begin(), b.end());
    }
    out[key] = v;
  }
  return out;
}

class FsTest : public testutil::AsyncTest {
 protected:
  FsTest() : AsyncTest(2) {
    root_ = tmp_.path() / "root";
    stdfs::create_directory(root_);
    auto c = std::make_shared<Config>();
    config_ = c;
  }

  std::shared_ptr<const TrueFs> true_fs(std::vector<Path> excludes = {}) {
    return std::make_shared<const TrueFs>(
        root_, config_, std::make_shared<const std::vector<Path>>(std::move(excludes)));
  }

  // The chunks of `p`, taken with `next_chunk`, or with `lend_chunk` when `lend` is set.
  Result<std::vector<Bytes>> read_chunks(const Fs& fs, const Path& p, bool lend = false) {
    auto r = wait(fs.open(p));
    if (!r.ok()) return r.error();
    std::vector<Bytes> out;
    for (;;) {
      if (lend) {
        auto c = wait((*r)->lend_chunk());
        if (!c.ok()) return c.error();
        if (!c->has_value()) return out;
        out.emplace_back((*c)->begin(), (*c)->end());
        continue;
      }
      auto c = wait((*r)->next_chunk());
      if (!c.ok()) return c.error();
      if (!c->has_value()) return out;
      out.push_back(std::move(**c));
    }
  }

  // Writes `chunks` through `fs` to a staging file and moves it over `p`, as the tree-as-blobs
  // layer does.
  Status write_chunks(const Fs& fs, const Path& p, const std::vector<Bytes>& chunks,
                      bool executable = false) {
    DOVRANEL_TRY_ASSIGN(StagingFile staged, make_staging_file_blocking(executable));
    auto sink = wait(fs.write(p, staged.take_file()));
    for (const Bytes& c : chunks) DOVRANEL_TRY(wait(sink->write_chunk(ByteView(c))));
    DOVRANEL_TRY(wait(sink->flush()));
    return wait(fs.rename_or_delete(staged.path(), p));
  }

  std::vector<Path> walk_all(const Fs& fs, const Path& p, std::vector<std::string>* errors) {
    std::vector<Path> out;
    auto w = fs.walk(p);
    while (auto item = w->next()) {
      if (item->ok()) {
        out.push_back(**item);
      } else if (errors) {
        errors->push_back(item->error().text());
      }
    }
    return out;
  }

  TempDir tmp_;
  Path root_;
  std::shared_ptr<const Config> config_;
};

// ---- Confinement ---------------------------------------------------------------------------

// Each case is a path a peer could make the engine use. Beside the root lies a sentinel
// directory; no operation on any of these paths may read, change or create anything outside the
// root, and each is refused or not found.
class ConfinementTest : public FsTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    test_hooks::force_component_walk(GetParam());
    sentinel_ = tmp_.path() / "sentinel";
    stdfs::create_directory(sentinel_);
    write_file(sentinel_ / "secret", "the secret");
    stdfs::create_directory(sentinel_ / "sub");
    stdfs::create_directory(root_ / "realdir");
    write_file(root_ / "realdir" / "inner", "inner");
    write_file(root_ / "file", "plain");
    stdfs::create_directory_symlink(sentinel_, root_ / "out");           // absolute, outside
    stdfs::create_directory_symlink("../sentinel", root_ / "outrel");    // relative, outside
    stdfs::create_directory_symlink("realdir", root_ / "inlink");        // inside the root
  }
  void TearDown() override { test_hooks::force_component_walk(false); }

  Path sentinel_;
};

TEST_P(ConfinementTest, NoOperationReachesOutsideTheRoot) {
  struct Case {
    const char* name;
    Path path;
  };
  const std::string nul("a\0b", 3);
  static constexpr char kNulDotDot[] = "x\0/../../sentinel/secret";
  const Case cases[] = {
      {"absolute path", sentinel_ / "secret"},
      {"absolute new name", sentinel_ / "created"},
      {"dot-dot", "../sentinel/secret"},
      {"dot-dot in the middle", "realdir/../../sentinel/secret"},
      {"NUL in a name", Path(nul)},
      {"NUL hiding dot-dot", Path(std::string(kNulDotDot, sizeof kNulDotDot - 1))},
      {"through an absolute link", "out/secret"},
      {"new name through a link", "out/created"},
      {"dir through a link", "out/sub"},
      {"through a relative link", "outrel/secret"},
      {"through a link inside the root", "inlink/inner"},
      {"new name through a link inside the root", "inlink/created"},
      {"through a file", "file/x"},
  };
  auto fs = true_fs();
  auto before_sentinel = snapshot(sentinel_);
  auto before_realdir = snapshot(root_ / "realdir");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto md = wait(fs->metadata(c.path));
    ASSERT_FALSE(md.ok());
    EXPECT_TRUE(is_not_found(md) || md.error().is_permanent()) << err(md);
    auto opened = wait(fs->open(c.path));
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(is_not_found(opened) || opened.error().is_permanent())
        << err(opened);
    EXPECT_FALSE(wait(fs->read_dir(c.path)).ok());
    EXPECT_FALSE(wait(fs->read_link(c.path)).ok());
    EXPECT_FALSE(wait(fs->create_dir(c.path)).ok());
    EXPECT_FALSE(wait(fs->create_dir_all(c.path)).ok());
    EXPECT_FALSE(wait(fs->remove_file(c.path)).ok());
    EXPECT_FALSE(wait(fs->remove_dir(c.path)).ok());
    EXPECT_FALSE(wait(fs->create_link(c.path, "/etc/passwd")).ok());
    EXPECT_FALSE(write_chunks(*fs, c.path, {Bytes{'x'}}).ok());
    std::vector<std::string> errors;
    EXPECT_TRUE(walk_all(*fs, c.path, &errors).empty());
  }

  EXPECT_EQ(snapshot(sentinel_), before_sentinel);
  EXPECT_EQ(snapshot(root_ / "realdir"), before_realdir);
  std::set<std::string> beside;
  for (const auto& e : stdfs::directory_iterator(tmp_.path())) beside.insert(e.path().filename());
  EXPECT_EQ(beside, (std::set<std::string>{"root", "sentinel"}));
}

// A link that is itself the final name is handled as a link: opening refuses it, replacing it
// replaces the link, and its target is never written.
TEST_P(ConfinementTest, FinalLinkIsNeverFollowed) {
  stdfs::create_symlink(sentinel_ / "secret", root_ / "leak");
  auto fs = true_fs();
  auto before = snapshot(sentinel_);

  EXPECT_FALSE(wait(fs->open("leak")).ok());
  auto md = wait(fs->metadata("leak"));
  ASSERT_OK(md);
  EXPECT_TRUE(md->is_symlink());
  auto target = wait(fs->read_link("leak"));
  ASSERT_OK(target);
  EXPECT_EQ(*target, sentinel_ / "secret");
  EXPECT_TRUE(walk_all(*fs, "leak", nullptr) == std::vector<Path>{"leak"});

  ASSERT_OK(write_chunks(*fs, "leak", {Bytes{'n', 'e', 'w'}}));
  EXPECT_FALSE(stdfs::is_symlink(stdfs::symlink_status(root_ / "leak")));
  EXPECT_EQ(read_file(root_ / "leak"), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(snapshot(sentinel_), before);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinementTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

// ---- Chunk streams -------------------------------------------------------------------------

TEST_F(FsTest, OpenCutsFilesIntoChunks) {
  struct Case {
    uint64_t size;
    std::vector<uint64_t> chunks;
  };
  const Case cases[] = {
      {0, {0}},  // an empty file is one empty chunk
      {1, {1}},
      {kMiB, {kMiB}},
      {kMiB + 1, {kMiB, 1}},
      {2 * kMiB, {kMiB, kMiB}},  // ends right after the last full chunk
      {2 * kMiB + kMiB / 2, {kMiB, kMiB, kMiB / 2}},
  };
  auto fs = true_fs();
  // Chunks taken or lent: a lent chunk is the stream's own buffer, overwritten by the next.
  for (const Case& c : cases) for (bool lend : {false, true}) {
    SCOPED_TRACE(testing::Message() << c.size << (lend ? " lent" : " taken"));
    Bytes content = random_bytes(c.size, static_cast<uint32_t>(c.size));
    write_file(root_ / "f", ByteView(content));
    auto chunks = read_chunks(*fs, "f", lend);
    ASSERT_OK(chunks);
    std::vector<uint64_t> sizes;
    Bytes joined;
    for (const Bytes& b : *chunks) {
      sizes.push_back(b.size());
      joined.insert(joined.end(), b.begin(), b.end());
    }
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_EQ(joined, content);
  }
}

// A chunk wholly or partly out of the page cache is read whole: what the cache holds at once,
// the rest from the disk.
TEST_F(FsTest, ChunksOutOfThePageCacheReadWhole) {
  Bytes content = random_bytes(2 * kMiB + kMiB / 2, 11);
  write_file(root_ / "f", ByteView(content));
  auto fs = true_fs();
  for (bool lend : {false, true}) {
    SCOPED_TRACE(lend ? "lent" : "taken");
    // The cache holds the first chunk and the front half of the second: all of the file leaves
    // it (only clean pages do), then that much is read back without reading ahead.
    const int fd = ::open((root_ / "f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fdatasync(fd), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ASSERT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);
    Bytes front(kMiB + kMiB / 2);
    ASSERT_EQ(::pread(fd, front.data(), front.size(), 0), static_cast<ssize_t>(front.size()));
    ::close(fd);
    auto chunks = read_chunks(*fs, "f", lend);
    ASSERT_OK(chunks);
    ASSERT_EQ(chunks->size(), 3u);
    Bytes joined;
    for (const Bytes& b : *chunks) joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, content);
  }
}

TEST_F(FsTest, OneChunkYieldsItsVectorOnceEvenWhenEmpty) {
  OneChunk one(Bytes{});
  auto first = wait(one.next_chunk());
  ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->empty());
  auto second = wait(one.next_chunk());
  ASSERT_OK(second);
  EXPECT_FALSE(second->has_value());
}

// Records the indices and paths it is asked to decorate; undecorating refuses chunks that start
// with "!".
struct Recorder {
  static constexpr bool kIsEncrypted = false;
  mutable std::vector<std::pair<Path, uint64_t>> seen;
  void decorate_chunk(Bytes& chunk, const Path& path, uint64_t index) const {
    seen.emplace_back(path, index);
    chunk.push_back('#');
  }
  Status undecorate_chunk(Bytes& chunk) const {
    if (!chunk.empty() && chunk[0] == '!') return Error("refused chunk");
    if (!chunk.empty()) chunk.pop_back();
    return {};
  }
};

TEST_F(FsTest, DecoratedReadNumbersChunksFromZero) {
  auto rec = std::make_shared<const Recorder>();
  Decorate<Recorder> fs(true_fs(), rec);
  write_file(root_ / "f", ByteView(random_bytes(2 * kMiB + kMiB / 2, 1)));
  auto chunks = read_chunks(fs, "f");
  ASSERT_OK(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ(rec->seen, (std::vector<std::pair<Path, uint64_t>>{{"f", 0}, {"f", 1}, {"f", 2}}));
  // A second source counts from 0 again.
  ASSERT_OK(read_chunks(fs, "f"));
  EXPECT_EQ(rec->seen.back(), (std::pair<Path, uint64_t>{"f", 2}));
  EXPECT_EQ(rec->seen[3], (std::pair<Path, uint64_t>{"f", 0}));
}

TEST_F(FsTest, ChunkThatFailsToUndecorateWritesNothingOfIt) {
  Decorate<Recorder> fs(true_fs(), std::make_shared<const Recorder>());
  auto staged = make_staging_file_blocking(false);
  ASSERT_OK(staged);
  auto sink = wait(fs.write("f", staged->take_file()));
  Bytes good{'a', 'b', '#'}, bad{'!', 'x', 'y'};
  ASSERT_OK(wait(sink->write_chunk(ByteView(good))));
  EXPECT_ERR(wait(sink->write_chunk(ByteView(bad))), "refused chunk");
  ASSERT_OK(wait(sink->flush()));
  EXPECT_EQ(read_file(staged->path()), (Bytes{'a', 'b'}));
}

TEST_F(FsTest, FileChunkWriteKeepsOrderAcrossItsBuffer) {
  auto staged = make_staging_file_blocking(false);
  ASSERT_OK(staged);
  FileChunkWrite sink(staged->take_file());
  // Small pieces that stay in the buffer, one that overflows it, and one larger than the buffer.
  std::vector<Bytes> pieces = {random_bytes(100, 1), random_bytes(8000, 2), random_bytes(500, 3),
                               random_bytes(20000, 4), random_bytes(7, 5)};
  Bytes expected;
  for (const Bytes& p : pieces) {
    ASSERT_OK(wait(sink.write_chunk(ByteView(p))));
    expected.insert(expected.end(), p.begin(), p.end());
  }
  ASSERT_OK(wait(sink.flush()));
  EXPECT_EQ(read_file(staged->path()), expected);
}

// ---- The daemon's stack --------------------------------------------------------------------

class StackTest : public FsTest {
 protected:
  FsPtr stack(std::string_view passphrase) {
    FsBuilder b{root_, config_, nullptr, true, {}};
    auto key = crypt::sha256(as_bytes(passphrase));
    return std::make_shared<const Decorate<crypt::CryptFs>>(b.build(),
                                                            std::make_shared<const crypt::CryptFs>(key));
  }
};

TEST_F(StackTest, FilesRoundTripThroughCompressionAndSealing) {
  auto fs = stack("correct horse");
  EXPECT_TRUE(fs->is_encrypted());
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, kMiB, kMiB + 1, 3 * kMiB + 17}) {
    SCOPED_TRACE(size);
    Bytes content = random_bytes(size, static_cast<uint32_t>(size) + 7);
    // Half of each file compresses well, so both Snappy paths are exercised.
    std::fill(content.begin(), content.begin() + static_cast<ptrdiff_t>(size / 2), 'z');
    write_file(root_ / "src", ByteView(content));
    auto chunks = read_chunks(*fs, "src");
    ASSERT_OK(chunks);
    for (const Bytes& c : *chunks) EXPECT_GE(c.size(), crypt::kSealOverhead);
    ASSERT_OK(write_chunks(*fs, "dst", *chunks));
    EXPECT_EQ(read_file(root_ / "dst"), content);
    // Reading an unchanged file again gives the same chunks.
    auto again = read_chunks(*fs, "src");
    ASSERT_OK(again);
    EXPECT_EQ(*again, *chunks);
  }
}

TEST_F(StackTest, SameContentSealsDifferentlyAtAnotherPath) {
  auto fs = stack("pw");
  write_file(root_ / "a", "same");
  write_file(root_ / "b", "same");
  auto a = read_chunks(*fs, "a");
  auto b = read_chunks(*fs, "b");
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
}

TEST_F(StackTest, ExecutablesAndLinksRoundTrip) {
  auto fs = stack("pw");
  write_file(root_ / "tool", "#!/bin/sh\n");
  ::chmod((root_ / "tool").c_str(), 0755);
  auto chunks = read_chunks(*fs, "tool");
  ASSERT_OK(chunks);
  ASSERT_OK(write_chunks(*fs, "tool2", *chunks, /*executable=*/true));
  EXPECT_EQ(mode_of(root_ / "tool2"), 0755u);
  EXPECT_EQ(read_file(root_ / "tool2"), read_file(root_ / "tool"));

  for (const Path& target : {Path("../elsewhere/x"), Path("/abs/target"), Path("tool")}) {
    SCOPED_TRACE(target);
    stdfs::remove(root_ / "ln");
    stdfs::create_symlink(target, root_ / "ln");
    auto read = wait(fs->read_link("ln"));
    ASSERT_OK(read);
    Bytes carried = fs->path_to_bytes(*read);
    EXPECT_NE(carried, wpath::path_to_bytes(target));  // travels sealed
    auto back = fs->bytes_to_path(ByteView(carried));
    ASSERT_OK(back);
    ASSERT_OK(wait(fs->create_link("ln2", *back)));
    EXPECT_EQ(stdfs::read_symlink(root_ / "ln2"), target);
  }
}

TEST_F(StackTest, WrongPassphraseFailsWithIntegrityErrorAndChangesNothing) {
  auto ours = stack("ours");
  auto theirs = stack("theirs");
  write_file(root_ / "src", ByteView(random_bytes(kMiB + 5, 3)));
  write_file(root_ / "dst", "old content");
  auto chunks = read_chunks(*theirs, "src");
  ASSERT_OK(chunks);
  auto before = snapshot(root_);

  auto staged = make_staging_file_blocking(false);
  ASSERT_OK(staged);
  Path staged_path = staged->path();
  {
    StagingFile s = std::move(*staged);
    auto sink = wait(ours->write("dst", s.take_file()));
    EXPECT_ERR(wait(sink->write_chunk(ByteView((*chunks)[0]))),
               "integrity check failed, is the password correct?");
  }
  // The abandoned staging file is gone and the target untouched.
  EXPECT_FALSE(stdfs::exists(staged_path));
  EXPECT_EQ(snapshot(root_), before);

  Bytes carried = theirs->path_to_bytes("some/target");
  EXPECT_ERR(ours->bytes_to_path(ByteView(carried)),
             "integrity check failed, is the password correct?");
}

TEST_F(StackTest, LayersReportEncryption) {
  EXPECT_FALSE(true_fs()->is_encrypted());
  FsBuilder compressed{root_, config_, nullptr, true, {}};
  EXPECT_FALSE(compressed.build()->is_encrypted());
  EXPECT_TRUE(stack("x")->is_encrypted());
}

// ---- Staging files and moves ---------------------------------------------------------------

// The staging directory lies under the system temporary directory; these moves put their source
// on a tmpfs and their target on the disk to cross file systems.
class CrossDeviceMove : public ::testing::Test {
 protected:
  void SetUp() override {
    char shm[] = "/dev/shm/dovranel-fs-test-XXXXXX";
    char disk[] = "/var/tmp/dovranel-fs-test-XXXXXX";
    if (::mkdtemp(shm) == nullptr || ::mkdtemp(disk) == nullptr) {
      GTEST_SKIP() << "needs /dev/shm and /var/tmp";
    }
    shm_ = shm;
    disk_ = disk;
    struct statfs a, b;
    if (::statfs(shm, &a) != 0 || ::statfs(disk, &b) != 0 || a.f_type == b.f_type) {
      GTEST_SKIP() << "/dev/shm and /var/tmp are the same kind of file system here";
    }
  }
  void TearDown() override {
    std::error_code ec;
    if (!shm_.empty()) stdfs::remove_all(shm_, ec);
    if (!disk_.empty()) stdfs::remove_all(disk_, ec);
  }
  Path shm_, disk_;
};

TEST_F(CrossDeviceMove, ReplacesTheTargetAndLeavesNoSibling) {
  Bytes content = random_bytes(3 * kMiB + 1, 9);
  write_file(shm_ / "staged", ByteView(content));
  ::chmod((shm_ / "staged").c_str(), 0751);
  write_file(disk_ / "target", "old");
  ASSERT_OK(move_file_blocking(shm_ / "staged", disk_ / "target"));
  EXPECT_EQ(read_file(disk_ / "target"), content);
  EXPECT_EQ(mode_of(disk_ / "target"), 0751u);
  EXPECT_FALSE(stdfs::exists(shm_ / "staged"));
  EXPECT_TRUE(siblings_in(disk_).empty());
}

TEST_F(CrossDeviceMove, ThroughTheRealTree) {
  stdfs::create_directory(disk_ / "root");
  write_file(disk_ / "root" / "f", "old");
  ::chmod((disk_ / "root" / "f").c_str(), 0600);
  write_file(shm_ / "staged", "new");
  auto fs = std::make_shared<const TrueFs>(disk_ / "root", std::make_shared<Config>(), nullptr);
  ASSERT_OK(fs->rename_or_delete_blocking(shm_ / "staged", "f"));
  EXPECT_EQ(read_file(disk_ / "root" / "f"), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(mode_of(disk_ / "root" / "f"), 0600u);
  EXPECT_TRUE(siblings_in(disk_ / "root").empty());
}

TEST_F(CrossDeviceMove, FailedSecondRenameRemovesTheSibling) {
  write_file(shm_ / "staged", "new");
  stdfs::create_directory(disk_ / "dir");
  write_file(disk_ / "dir" / "child", "c");
  EXPECT_ERR(move_file_blocking(shm_ / "staged", disk_ / "dir"), "Is a directory (os error 21)");
  EXPECT_TRUE(siblings_in(disk_).empty());
  EXPECT_TRUE(stdfs::exists(shm_ / "staged"));
}

// A daemon running as root keeps the owner and group of a user's file it replaces, in the
// real tree (also when the move has to copy across file systems) and in its own files.
TEST(AsRoot, ReplacedFilesKeepTheirOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir d;
  const uid_t uid = 65534;
  const gid_t gid = 65533;
  auto chowned = [&](const Path& p, mode_t mode) {
    write_file(p, "old");
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  auto expect_kept = [&](const Path& p, mode_t mode) {
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_file(p), (Bytes{'n', 'e', 'w'}));
  };

  stdfs::create_directory(d.path() / "root");
  auto fs = std::make_shared<const TrueFs>(d.path() / "root", std::make_shared<Config>(), nullptr);
  chowned(d.path() / "root" / "f", 0600);
  auto staged = make_staging_file_blocking(false);
  ASSERT_OK(staged);
  ASSERT_OK(staged->file().write_all_blocking(as_bytes("new")));
  ASSERT_OK(fs->rename_or_delete_blocking(staged->path(), "f"));
  expect_kept(d.path() / "root" / "f", 0600);

  // Across file systems the copy is made by root: it must be given the owner too.
  Path shm = "/dev/shm";
  struct statfs a, b;
  if (::statfs(shm.c_str(), &a) == 0 && ::statfs(d.path().c_str(), &b) == 0 &&
      a.f_type != b.f_type) {
    TempDir other_fs_dir;  // only for a unique name
    Path from = shm / other_fs_dir.path().filename();
    write_file(from, "new");
    chowned(d.path() / "root" / "g", 0640);
    ASSERT_OK(fs->rename_or_delete_blocking(from, "g"));
    expect_kept(d.path() / "root" / "g", 0640);
    EXPECT_TRUE(siblings_in(d.path() / "root").empty());
  }

  chowned(d.path() / "config", 0644);
  ASSERT_OK(write_file_atomic_blocking(d.path() / "config", as_bytes("new")));
  expect_kept(d.path() / "config", 0644);
  chowned(d.path() / "secret", 0644);
  WriteFileOptions o;
  o.owner_only = true;
  ASSERT_OK(write_file_atomic_blocking(d.path() / "secret", as_bytes("new"), o));
  expect_kept(d.path() / "secret", 0600);
}

// Batched changes do their work at once and leave one flush per touched directory, through
// every layer of the stack.
TEST_F(FsTest, BatchedChangesLeaveOneFlushPerDirectory) {
  FsBuilder builder{root_, config_, nullptr, true, {}};
  FsPtr fs = builder.build();
  stdfs::create_directories(root_ / "a");
  stdfs::create_directories(root_ / "b");
  write_file(root_ / "b" / "old", "old");
  DirSyncs syncs;
  for (const char* name : {"a/x", "a/y", "b/z"}) {
    auto staged = make_staging_file_blocking(false);
    ASSERT_OK(staged);
    auto sink = wait(fs->write(name, staged->take_file()));
    Bytes chunk(as_bytes(name).begin(), as_bytes(name).end());
    compress::SnappyDecorator().decorate_chunk(chunk, name, 0);
    ASSERT_OK(wait(sink->write_chunk(ByteView(chunk))));
    ASSERT_OK(wait(sink->flush()));
    ASSERT_OK(wait(fs->rename_or_delete_batched(staged->path(), name, syncs)));
  }
  EXPECT_EQ(syncs.pending(), 2u);  // a and b
  ASSERT_OK(wait(fs->create_link_batched("a/l", "x", syncs)));
  ASSERT_OK(wait(fs->remove_file_batched("b/old", syncs)));
  EXPECT_EQ(syncs.pending(), 2u);
  ASSERT_OK(wait(fs->create_dir_batched("c", syncs)));
  ASSERT_OK(wait(fs->create_dir_all_batched("c/d/e", syncs)));
  ASSERT_OK(wait(fs->remove_dir_batched("c/d/e", syncs)));
  EXPECT_EQ(syncs.pending(), 5u);  // and the root, c and c/d
  EXPECT_EQ(read_file(root_ / "a" / "y"), (Bytes{'a', '/', 'y'}));
  EXPECT_EQ(stdfs::read_symlink(root_ / "a" / "l"), Path("x"));
  EXPECT_FALSE(stdfs::exists(root_ / "b" / "old"));
  EXPECT_TRUE(stdfs::is_directory(root_ / "c" / "d"));
  ASSERT_OK(wait(syncs.sync()));
  EXPECT_EQ(syncs.pending(), 0u);
}

// A file written whole (`write_whole`: staging file, write, flush and move in one step) lands as
// the move it asks for would put it, or fails as that move would; a write that fails half-way
// (the process's file-size limit, EFBIG) puts nothing at the path. Whatever the outcome, nothing
// stays in the staging directory.
TEST_F(FsTest, WholeFileWritesPutWhatTheirMoveWouldOrNothing) {
  const Bytes content = random_bytes(4096, 11);
  auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  auto entries_in = [](const Path& dir) {
    return std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator());
  };
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  struct Row {
    const char* name;
    bool compressed;     // through the compression layer, which undecorates first
    const char* path;
    bool old_there;      // "old" stands at the path first
    MoveOver over;
    bool changed;        // the old file is edited after the caller's look
    bool executable;
    bool size_limit;     // the process may not write a file of more than 1000 bytes
    std::optional<ErrorKind> fails;
    std::string left;    // what the path holds afterwards: "new", "old", "edited" or "missing"
  };
  const std::vector<Row> rows = {
      {"where nothing was", false, "f", false, MoveOver::Nothing, false, false, false, {}, "new"},
      {"executable", false, "f", false, MoveOver::Nothing, false, true, false, {}, "new"},
      {"where nothing was, compressed", true, "f", false, MoveOver::Nothing, false, false, false, {},
       "new"},
      {"where nothing was, but a file is", false, "f", true, MoveOver::Nothing, false, false, false,
       ErrorKind::AlreadyExists, "old"},
      {"over what was seen", false, "f", true, MoveOver::Seen, false, false, false, {}, "new"},
      {"over what was seen, edited since", false, "f", true, MoveOver::Seen, true, false, false,
       ErrorKind::AlreadyExists, "edited"},
      {"over anything", true, "f", true, MoveOver::Anything, false, false, false, {}, "new"},
      {"below a missing directory", false, "no/f", false, MoveOver::Nothing, false, false, false,
       ErrorKind::NotFound, "missing"},
      {"a write cut short", false, "f", true, MoveOver::Anything, false, false, true, {}, "old"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stdfs::remove_all(root_);
    stdfs::create_directory(root_);
    const Path at = root_ / row.path;
    if (row.old_there) write_file(at, "old");
    FsPtr fs = row.compressed ? FsBuilder{root_, config_, nullptr, true, {}}.build() : true_fs();
    std::optional<ModFingerprint> seen;
    if (row.over == MoveOver::Seen) {
      Result<ModFingerprint> f = ModFingerprint::try_new(wait(fs->metadata(row.path)));
      ASSERT_OK(f);
      seen = *f;
    }
    if (row.changed) write_file(at, "edited");
    Bytes chunk = content;
    if (row.compressed) compress::SnappyDecorator().decorate_chunk(chunk, row.path, 0);
    ASSERT_OK(make_staging_file_blocking(false));  // the staging directory is there to look into
    const auto staged_before = entries_in(*staging_dir());
    struct rlimit was {};
    ::getrlimit(RLIMIT_FSIZE, &was);
    if (row.size_limit) {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = was;
      limit.rlim_cur = 1000;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    DirSyncs syncs;
    Status done = wait(fs->write_whole(row.path, ByteView(chunk), row.executable, row.over, seen,
                                       &syncs));
    if (row.size_limit) {
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
      ::signal(SIGXFSZ, SIG_DFL);
    }
    if (row.fails) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().kind(), *row.fails) << done.error().text();
    } else if (row.size_limit) {
      ASSERT_FALSE(done.ok());
      EXPECT_EQ(done.error().os_error(), EFBIG) << done.error().text();
    } else {
      ASSERT_OK(done);
      EXPECT_EQ(syncs.pending(), 1u);  // the root's flush is left to the caller
      EXPECT_EQ(mode_of(at), row.executable ? 0755u : 0666u & ~umask_now);
    }
    if (row.left == "new") EXPECT_EQ(read_file(at), content);
    if (row.left == "old") EXPECT_EQ(read_file(at), text("old"));
    if (row.left == "edited") EXPECT_EQ(read_file(at), text("edited"));
    if (row.left == "missing") EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at)));
    EXPECT_EQ(entries_in(*staging_dir()), staged_before);
    EXPECT_EQ(siblings_in(root_).size(), 0u);
    ASSERT_OK(wait(syncs.sync()));
  }
}

// ---- Long paths and the staging directory --------------------------------------------------

// Removes `name` in `dir` and everything below it through descriptors, so that trees deeper
// than PATH_MAX go too.
void remove_tree_at(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(dir, name.c_str(), 0);
    return;
  }
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(fd)) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    for (const std::string& n : names) remove_tree_at(::dirfd(d), n);
    ::closedir(d);
  } else {
    ::close(fd);
  }
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

// A path longer than PATH_MAX (a tree 24 directories of 200-byte names deep) is read, written,
// listed, walked and removed like any other, with openat2 as with the component walk.
TEST_P(ConfinementTest, PathsLongerThanPathMaxWork) {
  const std::string long_name(200, 'd');
  Path rel;
  {
    int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    for (int i = 0; i < 24; ++i) {
      std::string name = long_name + std::to_string(i);
      ASSERT_EQ(::mkdirat(dir, name.c_str(), 0755), 0);
      int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      ASSERT_GE(next, 0);
      dir = next;
      rel /= name;
    }
    ::close(dir);
  }
  ASSERT_GT((root_ / rel).native().size(), size_t{PATH_MAX});
  struct Cleanup {
    Path root;
    std::string top;
    ~Cleanup() {
      int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      remove_tree_at(fd, top);
      ::close(fd);
    }
  } cleanup{root_, long_name + "0"};

  auto fs = true_fs();
  const Path file = rel / "f";
  ASSERT_OK(write_chunks(*fs, file, {Bytes{'d', 'e', 'e', 'p'}}));
  auto m = wait(fs->metadata(file));
  ASSERT_OK(m);
  EXPECT_EQ(m->size, 4u);
  auto chunks = read_chunks(*fs, file);
  ASSERT_OK(chunks);
  EXPECT_EQ(*chunks, (std::vector<Bytes>{Bytes{'d', 'e', 'e', 'p'}}));
  auto listed = wait(fs->read_dir(rel));
  ASSERT_OK(listed);
  EXPECT_EQ(*listed, std::vector<Path>{file});
  std::vector<std::string> errors;
  std::vector<Path> walked = walk_all(*fs, "", &errors);
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  EXPECT_NE(std::find(walked.begin(), walked.end(), file), walked.end());
  ASSERT_OK(wait(fs->create_dir(rel / "sub")));
  ASSERT_OK(wait(fs->create_link(rel / "l", "f")));
  auto target = wait(fs->read_link(rel / "l"));
  ASSERT_OK(target);
  EXPECT_EQ(*target, Path("f"));
  ASSERT_OK(wait(fs->remove_file(file)));
  EXPECT_TRUE(is_not_found(wait(fs->metadata(file))));
}

// A temporary-directory cleaner may remove the staging directory while the daemon runs: the
// next staging file is made in a new one, and writes go on.
TEST_F(FsTest, StagingDirectoryRemovedIsMadeAgain) {
  auto before = make_staging_file_blocking(false);
  ASSERT_OK(before);
  std::optional<Path> old_dir = staging_dir();
  ASSERT_TRUE(old_dir.has_value());
  stdfs::remove_all(*old_dir);

  auto fs = true_fs();
  ASSERT_OK(write_chunks(*fs, "f", {Bytes{'x'}}));
  EXPECT_EQ(read_file(root_ / "f"), (Bytes{'x'}));
  std::optional<Path> new_dir = staging_dir();
  ASSERT_TRUE(new_dir.has_value());
  EXPECT_NE(*new_dir, *old_dir);
  EXPECT_TRUE(stdfs::is_directory(*new_dir));
  EXPECT_EQ(mode_of(*new_dir), 0700u);
  auto after = make_staging_file_blocking(false);
  ASSERT_OK(after);
  EXPECT_EQ(after->path().parent_path(), *new_dir);
}

// ---- The real tree's operations ------------------------------------------------------------

TEST_F(FsTest, ReplacedFileKeepsItsModeWithoutWidening) {
  struct Case {
    const char* name;
    std::optional<uint32_t> previous;  // mode of the file being replaced, if any
    bool executable;
    uint32_t expected;
  };
  mode_t umask_now = ::umask(022);
  const Case cases[] = {
      {"private file stays private", 0600, false, 0600},
      {"executable becomes plain", 0755, false, 0644},
      {"group-writable kept", 0664, false, 0664},
      {"executable content", 0600, true, 0755},
      {"new file", std::nullopt, false, 0644},
  };
  auto fs = true_fs();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(root_ / "f");
    if (c.previous) {
      write_file(root_ / "f", "old");
      ::chmod((root_ / "f").c_str(), *c.previous);
    }
    ASSERT_OK(write_chunks(*fs, "f", {Bytes{'n'}}, c.executable));
    EXPECT_EQ(mode_of(root_ / "f"), c.expected);
  }
  ::umask(umask_now);
}

TEST_F(FsTest, CreateDirReplacesFileAndLinkButKeepsDirectory) {
  auto fs = true_fs();
  write_file(root_ / "was_file", "x");
  stdfs::create_symlink("nowhere", root_ / "was_link");
  stdfs::create_directory(root_ / "dir");
  write_file(root_ / "dir" / "keep", "k");
  for (const char* p : {"was_file", "was_link", "dir", "fresh"}) {
    SCOPED_TRACE(p);
    ASSERT_OK(wait(fs->create_dir(p)));
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(root_ / p)));
  }
  EXPECT_TRUE(stdfs::exists(root_ / "dir" / "keep"));
  auto missing = wait(fs->create_dir("no/such"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text().rfind("error creating directory \"no/such\": ", 0), 0u)
      << missing.error().text();
}

TEST_F(FsTest, CreateLinkReplacesFileAndLink) {
  auto fs = true_fs();
  write_file(root_ / "f", "x");
  stdfs::create_symlink("old", root_ / "l");
  ASSERT_OK(wait(fs->create_link("f", "t1")));
  ASSERT_OK(wait(fs->create_link("l", "t2")));
  EXPECT_EQ(stdfs::read_symlink(root_ / "f"), "t1");
  EXPECT_EQ(stdfs::read_symlink(root_ / "l"), "t2");
  stdfs::create_directory(root_ / "d");
  auto onto_dir = wait(fs->create_link("d", "t3"));
  ASSERT_FALSE(onto_dir.ok());
  EXPECT_EQ(onto_dir.error().text().rfind("error creating symlink at \"d\": ", 0), 0u);
  EXPECT_TRUE(siblings_in(root_).empty());
}

// What stands at `p`: "file <content> <mode>", "link <target>", "dir" or "missing".
std::string entry_at(const Path& p) {
  auto st = stdfs::symlink_status(p);
  if (stdfs::is_symlink(st)) return "link " + stdfs::read_symlink(p).native();
  if (stdfs::is_directory(st)) return "dir";
  if (!stdfs::exists(st)) return "missing";
  Bytes b = read_file(p);
  return fmt::format("file {} {:o}", std::string(b.begin(), b.end()), mode_of(p));
}

// What the peer puts at a path: a file holding "peer" (staged in `staged`, which must outlive
// its use), a link to "peer-target", or a directory.
Result<NewEntry> peer_entry(NewEntry::Kind kind, std::optional<StagingFile>& staged) {
  NewEntry entry{kind, "peer-target"};
  if (kind != NewEntry::Kind::File) return entry;
  DOVRANEL_TRY_ASSIGN(StagingFile made, make_staging_file_blocking(false));
  staged.emplace(std::move(made));
  DOVRANEL_TRY(staged->take_file().write_all_blocking(as_bytes("peer")));
  entry.source = staged->path();
  return entry;
}

// An entry put in place of the file seen at a path, or the removal of that file, replaces or
// removes that file only: whatever the user does there after the last look (before the call, or
// between the call's own last look and the swap or the move aside) stays as the user left it,
// and the caller is told that the path changed. Nothing made for the new entry is left behind.
TEST_F(FsTest, ReplacingWhatWasSeenKeepsWhatTookItsPlaceMeanwhile) {
  auto fs = true_fs();
  const Path f = root_ / "f";
  struct Meddling {
    const char* name;
    std::function<void()> act;  // nothing: the path is left alone
    std::string left;           // what `f` holds after the user's act
  };
  const std::vector<Meddling> meddlings = {
      {"nothing", {}, ""},
      {"an edit in place", [&] { write_file(f, "edited by the user"); }, "file edited by the user 640"},
      {"a file with the same times renamed over it",
       [&] { testutil::replace_keeping_times(f, "SEEN!"); }, "file SEEN! 640"},
      {"a removal", [&] { stdfs::remove(f); }, "missing"},
      {"a directory in its place", [&] { stdfs::remove(f); stdfs::create_directory(f); }, "dir"},
      {"a link in its place", [&] { stdfs::remove(f); stdfs::create_symlink("user", f); }, "link user"},
  };
  struct Kind {
    std::optional<NewEntry::Kind> kind;  // nothing: the file is removed
    std::string put;                     // what `f` holds once the entry replaced the file
  };
  const std::vector<Kind> kinds = {
      {NewEntry::Kind::File, "file peer 640"},
      {NewEntry::Kind::Link, "link peer-target"},
      {NewEntry::Kind::Dir, "dir"},
      {std::nullopt, "missing"},
  };
  for (const Kind& k : kinds) {
    for (const Meddling& m : meddlings) {
      for (bool in_the_call : {false, true}) {
        SCOPED_TRACE(fmt::format("{} {}, kind {}", m.name, in_the_call ? "in the call" : "before it",
                                 k.kind ? static_cast<int>(*k.kind) : -1));
        stdfs::remove_all(f);
        write_file(f, "seen!");
        ::chmod(f.c_str(), 0640);
        Result<ModFingerprint> seen = ModFingerprint::try_new(wait(fs->metadata("f")));
        ASSERT_OK(seen);
        std::optional<StagingFile> staged;
        Result<NewEntry> made = peer_entry(k.kind.value_or(NewEntry::Kind::File), staged);
        ASSERT_OK(made);
        const NewEntry& entry = *made;
        if (m.act && in_the_call) test_hooks::before_replace_swap(m.act);
        if (m.act && !in_the_call) m.act();
        Status done = k.kind ? wait(fs->replace_seen("f", entry, *seen, nullptr))
                             : wait(fs->remove_seen("f", *seen, nullptr));
        test_hooks::before_replace_swap({});
        if (!m.act) {
          EXPECT_OK(done);
          EXPECT_EQ(entry_at(f), k.put);
        } else {
          ASSERT_FALSE(done.ok());
          EXPECT_EQ(done.error().kind(), ErrorKind::AlreadyExists) << done.error().text();
          EXPECT_EQ(done.error().text(), fmt::format("error {} \"f\": changed since it was last looked at",
                                                     k.kind ? "replacing" : "removing"));
          EXPECT_EQ(entry_at(f), m.left);
        }
        EXPECT_TRUE(siblings_in(root_).empty());
      }
    }
  }
}

// ---- What an operation cut short leaves behind ---------------------------------------------

// One way a replacement or removal of "d/f" (a file holding "seen!") ends in a process of its
// own: killed at some point of it, or keeping what the user put there meanwhile.
struct CutShort {
  const char* name;
  std::optional<NewEntry::Kind> kind;                 // the file's replacement; none: a removal
  std::function<void(const Path& f)> before, after;  // around the swap or the move aside
  std::string left;                                   // what "d/f" holds after it
  std::string beside;                                 // what the one sibling left beside it holds
  bool kept;                                          // kept for the user rather than left over
};

std::string what_is(const Path& p) {
  auto st = stdfs::symlink_status(p);
  if (stdfs::is_symlink(st)) return "link " + stdfs::read_symlink(p).native();
  if (stdfs::is_directory(st)) return stdfs::is_empty(p) ? "empty dir" : "dir";
  if (!stdfs::exists(st)) return "missing";
  Bytes b = read_file(p);
  return "file " + std::string(b.begin(), b.end());
}

const std::vector<CutShort>& cut_short_rows() {
  static const std::vector<CutShort> rows = [] {
    auto kill = [](const Path&) { ::raise(SIGKILL); };
    auto edit = [](const Path& f) { write_file(f, "edited"); };
    return std::vector<CutShort>{
        {"killed with the new file made beside the old", NewEntry::Kind::File, kill, {},
         "file seen!", "file peer", false},
        {"killed with the old file swapped out", NewEntry::Kind::File, {}, kill, "file peer",
         "file seen!", false},
        {"killed with the new directory made beside the file", NewEntry::Kind::Dir, kill, {},
         "file seen!", "empty dir", false},
        {"killed with the new link in place", NewEntry::Kind::Link, {}, kill, "link peer-target",
         "file seen!", false},
        {"killed with the file moved aside", std::nullopt, {}, kill, "missing", "file seen!",
         false},
        {"kept: edited, and a new file put there while moved aside", std::nullopt, edit,
         [](const Path& f) { write_file(f, "new"); }, "file new", "file edited", true},
        {"kept: edited, and the new file removed before the swap back", NewEntry::Kind::File, edit,
         [](const Path& f) { stdfs::remove(f); }, "missing", "file edited", true},
        {"kept: edited, and the new file replaced before the swap back", NewEntry::Kind::File,
         edit,
         [](const Path& f) {
           write_file(f.parent_path() / "user", "user");
           stdfs::rename(f.parent_path() / "user", f);
         },
         "file edited", "file user", true},
    };
  }();
  return rows;
}

constexpr const char* kCutShortVar = "DOVRANEL_CUT_SHORT";  // "<row>:<root>"

// The child's half of the next test: runs one row of `cut_short_rows` in the root it is given.
TEST(FsCutShortChild, DISABLED_RunsOneRow) {
  const char* var = std::getenv(kCutShortVar);
  ASSERT_NE(var, nullptr);
  const std::string_view text(var);
  const size_t colon = text.find(':');
  const CutShort& row = cut_short_rows().at(std::stoul(std::string(text.substr(0, colon))));
  const TrueFs fs(Path(std::string(text.substr(colon + 1))), std::make_shared<Config>(), nullptr);
  const Path f = fs.root() / "d" / "f";
  Result<ModFingerprint> seen = ModFingerprint::try_new(fs.metadata_blocking("d/f"));
  ASSERT_OK(seen);
  if (row.before) test_hooks::before_replace_swap([&] { row.before(f); });
  if (row.after) test_hooks::after_replace_swap([&] { row.after(f); });
  std::optional<StagingFile> staged;
  Result<NewEntry> entry = peer_entry(row.kind.value_or(NewEntry::Kind::File), staged);
  ASSERT_OK(entry);
  Status done = row.kind ? fs.replace_seen_blocking("d/f", *entry, *seen, nullptr)
                         : fs.remove_seen_blocking("d/f", *seen, nullptr);
  // Reached only when the row kills nothing: what stood there was kept.
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().text().find("what stood there is kept as"), std::string::npos)
      << done.error().text();
}

// Runs row `row` of `cut_short_rows` on `root` in a process of its own, which stages in `tmp`;
// its wait status.
int run_cut_short(size_t row, const Path& root, const Path& tmp) {
  std::string var = fmt::format("{}={}:{}", kCutShortVar, row, root.native());
  std::string tmpdir = "TMPDIR=" + tmp.native();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) env.push_back(*e);
  }
  env.push_back(var.data());
  env.push_back(tmpdir.data());
  env.push_back(nullptr);
  const std::string self = stdfs::read_symlink("/proc/self/exe");
  const char* filter = "--gtest_filter=FsCutShortChild.DISABLED_RunsOneRow";
  const char* disabled = "--gtest_also_run_disabled_tests";
  const pid_t child = ::fork();
  if (child == 0) {
    ::execle(self.c_str(), self.c_str(), filter, disabled, static_cast<char*>(nullptr), env.data());
    ::_exit(127);
  }
  int status = -1;
  if (child > 0) ::waitpid(child, &status, 0);
  return status;
}

// A process killed in the middle of replacing or removing a file leaves a temporary sibling
// beside it, which nothing needs: a walk of a later process removes it, and so does the removal
// of its directory, which it no longer keeps. What a replacement or removal kept for the user,
// because the path changed meanwhile, stays, and so does its directory.
TEST_F(FsTest, LeftoversOfAKilledProcessGoAndWhatWasKeptStays) {
  auto fs = true_fs();
  const Path d = root_ / "d";
  const Path staging = tmp_.path() / "child-tmp";
  stdfs::create_directory(staging);
  const std::vector<CutShort>& rows = cut_short_rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    const CutShort& row = rows[i];
    for (bool by_walk : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.name, by_walk ? "walked" : "directory removed"));
      stdfs::remove_all(d);
      stdfs::create_directory(d);
      write_file(d / "f", "seen!");
      const int status = run_cut_short(i, root_, staging);
      if (row.kept) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      } else {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      }
      const std::vector<std::string> beside = siblings_in(d);
      ASSERT_EQ(beside.size(), 1u);
      ASSERT_EQ(what_is(beside[0]), row.beside);
      ASSERT_EQ(what_is(d / "f"), row.left);

      log::CaptureForTest capture;
      if (by_walk) {
        const std::vector<Path> walked = row.left == "missing" ? std::vector<Path>{"", "d"}
                                                               : std::vector<Path>{"", "d", "d/f"};
        EXPECT_EQ(walk_all(*fs, "", nullptr), walked);
      } else {
        stdfs::remove_all(d / "f");
        Status removed = wait(fs->remove_dir("d"));
        if (row.kept) {
          ASSERT_FALSE(removed.ok());
          EXPECT_EQ(removed.error().os_error(), ENOTEMPTY) << removed.error().text();
        } else {
          EXPECT_OK(removed);
          EXPECT_FALSE(stdfs::exists(d));
        }
      }
      if (row.kept) {
        EXPECT_EQ(siblings_in(d), beside);
        EXPECT_EQ(what_is(beside[0]), row.beside);
      } else if (by_walk) {
        EXPECT_TRUE(siblings_in(d).empty());
      }
      size_t logged = 0;
      for (const std::string& m : capture.messages()) {
        logged += m == fmt::format("Removed \"d/{}\": left behind by an operation that was cut "
                                   "short", Path(beside[0]).filename().native());
      }
      EXPECT_EQ(logged, row.kept ? 0u : 1u);
    }
  }
}

// A status look answered in the caller's thread from the kernel's lookup caches gives exactly
// what the look on the blocking pool gives (taken here with the component walk, which never
// answers from the caches), for every kind of entry and failure; the second round of looks finds
// every name in the caches.
TEST_F(FsTest, StatusFromTheCachesIsThePoolsStatus) {
  auto fs = true_fs({"ex"});
  write_file(root_ / "ex", "excluded");
  write_file(root_ / "file", "plain");
  stdfs::create_directory(root_ / "dir");
  write_file(root_ / "dir" / "inner", "inner");
  stdfs::create_symlink("dir", root_ / "link");
  stdfs::create_symlink("missing-target", root_ / "dangling");
  const Path cases[] = {"",           "file",        "dir",         "dir/inner",  "link",
                        "dangling",   "link/inner",  "missing",     "dir/missing", "missing/x",
                        "file/x",     "ex",          "ex/x",        "dir/./inner", "../root/file"};
  auto same = [](const Result<Metadata>& a, const Result<Metadata>& b) {
    if (a.ok() != b.ok()) return false;
    if (a.ok()) return *a == *b;
    return a.error().text() == b.error().text() && a.error().kind() == b.error().kind() &&
           a.error().os_error() == b.error().os_error() && is_not_found(a) == is_not_found(b);
  };
  for (int round = 0; round < 2; ++round) {
    for (const Path& p : cases) {
      SCOPED_TRACE(p.native());
      test_hooks::force_component_walk(true);
      Result<Metadata> pooled = wait(fs->metadata(p));
      test_hooks::force_component_walk(false);
      Result<Metadata> cached = wait(fs->metadata(p));
      EXPECT_TRUE(same(pooled, cached)) << err(pooled) << " / " << err(cached);
    }
  }
}

// A read answered in the caller's thread from the kernel's caches gives exactly what the read on
// the blocking pool gives (taken with the component walk, which never answers from the caches),
// for every kind of entry and failure. Only a file of one chunk whose bytes the page cache holds
// is read without a hand-off to the pool: while the read runs, the caller's strand runs nothing
// else.
TEST_F(FsTest, ReadFromTheCachesIsThePoolsRead) {
  auto c = std::make_shared<Config>();
  c->file_chunk_size = 4096;
  config_ = c;
  auto fs = true_fs({"ex"});
  write_file(root_ / "small", "a small file");
  write_file(root_ / "empty", "");
  write_file(root_ / "ex", "excluded but readable");
  write_file(root_ / "one-chunk", ByteView(testutil::random_bytes(4096, 1)));
  write_file(root_ / "two-chunks", ByteView(testutil::random_bytes(4097, 2)));
  stdfs::create_directory(root_ / "dir");
  write_file(root_ / "dir" / "inner", "inner");
  stdfs::create_symlink("small", root_ / "link");
  stdfs::create_symlink("dir", root_ / "dirlink");
  stdfs::create_symlink("missing-target", root_ / "dangling");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  write_file(root_ / "evicted", ByteView(testutil::random_bytes(3000, 3)));
  // Sends the pages of "evicted" out of the page cache (flushed first, so that they may go).
  auto evict = [&] {
    int fd = ::open((root_ / "evicted").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    ::close(fd);
  };
  // Whether `fs->open(p)` gave its caller's strand up: a handler posted to that strand just
  // before the call has run by the time the call returns only then.
  auto gives_strand_up = [&](const Path& p) {
    async_util::Executor strand = async_util::make_strand(rt_.executor());
    auto task = [fs, p, strand]() -> awaitable<bool> {
      auto ran = std::make_shared<std::atomic<bool>>(false);
      boost::asio::post(strand, [ran] { ran->store(true); });
      (void)co_await fs->open(p);
      co_return ran->load();
    };
    auto joined = [strand, task]() -> awaitable<bool> {
      Result<bool> r = co_await async_util::spawn_on(strand, task).join();
      co_return r.ok() && *r;
    };
    return wait(joined());
  };
  const Path cases[] = {"small",     "empty",    "ex",       "one-chunk",  "two-chunks",
                        "dir",       "dir/inner", "link",    "dirlink/inner", "dangling",
                        "pipe",      "missing",  "dir/missing", "small/x",  "",
                        "../root/small", "evicted"};
  auto same = [](const Result<std::vector<Bytes>>& a, const Result<std::vector<Bytes>>& b) {
    if (a.ok() != b.ok()) return false;
    if (a.ok()) return *a == *b;
    return a.error().text() == b.error().text() && a.error().kind() == b.error().kind() &&
           a.error().os_error() == b.error().os_error();
  };
  for (const Path& p : cases) {
    SCOPED_TRACE(p.native());
    test_hooks::force_component_walk(true);
    Result<std::vector<Bytes>> pooled = read_chunks(*fs, p);
    EXPECT_TRUE(gives_strand_up(p));
    test_hooks::force_component_walk(false);
    if (p == "evicted") evict();
    Result<std::vector<Bytes>> cached = read_chunks(*fs, p);
    EXPECT_TRUE(same(pooled, cached)) << err(pooled) << " / " << err(cached);
  }
  for (const Path& p : {"small", "empty", "ex", "one-chunk", "dir/inner"}) {
    SCOPED_TRACE(p.native());
    EXPECT_FALSE(gives_strand_up(p));
  }
  EXPECT_TRUE(gives_strand_up("two-chunks"));
  EXPECT_TRUE(gives_strand_up("pipe"));
}

// The temporary siblings of this process's own operations stay while they run: a walk and the
// removal of their directory leave them, and the operations end as they would have.
TEST_F(FsTest, OwnSiblingsStayWhileTheirOperationRuns) {
  auto fs = true_fs();
  stdfs::create_directory(root_ / "d");
  write_file(root_ / "d" / "f", "seen!");
  std::vector<std::vector<std::string>> met;
  test_hooks::after_replace_swap([&] {
    (void)walk_all(*fs, "", nullptr);
    Status removed = fs->remove_dir_blocking("d");
    EXPECT_FALSE(removed.ok());
    met.push_back(siblings_in(root_ / "d"));
  });
  Result<ModFingerprint> seen = ModFingerprint::try_new(wait(fs->metadata("d/f")));
  ASSERT_OK(seen);
  const NewEntry link{NewEntry::Kind::Link, "peer-target"};
  EXPECT_OK(wait(fs->replace_seen("d/f", link, *seen, nullptr)));
  seen = ModFingerprint::try_new(wait(fs->metadata("d/f")));
  ASSERT_OK(seen);
  EXPECT_OK(wait(fs->remove_seen("d/f", *seen, nullptr)));
  test_hooks::after_replace_swap({});
  ASSERT_EQ(met.size(), 2u);
  for (const std::vector<std::string>& at_swap : met) EXPECT_EQ(at_swap.size(), 1u);
  EXPECT_TRUE(stdfs::is_empty(root_ / "d"));
}

TEST_F(FsTest, MetadataAndFingerprints) {
  auto fs = true_fs({"ex"});
  write_file(root_ / "ex", "excluded but readable");
  write_file(root_ / "a", "file");

  auto excluded = wait(fs->metadata("ex"));
  EXPECT_ERR(excluded, "excluded");
  EXPECT_FALSE(is_not_found(excluded));
  EXPECT_OK(read_chunks(*fs, "ex"));

  auto through_file = wait(fs->metadata("a/b"));
  EXPECT_TRUE(is_not_found(through_file)) << err(through_file);
  auto fp = ModFingerprint::try_new(through_file);
  ASSERT_OK(fp);
  EXPECT_EQ(*fp, ModFingerprint{ModFingerprint::Missing{}});
  EXPECT_ERR(ModFingerprint::try_new(Result<Metadata>(Error("boom"))), "getting fingerprint: boom");

  stdfs::create_directory(root_ / "d");
  auto d1 = ModFingerprint::try_new(wait(fs->metadata("d")));
  write_file(root_ / "d" / "new", "x");
  auto d2 = ModFingerprint::try_new(wait(fs->metadata("d")));
  EXPECT_EQ(*d1, *d2);
}

TEST_F(FsTest, FingerprintSeesReplacementThatKeepsSizeAndTime) {
  auto fs = true_fs();
  write_file(root_ / "f", "aaaa");
  auto first = ModFingerprint::try_new(wait(fs->metadata("f")));
  ASSERT_OK(first);
  // What a time-preserving copy does: new content of the same size, then the old times back.
  struct stat st;
  ASSERT_EQ(::stat((root_ / "f").c_str(), &st), 0);
  // File times come from the coarse clock; let it tick past the first change time so that the
  // second write cannot share it.
  testutil::tick_past(st.st_ctim);
  write_file(root_ / "f", "bbbb");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "f").c_str(), times, 0), 0);
  auto second = ModFingerprint::try_new(wait(fs->metadata("f")));
  ASSERT_OK(second);
  const auto& a = std::get<ModFingerprint::File>(first->value);
  const auto& b = std::get<ModFingerprint::File>(second->value);
  ASSERT_EQ(a.modified, b.modified);
  ASSERT_EQ(a.size, b.size);
  ASSERT_NE(a.changed, b.changed);
  EXPECT_NE(*first, *second);

  ::chmod((root_ / "f").c_str(), 0600);
  auto third = ModFingerprint::try_new(wait(fs->metadata("f")));
  ::chmod((root_ / "f").c_str(), 0644);
  auto fourth = ModFingerprint::try_new(wait(fs->metadata("f")));
  EXPECT_NE(*third, *fourth);

  ModFingerprint x{ModFingerprint::File{Timespec{5, 1}, 3, 0100644, Timespec{5, 1}}};
  ModFingerprint y = x;
  std::get<ModFingerprint::File>(y.value).modified->nsec = 2;
  EXPECT_NE(x, y);
}

TEST_F(FsTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  auto fs = true_fs();
  EXPECT_ERR(wait(fs->open("pipe")), "not a regular file");
  EXPECT_ERR(wait(fs->open("")), "not a regular file");
}

TEST_F(FsTest, ListingsAndWalks) {
  auto fs = true_fs();
  stdfs::create_directories(root_ / "d" / "e");
  write_file(root_ / "d" / "x", "x");
  write_file(root_ / "d" / "e" / "y", "y");
  write_file(root_ / "d" / ".0f.dv-tmp", "sibling");
  stdfs::create_directory_symlink("/", root_ / "d" / "up");

  auto listed = wait(fs->read_dir("d"));
  ASSERT_OK(listed);
  std::set<Path> names(listed->begin(), listed->end());
  EXPECT_EQ(names, (std::set<Path>{"d/e", "d/x", "d/up"}));
  EXPECT_ERR(wait(fs->read_dir("nope")),
             "error reading \"nope\": No such file or directory (os error 2)");

  std::vector<std::string> errors;
  auto all = walk_all(*fs, "", &errors);
  EXPECT_TRUE(errors.empty());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0], Path(""));
  std::set<Path> walked(all.begin(), all.end());
  EXPECT_EQ(walked, (std::set<Path>{"", "d", "d/e", "d/e/y", "d/x", "d/up"}));
  // Pre-order: every entry comes after its directory and a directory's subtree is contiguous.
  auto pos = [&](const Path& p) { return std::find(all.begin(), all.end(), p) - all.begin(); };
  EXPECT_LT(pos("d"), pos("d/e"));
  EXPECT_EQ(pos("d/e") + 1, pos("d/e/y"));

  EXPECT_TRUE(walk_all(*fs, "missing", nullptr).empty());
  EXPECT_EQ(walk_all(*fs, "d/x", nullptr), std::vector<Path>{"d/x"});

  // Each entry comes with its status as the walk found it, a link's own (not its target's).
  auto w = fs->walk("");
  size_t looked = 0;
  while (auto item = w->next()) {
    ASSERT_OK(*item);
    const Metadata* meta = w->metadata();
    ASSERT_NE(meta, nullptr) << **item;
    struct stat st;
    ASSERT_EQ(::lstat((root_ / **item).c_str(), &st), 0);
    EXPECT_EQ(*meta, Metadata::from_stat(st)) << **item;
    ++looked;
  }
  EXPECT_EQ(looked, walked.size());
}

// Takes the overriding of file permissions from this thread's effective capabilities while it
// lives (nothing changes for a user without them), so that a mode of 000 bars root too.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~WithoutPermissionOverride() {
    if (lowered_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool lowered_ = false;
};

// What the walk makes of a directory that changes between the moment it is reported and the
// moment it is listed: one that went (or stopped being a directory) simply has nothing below it,
// and the walk goes on without an error; one that cannot be read, or a root that went, is
// reported once and the walk goes on.
TEST_F(FsTest, WalkOfADirectoryThatChangesUnderIt) {
  struct Case {
    const char* name;
    Path at;  // when the walk reports this path, `change` is made
    std::function<void(const Path& root)> change;
    std::set<Path> walked;
    std::vector<std::string> errors;
  };
  const std::set<Path> top = {"", "a", "b"};
  const Case cases[] = {
      {"removed", "a", [](const Path& r) { stdfs::remove_all(r / "a"); }, top, {}},
      {"replaced by a file", "a",
       [](const Path& r) {
         stdfs::remove_all(r / "a");
         write_file(r / "a", "now a file");
       },
       top, {}},
      {"replaced by a link to a directory", "a",
       [](const Path& r) {
         stdfs::remove_all(r / "a");
         stdfs::create_directory_symlink(r.native() + ".elsewhere", r / "a");
       },
       top, {}},
      // Everything listed before still comes, without a status for what went.
      {"its parent removed", "a/d", [](const Path& r) { stdfs::remove_all(r / "a"); },
       {"", "a", "a/d", "a/x", "b"}, {}},
      {"unreadable", "a",
       [](const Path& r) { stdfs::permissions(r / "a", stdfs::perms::none); }, top,
       {"error walking \"a\": Permission denied (os error 13)"}},
      {"the root moved away", "a",
       [](const Path& r) { stdfs::rename(r, Path(r.native() + ".moved")); }, top,
       {"error walking \"a\": No such file or directory (os error 2)"}},
  };
  for (const bool component_walk : {false, true}) {
    test_hooks::force_component_walk(component_walk);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (component_walk ? ", one name at a time" : ""));
      stdfs::remove_all(root_);
      stdfs::remove_all(root_.native() + ".moved");
      stdfs::create_directories(root_.native() + ".elsewhere");
      stdfs::create_directories(root_ / "a" / "d");
      write_file(root_ / "a" / "x", "x");
      write_file(root_ / "a" / "d" / "y", "y");
      write_file(root_ / "b", "b");
      auto fs = true_fs();
      std::vector<Path> walked;
      std::vector<std::string> errors;
      {
        WithoutPermissionOverride unprivileged;
        auto w = fs->walk("");
        while (auto item = w->next()) {
          if (!item->ok()) {
            errors.push_back(item->error().text());
            continue;
          }
          walked.push_back(**item);
          if (**item == c.at) c.change(root_);
        }
      }
      EXPECT_EQ(errors, c.errors);
      EXPECT_EQ(std::set<Path>(walked.begin(), walked.end()), c.walked);
      EXPECT_EQ(walked.size(), c.walked.size());  // each once
      // Only the directory itself: a link's target is left alone.
      if (stdfs::is_directory(stdfs::symlink_status(root_ / "a"))) {
        stdfs::permissions(root_ / "a", stdfs::perms::owner_all);
      }
    }
  }
  test_hooks::force_component_walk(false);
  stdfs::remove_all(root_.native() + ".moved");
  stdfs::remove_all(root_.native() + ".elsewhere");
}

TEST_F(FsTest, RemovalsAndRenamesReportTheirPaths) {
  auto fs = true_fs();
  auto staged = make_staging_file_blocking(false);
  ASSERT_OK(staged);
  auto renamed = wait(fs->rename_or_delete(staged->path(), "no/dir"));
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().text().rfind("error renaming ", 0), 0u);
  EXPECT_ERR(wait(fs->remove_file("gone")),
             "error removing \"gone\": No such file or directory (os error 2)");
  EXPECT_FALSE(wait(fs->remove_dir("")).ok());  // never the root itself
  EXPECT_TRUE(stdfs::exists(root_));
  write_file(root_ / "x", "x");
  EXPECT_ERR(wait(fs->create_dir_all("x/y")), "error creating \"x/y\": Not a directory (os error 20)");
  ASSERT_OK(wait(fs->create_dir_all("p/q/r")));
  EXPECT_TRUE(stdfs::is_directory(root_ / "p" / "q" / "r"));
}

TEST(Excludes, MatchWholeComponents) {
  struct Case {
    std::vector<Path> excludes;
    Path path;
    bool excluded;
  };
  const Case cases[] = {
      {{"a/b"}, "a/b", true},    {{"a/b"}, "a/b/c", true}, {{"a/b"}, "a/bc", false},
      {{"a/b"}, "x/a/b", false}, {{"a/b"}, "a", false},    {{"build"}, "builder", false},
      {{""}, "", true},  // an empty entry excludes everything, the root included
      {{""}, "x/y", true},       {{}, "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_excluded(c.excludes, c.path), c.excluded) << c.path;
  }
}

}  // namespace
}  // namespace dovranel::fs
