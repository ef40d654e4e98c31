#include "storage/kvfs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/async_util.h"
#include "base/common.h"
#include "protocol/compress.h"
#include "protocol/crypt.h"
#include "storage/db.h"
#include "fault_fs.h"
#include "storage/fs.h"
#include "base/log.h"
#include "testutil.h"
#include "base/wpath.h"

namespace dovranel::kvfs {
namespace {

namespace stdfs = std::filesystem;
using async_util::JoinHandle;
using async_util::Semaphore;
using async_util::VirtualClock;
using fs::ModFingerprint;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::FaultFs;
using testutil::FsOp;
using testutil::random_bytes;
using testutil::TempDir;

constexpr uint64_t kChunk = 1048576;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
SharedBytes shared(std::string_view s) { return SharedBytes(text_bytes(s)); }

// Blob bytes worked out by hand: content || 3 header bytes || "h".
Bytes h_blob(Bytes content, bool exec, bool link, bool enc) {
  content.push_back(exec);
  content.push_back(link);
  content.push_back(enc);
  content.push_back('h');
  return content;
}
Id named(const Bytes& blob, bool exec) {
  Id id = Id::hash(ByteView(blob));
  id.set_exec_bit(exec);
  return id;
}

void write_file(const stdfs::path& p, ByteView content, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(content.data()),
             static_cast<std::streamsize>(content.size()));
  ::chmod(p.c_str(), mode);
}
std::string read_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The blob-sync operations over one blob store: a push saves the chunk, a load takes it from
// there. Counts pushes, so tests see that chunks really left through it.
class StoreOps final : public BlobSyncOps {
 public:
  // Loads one blob at a time from the store, as it is asked for.
  class Loads final : public ChunkLoads {
   public:
    Loads(StoreOps* ops, std::vector<Id> ids) : ops_(ops), ids_(std::move(ids)) {}
    awaitable<Result<std::optional<LoadedBlob>>> next() override {
      if (next_ == ids_.size()) co_return std::optional<LoadedBlob>();
      async_util::SemaphorePermit permit = co_await ops_->load_permits_.acquire();
      Result<BlobBytes> b = co_await ops_->store_->load(ops_->ns_, ids_[next_++]);
      if (!b.ok()) co_return b.error();
      LoadedBlob loaded{std::move(*b), std::move(permit)};
      co_return std::optional<LoadedBlob>(std::move(loaded));
    }

   private:
    StoreOps* ops_;
    std::vector<Id> ids_;
    size_t next_ = 0;
  };

  StoreOps(std::shared_ptr<db::InMemoryBlobStore> store, db::NamespaceRef ns)
      : store_(std::move(store)), ns_(std::move(ns)) {}

  awaitable<JoinHandle<Id>> spawn_push(BlobBytes blob) override {
    async_util::SemaphorePermit permit = co_await push_permits_.acquire();
    async_util::Executor ex = co_await async_util::current_executor();
    ++pushes_;
    auto task = [store = store_, ns = ns_, blob = std::move(blob),
                 permit = std::move(permit)]() mutable -> awaitable<Id> {
      Id id = co_await store->save(ns, blob);
      co_return id;
    };
    co_return async_util::spawn(ex, std::move(task));
  }

  std::unique_ptr<ChunkLoads> load_ids(std::vector<Id> ids) override {
    return std::make_unique<Loads>(this, std::move(ids));
  }

  int pushes() const { return pushes_.load(); }

 private:
  std::shared_ptr<db::InMemoryBlobStore> store_;
  db::NamespaceRef ns_;
  Semaphore push_permits_{25};
  Semaphore load_permits_{25};
  std::atomic<int> pushes_{0};
};

enum class Stack { Bare, Compressed, Sealed };

class KvfsTest : public testutil::AsyncTest {
 protected:
  KvfsTest() {
    ::umask(022);
    stdfs::create_directory(src_);
    stdfs::create_directory(dst_);
  }

  fs::FsPtr stack(const stdfs::path& root, Stack kind, uint8_t key_byte = 7) {
    fs::FsBuilder b{root, config_, std::make_shared<const std::vector<stdfs::path>>(),
                    kind != Stack::Bare, {}};
    fs::FsPtr f = b.build();
    if (kind != Stack::Sealed) return f;
    crypt::Key key;
    key.fill(key_byte);
    return std::make_shared<fs::Decorate<crypt::CryptFs>>(
        f, std::make_shared<const crypt::CryptFs>(key));
  }
  std::shared_ptr<Kvfs> kvfs(fs::FsPtr f) {
    return KvfsArgs{std::move(f), config_, ops_, &clock_}.create();
  }

  // Runs `a` to its end on the runtime (a hang, for instance a write pausing on the virtual
  // clock, which tests never advance unless they say so, trips the hang guard).
  template <class T, class V = async_util::ValueOrUnit<T>>
  std::optional<V> run(awaitable<T> a) {
    return wait(std::move(a));
  }

  // A read that must succeed: its outcome, or nothing after a test failure.
  std::optional<ReadOutcome> read_ok(awaitable<Result<ReadOutcome>> a) {
    auto out = run(std::move(a));
    if (!out) return std::nullopt;
    if (!out->ok()) {
      ADD_FAILURE() << "read failed: " << out->error().text();
      return std::nullopt;
    }
    return std::move(**out);
  }

  std::vector<std::string> retry_lines(const log::CaptureForTest& capture) {
    std::vector<std::string> out;
    for (const std::string& m : capture.messages()) {
      if (m.find("retrying in") != std::string::npos) out.push_back(m);
    }
    return out;
  }

  TempDir tmp_;
  stdfs::path src_ = tmp_.path() / "src";
  stdfs::path dst_ = tmp_.path() / "dst";
  std::shared_ptr<const Config> config_ = std::make_shared<const Config>();
  std::shared_ptr<db::InMemoryBlobStore> store_ = std::make_shared<db::InMemoryBlobStore>();
  db::NamespaceRef ns_ = std::make_shared<const Namespace>(Namespace{"u1", "docs"});
  std::shared_ptr<StoreOps> ops_ = std::make_shared<StoreOps>(store_, ns_);
};

// ---- Reading -------------------------------------------------------------------------------

TEST_F(KvfsTest, ReadsEachKindOfEntry) {
  stdfs::create_directories(src_ / "dir" / "inside");
  write_file(src_ / "empty", {});
  Bytes abc = text_bytes("abc");
  write_file(src_ / "m644", abc, 0644);
  write_file(src_ / "m744", abc, 0744);  // the owner's bit does not count
  write_file(src_ / "m755", abc, 0755);
  write_file(src_ / "m701", abc, 0701);
  stdfs::create_symlink("no/such/target", src_ / "dangling");
  stdfs::create_symlink("m755", src_ / "tofile");
  Bytes link1 = wpath::path_to_bytes("no/such/target");
  Bytes link2 = wpath::path_to_bytes("m755");

  struct Case {
    const char* path;
    ExecHint hint;
    Bytes blob;
    bool exec;
  };
  const std::vector<Case> cases = {
      {"empty", {}, testutil::hex_bytes("00 00 00 68"), false},
      {"m644", {}, h_blob(abc, false, false, false), false},
      {"m744", {}, h_blob(abc, false, false, false), false},
      {"m755", {}, h_blob(abc, true, false, false), true},
      {"m701", {}, h_blob(abc, true, false, false), true},
      {"m644", true, h_blob(abc, true, false, false), true},    // the hint wins
      {"m755", false, h_blob(abc, false, false, false), false},
      {"dangling", {}, h_blob(link1, false, true, false), false},
      {"tofile", true, h_blob(link2, false, true, false), false},  // links are never executable
  };
  auto k = kvfs(stack(src_, Stack::Bare));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    auto out = read_ok(k->read(c.path, c.hint));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->bytes.to_vec(), c.blob);
    EXPECT_EQ(out->id, named(c.blob, c.exec));
    EXPECT_TRUE(std::holds_alternative<ModFingerprint::File>(out->fingerprint.value));
  }

  auto dir = read_ok(k->read("dir", {}));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->bytes.to_vec(), text_bytes("d"));
  EXPECT_EQ(dir->id, Id::directory());
  EXPECT_EQ(dir->fingerprint, ModFingerprint{ModFingerprint::Dir{}});

  log::CaptureForTest capture(log::LevelFilter::Error);
  auto missing = read_ok(k->read("dir/nothing/here", {}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->bytes.to_vec(), text_bytes("-"));
  EXPECT_EQ(missing->id, Id::missing());
  EXPECT_EQ(missing->fingerprint, ModFingerprint{ModFingerprint::Missing{}});
  EXPECT_THAT(capture.messages(), ::testing::IsEmpty());
  EXPECT_EQ(ops_->pushes(), 0);
}

// An entry removed between its measurement and its read (a check that found a link or a file
// just before the user deleted it) reads as missing, at the first attempt.
TEST_F(KvfsTest, EntryRemovedWhileItIsReadReadsAsMissing) {
  struct Case {
    const char* name;
    FsOp op;  // the step before which the entry goes
    bool link;
  };
  const std::vector<Case> cases = {{"link", FsOp::ReadLink, true}, {"file", FsOp::Open, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path p = src_ / c.name;
    if (c.link) {
      stdfs::create_symlink("target", p);
    } else {
      write_file(p, text_bytes("going"));
    }
    auto faulty = std::make_shared<FaultFs>(stack(src_, Stack::Bare));
    faulty->before(c.op, [p] { stdfs::remove(p); });
    auto k = kvfs(faulty);
    auto out = read_ok(k->attempt_read(c.name, {}));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->id, Id::missing());
    EXPECT_EQ(out->fingerprint, ModFingerprint{ModFingerprint::Missing{}});
  }
}

// The caller's look, given as the attempt's first, is taken for what it is: a change made since
// shows as a change during the read, and what is there now is read, with its own fingerprint.
TEST_F(KvfsTest, EntryChangedSinceTheCallersLookReadsAsItIsNow) {
  struct Case {
    const char* name;
    std::optional<std::string> now;  // the entry's content after the look (none: removed)
  };
  const std::vector<Case> cases = {{"grown", "a longer content"}, {"removed", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path p = src_ / c.name;
    write_file(p, text_bytes("first"));
    auto fs = stack(src_, Stack::Bare);
    Result<fs::Metadata> looked = wait(fs->metadata(c.name));
    ASSERT_TRUE(looked.ok());
    if (c.now) {
      write_file(p, text_bytes(*c.now));
    } else {
      stdfs::remove(p);
    }
    auto k = kvfs(fs);
    auto out = read_ok(k->attempt_read(c.name, {}, *looked));
    ASSERT_TRUE(out);
    auto fresh = read_ok(k->attempt_read(c.name, {}));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(out->id, fresh->id);
    EXPECT_EQ(out->fingerprint, fresh->fingerprint);
    EXPECT_EQ(out->id == Id::missing(), !c.now);
  }
}

TEST_F(KvfsTest, FileLongerThanOneChunkBecomesIndirectBlobOfPushedChunks) {
  Bytes exact = random_bytes(kChunk, 1);
  Bytes longer = random_bytes(kChunk + 1, 2);
  write_file(src_ / "exact", exact);
  write_file(src_ / "longer", longer, 0755);
  auto k = kvfs(stack(src_, Stack::Bare));

  auto one = read_ok(k->read("exact", {}));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->bytes.to_vec(), h_blob(exact, false, false, false));
  EXPECT_EQ(ops_->pushes(), 0);

  auto two = read_ok(k->read("longer", {}));
  ASSERT_TRUE(two);
  Bytes c1(longer.begin(), longer.begin() + kChunk);
  Bytes c2(longer.begin() + kChunk, longer.end());
  c1.push_back('b');
  c2.push_back('b');
  Id id1 = Id::hash(ByteView(c1));
  Id id2 = Id::hash(ByteView(c2));
  // Header (executable), u64 LE count 2, the two `Id`s, "i".
  Bytes want = testutil::hex_bytes("01 00 00 02 00 00 00 00 00 00 00");
  want.insert(want.end(), id1.bytes().begin(), id1.bytes().end());
  want.insert(want.end(), id2.bytes().begin(), id2.bytes().end());
  want.push_back('i');
  EXPECT_EQ(two->bytes.to_vec(), want);
  EXPECT_EQ(two->id, named(want, true));
  EXPECT_EQ(ops_->pushes(), 2);
  auto stored = run(store_->load(ns_, id2));
  ASSERT_TRUE(stored);
  ASSERT_OK(*stored);
  EXPECT_EQ((*stored)->bytes.to_vec(), c2);
}

TEST_F(KvfsTest, LongFileListsItsChunksInFileOrder) {
  // More chunks than are named at once on the pool, each of its own bytes: the list follows the
  // file whatever order the namings and the pushes end in.
  Bytes content = random_bytes(9 * kChunk + 3, 8);
  write_file(src_ / "long", content);
  auto out = read_ok(kvfs(stack(src_, Stack::Bare))->read("long", {}));
  ASSERT_TRUE(out);
  Bytes want = testutil::hex_bytes("00 00 00 0a 00 00 00 00 00 00 00");
  for (size_t offset = 0; offset < content.size(); offset += kChunk) {
    Bytes c(content.begin() + static_cast<std::ptrdiff_t>(offset),
            content.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(content.size(), offset + kChunk)));
    c.push_back('b');
    Id id = Id::hash(ByteView(c));
    want.insert(want.end(), id.bytes().begin(), id.bytes().end());
  }
  want.push_back('i');
  EXPECT_EQ(out->bytes.to_vec(), want);
  EXPECT_EQ(ops_->pushes(), 10);
}

// A decorator that changes nothing but rewrites one file when the stack hands it the n-th chunk
// of that file: a writer racing the reader.
struct RacingWriter {
  static constexpr bool kIsEncrypted = false;
  stdfs::path root;
  stdfs::path target;
  int fire_at = 0;
  Bytes replacement;
  mutable std::atomic<int> seen{0};

  void decorate_chunk(Bytes&, const stdfs::path& path, uint64_t) const {
    if (path != target) return;
    if (++seen == fire_at) write_file(root / target, replacement);
  }
  Status undecorate_chunk(Bytes&) const { return {}; }
};

TEST_F(KvfsTest, FileChangingWhileReadIsReadAgainWithoutMixing) {
  struct Case {
    const char* name;
    size_t old_size;
    size_t new_size;
    int fire_at;  // chunk reads of the path before the rewrite
  };
  // A small file changes after its only chunk was read; a long one after its second chunk.
  const std::vector<Case> cases = {
      {"small", 1000, 1500, 1},
      {"long", 3 * kChunk, 3 * kChunk - 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes old_content = random_bytes(c.old_size, 3);
    Bytes new_content = random_bytes(c.new_size, 4);
    write_file(src_ / c.name, old_content);
    auto writer = std::make_shared<RacingWriter>();
    writer->root = src_;
    writer->target = c.name;
    writer->fire_at = c.fire_at;
    writer->replacement = new_content;
    auto racing = std::make_shared<fs::Decorate<RacingWriter>>(stack(src_, Stack::Bare), writer);

    log::CaptureForTest capture(log::LevelFilter::Info);
    auto out = read_ok(kvfs(racing)->read(c.name, {}));
    ASSERT_TRUE(out);
    EXPECT_GE(writer->seen.load(), c.fire_at + 1) << "the rewrite did not happen mid-read";
    EXPECT_THAT(capture.messages(),
                Contains(std::string(c.name) + " changed while we were reading it, trying again"));

    // The same file read afresh, without a writer, gives the same blob.
    auto fresh = read_ok(kvfs(stack(src_, Stack::Bare))->read(c.name, {}));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(out->id, fresh->id);
    EXPECT_EQ(out->bytes, fresh->bytes);
  }
}

// Each chunk of a long file is read once: the chunks read to find out that the file is long are
// the first ones of its blob.
TEST_F(KvfsTest, LongFileChunksAreEachReadOnce) {
  for (size_t size : {kChunk + 1, 3 * kChunk, 3 * kChunk + 5}) {
    SCOPED_TRACE(size);
    const std::string name = "long-" + std::to_string(size);
    write_file(src_ / name, random_bytes(size, 5));
    auto counter = std::make_shared<RacingWriter>();  // counts, never rewrites
    counter->target = name;
    auto counting = std::make_shared<fs::Decorate<RacingWriter>>(stack(src_, Stack::Bare), counter);
    auto out = read_ok(kvfs(counting)->read(name, {}));
    ASSERT_TRUE(out);
    EXPECT_EQ(counter->seen.load(), static_cast<int>((size + kChunk - 1) / kChunk));
    auto plain = read_ok(kvfs(stack(src_, Stack::Bare))->read(name, {}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(out->id, plain->id);
  }
}

// ---- Writing -------------------------------------------------------------------------------

// Reads every path below `src_` into blobs, keeps only the blobs (in the store), and writes
// them into `dst_` in reverse walk order (children before their parents).
class RoundTripTest : public KvfsTest, public ::testing::WithParamInterface<Stack> {};

TEST_P(RoundTripTest, TreeWrittenFromBlobsAloneEqualsTheOriginal) {
  stdfs::create_directories(src_ / "a" / "b" / "c");
  stdfs::create_directories(src_ / "emptydir");
  write_file(src_ / "empty", {});
  write_file(src_ / "a" / "empty", {});
  write_file(src_ / "a" / "b" / "small.txt", text_bytes("hello, tree\n"));
  write_file(src_ / "a" / "b" / "c" / "run.sh", text_bytes("#!/bin/sh\necho hi\n"), 0755);
  write_file(src_ / "exact", random_bytes(kChunk, 5));
  write_file(src_ / "a" / "plus1", random_bytes(kChunk + 1, 6), 0755);
  Bytes big = random_bytes(50 * kChunk, 7);
  std::fill(big.begin() + 10 * kChunk, big.begin() + 20 * kChunk, 'z');  // compressible run
  write_file(src_ / "a" / "b" / "big", big);
  stdfs::create_symlink("b/small.txt", src_ / "a" / "rel");
  stdfs::create_symlink("/nonexistent/target", src_ / "a" / "b" / "dangling");
  stdfs::create_symlink("a/b", src_ / "todir");

  fs::FsPtr from = stack(src_, GetParam());
  auto reader = kvfs(from);
  std::vector<std::pair<stdfs::path, Id>> read;
  auto walk = from->walk("");
  while (auto item = walk->next()) {
    ASSERT_OK(*item);
    if ((*item)->empty()) continue;
    auto out = read_ok(reader->read(**item, {}));
    ASSERT_TRUE(out);
    run(store_->save(ns_, BlobBytes{out->bytes, out->id}));
    read.emplace_back(**item, out->id);
  }
  ASSERT_EQ(read.size(), 14u);

  log::CaptureForTest capture(log::LevelFilter::Error);
  auto writer = kvfs(stack(dst_, GetParam()));
  for (auto it = read.rbegin(); it != read.rend(); ++it) {
    auto blob = run(store_->load(ns_, it->second));
    ASSERT_TRUE(blob);
    ASSERT_OK(*blob);
    auto written = run(writer->write(it->first, (*blob)->bytes));
    ASSERT_TRUE(written);
    EXPECT_OK(*written);
  }
  EXPECT_THAT(retry_lines(capture), ::testing::IsEmpty());

  std::string diff = testutil::run_command("diff -r --no-dereference " + src_.string() + " " +
                                           dst_.string() + " && echo same");
  EXPECT_EQ(diff, "same\n");
  auto modes = [](const stdfs::path& root) {
    return testutil::run_command("cd " + root.string() + " && find . -printf '%y %m %p\\n' | sort");
  };
  EXPECT_EQ(modes(src_), modes(dst_));
}

INSTANTIATE_TEST_SUITE_P(Stacks, RoundTripTest,
                         ::testing::Values(Stack::Bare, Stack::Compressed, Stack::Sealed));

// Writes of a tree 10 levels deep, started in child-before-parent order: none may wait out a
// pause, so all of them end while the virtual clock stands still.
TEST_F(KvfsTest, DeepTreeWrittenChildrenFirstNeverWaitsOutAPause) {
  auto k = kvfs(stack(dst_, Stack::Compressed));
  fs::FsPtr reading = stack(src_, Stack::Compressed);
  write_file(src_ / "f", text_bytes("leaf content"));
  auto file_blob = read_ok(kvfs(reading)->read("f", {}));
  ASSERT_TRUE(file_blob);

  std::vector<std::pair<stdfs::path, SharedBytes>> writes;  // deepest first
  std::vector<stdfs::path> dirs;
  stdfs::path p;
  for (int level = 0; level < 10; ++level) {
    p /= "d" + std::to_string(level);
    dirs.push_back(p);
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    writes.emplace_back(*it / "file", file_blob->bytes);
    writes.emplace_back(*it, shared("d"));
  }

  log::CaptureForTest capture(log::LevelFilter::Error);
  auto all = [&]() -> awaitable<std::vector<Status>> {
    async_util::Executor ex = co_await async_util::current_executor();
    std::vector<JoinHandle<Status>> tasks;
    for (auto& [path, blob] : writes) {
      auto one = [k, path = path, blob = blob]() -> awaitable<Status> {
        Status s = co_await k->write(path, blob);
        co_return s;
      };
      tasks.push_back(async_util::spawn(ex, std::move(one)));
    }
    std::vector<Status> out;
    for (auto& t : tasks) {
      Result<Status> r = co_await t.join();
      if (r.ok()) {
        out.push_back(*r);
      } else {
        out.push_back(r.error());
      }
    }
    co_return out;
  };
  auto statuses = run(all());
  ASSERT_TRUE(statuses) << ::testing::PrintToString(capture.messages());
  for (const Status& s : *statuses) EXPECT_OK(s);
  EXPECT_EQ(clock_.sleepers(), 0u);
  EXPECT_THAT(retry_lines(capture), ::testing::IsEmpty());
  for (const auto& d : dirs) {
    EXPECT_TRUE(stdfs::is_directory(dst_ / d)) << d;
    EXPECT_EQ(read_text(dst_ / d / "file"), "leaf content");
  }
}

TEST_F(KvfsTest, RemovingADirectoryRetriesAtOnceAsItsChildrenGo) {
  stdfs::create_directories(dst_ / "d" / "y");
  write_file(dst_ / "d" / "x", text_bytes("x"));
  write_file(dst_ / "d" / "y" / "z", text_bytes("z"));
  auto k = kvfs(stack(dst_, Stack::Bare));

  log::CaptureForTest capture(log::LevelFilter::Error);
  auto all = [&]() -> awaitable<void> {
    async_util::Executor ex = co_await async_util::current_executor();
    auto remove = [&](stdfs::path p) {
      auto one = [k, p]() -> awaitable<Status> {
        Status s = co_await k->write(p, shared("-"));
        co_return s;
      };
      return async_util::spawn(ex, std::move(one));
    };
    // Parents first: each must wait for its children.
    JoinHandle<Status> d = remove("d");
    JoinHandle<Status> y = remove("d/y");
    co_await clock_.wait_sleepers(2);  // both have failed once and are pausing
    JoinHandle<Status> x = remove("d/x");
    JoinHandle<Status> z = remove("d/y/z");
    std::array<JoinHandle<Status>*, 4> handles = {&z, &x, &y, &d};
    for (JoinHandle<Status>* h : handles) {
      Result<Status> r = co_await h->join();
      CO_ASSERT_OK(r);
      CO_EXPECT_OK(*r);
    }
  };
  ASSERT_TRUE(run(all()));
  EXPECT_FALSE(stdfs::exists(dst_ / "d"));
  auto retries = retry_lines(capture);
  EXPECT_THAT(retries, Contains(HasSubstr("Write d: error removing")));
  // No pause was waited out, so none grew past the first.
  EXPECT_THAT(retries, Not(Contains(HasSubstr("retrying in 0.4s"))));
}

TEST_F(KvfsTest, WriteReplacesWhatIsThere) {
  stdfs::create_directories(dst_ / "wasdir");
  stdfs::create_directories(dst_ / "keep" / "sub");
  write_file(dst_ / "wasfile", text_bytes("old"));
  write_file(dst_ / "waslink", text_bytes("old"));
  auto k = kvfs(stack(dst_, Stack::Bare));
  fs::FsPtr bare = stack(dst_, Stack::Bare);

  Bytes link = h_blob(bare->path_to_bytes("target/of/link"), false, true, false);
  struct Case {
    const char* path;
    Bytes blob;
  };
  const std::vector<Case> cases = {
      {"wasdir", h_blob(text_bytes("now a file"), true, false, false)},
      {"wasfile", h_blob({}, false, false, false)},
      {"waslink", link},
      {"keep", text_bytes("d")},
      {"nothing", text_bytes("-")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = run(k->write(c.path, SharedBytes(c.blob)));
    ASSERT_TRUE(s);
    EXPECT_OK(*s);
  }
  EXPECT_EQ(read_text(dst_ / "wasdir"), "now a file");
  EXPECT_EQ(stdfs::status(dst_ / "wasdir").permissions() & stdfs::perms::all,
            static_cast<stdfs::perms>(0755));
  EXPECT_TRUE(stdfs::is_regular_file(dst_ / "wasfile"));
  EXPECT_EQ(stdfs::file_size(dst_ / "wasfile"), 0u);
  EXPECT_EQ(stdfs::read_symlink(dst_ / "waslink"), "target/of/link");
  EXPECT_TRUE(stdfs::is_directory(dst_ / "keep" / "sub"));
  EXPECT_FALSE(stdfs::exists(dst_ / "nothing"));
}

// Blobs that no attempt can ever write end the write with an error at once, leaving the path
// as it was, instead of being retried with the path locked.
TEST_F(KvfsTest, PermanentFailuresEndTheWriteWithoutRetrying) {
  // Blobs made through one stack, and an "h" blob stored for an "i" list to point at.
  write_file(src_ / "f", text_bytes("sealed content"));
  auto sealed_a = read_ok(kvfs(stack(src_, Stack::Sealed, 1))->read("f", {}));
  ASSERT_TRUE(sealed_a);
  Bytes h = h_blob(text_bytes("a file"), false, false, false);
  Id h_id = named(h, false);
  run(store_->save(ns_, BlobBytes{SharedBytes(h), h_id}));

  struct Case {
    const char* name;
    Stack stack;
    Bytes blob;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"plain bytes", Stack::Bare, text_bytes("xb"), "plain bytes is invalid for file"},
      {"unknown kind", Stack::Bare, text_bytes("xq"), "invalid blob kind"},
      {"short header", Stack::Bare, text_bytes("hh"), "too short for header"},
      {"indirect link", Stack::Bare,
       Blob::indirect_bytes(Header{false, true, false}, {}).bytes.to_vec(),
       "symlinks should not be indirect"},
      {"list of non-chunks", Stack::Bare,
       Blob::indirect_bytes(Header{}, {h_id}).bytes.to_vec(), "blob was not bytes"},
      {"other passphrase", Stack::Sealed, sealed_a->bytes.to_vec(),
       "integrity check failed, is the password correct?"},
      {"corrupt compression", Stack::Compressed, h_blob(text_bytes("\xff\xff\xff\xff\xff"),
                                                        false, false, false),
       "decompressing chunk: corrupt snappy input"},
      {"link target not sealed", Stack::Sealed, h_blob(text_bytes("short"), false, true, true),
       "not enough bytes for nonce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dst_ / "f", text_bytes("old"));
    // Key 2 differs from the key the sealed blob was made with.
    auto k = kvfs(stack(dst_, c.stack, 2));
    log::CaptureForTest capture(log::LevelFilter::Error);
    auto s = run(k->write("f", SharedBytes(c.blob)));
    ASSERT_TRUE(s);
    EXPECT_ERR(*s, "Write f: " + c.error);
    EXPECT_TRUE(s->error().is_permanent());
    EXPECT_EQ(read_text(dst_ / "f"), "old");
    EXPECT_THAT(retry_lines(capture), ::testing::IsEmpty());
  }
}

// A failure the disk may cure is retried: here the directory to be replaced by a file is not
// empty until its child goes.
TEST_F(KvfsTest, TransientFailureIsRetriedWithBackoff) {
  stdfs::create_directories(dst_ / "d");
  write_file(dst_ / "d" / "child", text_bytes("c"));
  auto k = kvfs(stack(dst_, Stack::Bare));
  log::CaptureForTest capture(log::LevelFilter::Error);
  auto body = [&]() -> awaitable<void> {
    async_util::Executor ex = co_await async_util::current_executor();
    auto one = [k]() -> awaitable<Status> {
      Status s = co_await k->write("d", SharedBytes(h_blob(text_bytes("file"), false, false,
                                                           false)));
      co_return s;
    };
    JoinHandle<Status> w = async_util::spawn(ex, std::move(one));
    co_await clock_.wait_sleepers(1);
    // Removed behind the engine's back: nothing wakes the write, its pause runs out.
    stdfs::remove(dst_ / "d" / "child");
    clock_.advance(std::chrono::milliseconds(100));
    Result<Status> r = co_await w.join();
    CO_ASSERT_OK(r);
    CO_EXPECT_OK(*r);
  };
  ASSERT_TRUE(run(body()));
  EXPECT_EQ(read_text(dst_ / "d"), "file");
  auto retries = retry_lines(capture);
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_THAT(retries[0], HasSubstr("Write d: error removing"));
  EXPECT_THAT(retries[0], HasSubstr("retrying in 0.1s"));
}

// Disk failures injected under the tree: the retry decision follows the error's kind alone. A
// transient failure (EIO, ENOSPC) is retried after the pause and then succeeds; a permanent one
// (ENAMETOOLONG: a name the file system will never take) ends the operation at once.
TEST_F(KvfsTest, InjectedDiskFailuresAreRetriedOrGivenUpByKind) {
  Bytes content = text_bytes("written through faults");
  write_file(src_ / "f", content);
  struct Case {
    const char* name;
    bool reading;  // else writing
    FsOp op;
    int errno_value;
    int times;
    bool permanent;
  };
  const std::vector<Case> cases = {
      {"chunk write EIO", false, FsOp::WriteChunk, EIO, 1, false},
      {"flush ENOSPC", false, FsOp::Flush, ENOSPC, 2, false},
      {"move into place ENOSPC", false, FsOp::RenameOrDelete, ENOSPC, 1, false},
      {"open for reading EIO", true, FsOp::Open, EIO, 2, false},
      {"name too long on write", false, FsOp::Metadata, ENAMETOOLONG, 1, true},
      {"name too long on read", true, FsOp::Metadata, ENAMETOOLONG, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dst_ / "f", text_bytes("old"));
    auto faulty = std::make_shared<FaultFs>(stack(c.reading ? src_ : dst_, Stack::Bare));
    faulty->fail(c.op, c.errno_value, c.times);
    auto k = kvfs(faulty);
    log::CaptureForTest capture(log::LevelFilter::Error);
    auto body = [&]() -> awaitable<Status> {
      async_util::Executor ex = co_await async_util::current_executor();
      auto one = [k, reading = c.reading, &content]() -> awaitable<Status> {
        if (reading) {
          Result<ReadOutcome> r = co_await k->read("f", {});
          if (!r.ok()) co_return r.error();
          if (r->bytes.to_vec() != h_blob(content, false, false, false)) {
            co_return Error("read the wrong blob");
          }
          co_return Status();
        }
        Status s = co_await k->write("f", SharedBytes(h_blob(content, false, false, false)));
        co_return s;
      };
      JoinHandle<Status> op = async_util::spawn(ex, std::move(one));
      if (!c.permanent) {
        // Each failure pauses on the virtual clock: 0.1 s, then 0.4 s.
        std::chrono::milliseconds wait(100);
        for (int i = 0; i < c.times; ++i) {
          co_await clock_.wait_sleepers(1);
          clock_.advance(wait);
          wait *= 4;
        }
      }
      Result<Status> r = co_await op.join();
      if (!r.ok()) co_return r.error();
      co_return *r;
    };
    auto s = run(body());
    ASSERT_TRUE(s);
    EXPECT_EQ(faulty->fired(), c.times);
    EXPECT_EQ(clock_.sleepers(), 0u);
    std::vector<std::string> retries = retry_lines(capture);
    if (c.permanent) {
      ASSERT_FALSE(s->ok());
      EXPECT_TRUE(s->error().is_permanent()) << s->error().text();
      EXPECT_THAT(s->error().text(), HasSubstr("File name too long"));
      EXPECT_THAT(retries, ::testing::IsEmpty());
      EXPECT_EQ(read_text(dst_ / "f"), "old");
      continue;
    }
    EXPECT_OK(*s);
    ASSERT_EQ(retries.size(), static_cast<size_t>(c.times));
    EXPECT_THAT(retries[0], HasSubstr(strerror(c.errno_value)));
    EXPECT_THAT(retries[0], HasSubstr("retrying in 0.1s"));
    if (!c.reading) {
      EXPECT_EQ(read_text(dst_ / "f"), "written through faults");
    }
  }
}

// Entries that no attempt can ever read or write end the operation at once with a permanent
// error, instead of being retried for ever with the path locked: a later operation on the same
// path goes ahead.
TEST_F(KvfsTest, EntriesThatCanNeverBeReadOrWrittenAreGivenUpAtOnce) {
  ASSERT_EQ(::mkfifo((dst_ / "fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (dst_ / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  write_file(dst_ / "ok", text_bytes("ok"));
  auto k = kvfs(stack(dst_, Stack::Bare));
  fs::FsPtr bare = stack(dst_, Stack::Bare);

  const std::string long_name(256, 'n');
  const Bytes file = h_blob(text_bytes("content"), false, false, false);
  const Bytes empty_link = h_blob(bare->path_to_bytes(""), false, true, false);
  struct Case {
    const char* name;
    bool reading;
    stdfs::path path;
    Bytes blob;  // for writes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dot-dot", false, "a/../../escape", file, "refused path"},
      {"absolute", false, "/tmp/escape", file, "refused path"},
      {"absolute removal", false, "/tmp/escape", text_bytes("-"), "refused path"},
      {"dot-dot directory", false, "../up", text_bytes("d"), "refused path"},
      {"name over 255 bytes", false, long_name, file, "File name too long"},
      {"name over 255 bytes in a directory", false, stdfs::path("sub") / long_name, file,
       "File name too long"},
      {"empty link target", false, "link", empty_link, "empty link target"},
      {"read dot-dot", true, "../x", {}, "refused path"},
      {"read name over 255 bytes", true, long_name, {}, "File name too long"},
      {"read a FIFO", true, "fifo", {}, "not a regular file"},
      {"read a socket", true, "sock", {}, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::CaptureForTest capture(log::LevelFilter::Error);
    std::optional<Error> failed;
    if (c.reading) {
      auto r = run(k->read(c.path, {}));
      ASSERT_TRUE(r);
      ASSERT_FALSE(r->ok());
      failed = r->error();
      EXPECT_THAT(failed->text(), ::testing::StartsWith("Read "));
    } else {
      auto s = run(k->write(c.path, SharedBytes(c.blob)));
      ASSERT_TRUE(s);
      ASSERT_FALSE(s->ok());
      failed = s->error();
      EXPECT_THAT(failed->text(), ::testing::StartsWith("Write "));
    }
    EXPECT_THAT(failed->text(), HasSubstr(c.error));
    EXPECT_TRUE(failed->is_permanent()) << failed->text();
    EXPECT_THAT(retry_lines(capture), ::testing::IsEmpty());
    EXPECT_EQ(clock_.sleepers(), 0u);
    // The path's lock was given back.
    auto relock = [k, p = c.path]() -> awaitable<void> {
      Kvfs::LockGuard g = co_await k->lock_path(p);
    };
    EXPECT_TRUE(run(relock()));
  }
  ::close(sock);
  EXPECT_FALSE(stdfs::exists("/tmp/escape"));
  EXPECT_FALSE(stdfs::exists(dst_ / "link"));
  EXPECT_EQ(read_text(dst_ / "ok"), "ok");
}

}  // namespace
}  // namespace dovranel::kvfs
