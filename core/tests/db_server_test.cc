#include "storage/db_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/file.h"
#include "dir_flush_testutil.h"
#include "base/log.h"
#include "journal_testutil.h"
#include "testutil.h"

namespace dovranel::db_server {
namespace {

using namespace std::chrono_literals;
using async_util::JoinHandle;
using async_util::Runtime;
using async_util::VirtualClock;
using log::CaptureForTest;
using log::LevelFilter;
using testutil::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;

// ---- Helpers -------------------------------------------------------------------------------


NamespaceRef make_ns(std::string user, std::string folder) {
  return std::make_shared<const Namespace>(Namespace{std::move(user), std::move(folder)});
}

SharedBytes bytes_of(std::string_view s) { return SharedBytes::copy_of(as_bytes(s)); }

std::string text_of(const SharedBytes& b) { return std::string(b.begin(), b.end()); }

void put_u32_for_test(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Event number `i` of a deterministic journal; the nanoseconds vary so that the encoded sizes
// vary (128 to 138 bytes).
Event make_event(uint64_t i, uint8_t source = 0) {
  Event e;
  e.timestamp = *Timestamp::from_unix(1'600'000'000 + static_cast<int64_t>(i),
                                      static_cast<uint32_t>((i % 3) * 250'000'000 + i % 2));
  for (int b = 0; b < 8; ++b) e.uuid.bytes[b] = static_cast<uint8_t>(i >> (8 * b));
  e.uuid.bytes[8] = source;
  e.source.bytes[0] = source;
  Write w;
  w.path = Id::hash(as_bytes(fmt::format("path {}", i)));
  w.after = Id::hash(as_bytes(fmt::format("content {}", i)));
  e.data.value = w;
  return e;
}

uint64_t event_number(const Event& e) {
  uint64_t i = 0;
  for (int b = 0; b < 8; ++b) i |= static_cast<uint64_t>(e.uuid.bytes[b]) << (8 * b);
  return i;
}

// CRC-32K bit by bit (reflected polynomial 0xEB31D82E, start and end inverted): an oracle that
// shares no code with the table-driven `crc32k`.
uint32_t crc32k_bitwise(uint32_t crc, ByteView data) {
  uint32_t v = ~crc;
  for (uint8_t b : data) {
    v ^= b;
    for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0xEB31D82Eu : v >> 1;
  }
  return ~v;
}

// A key-value store that forwards to another and records what it is asked; `on_get` runs
// before a `get` is answered (to play a concurrent writer at an exact moment).
class RecordingKv final : public KvStore {
 public:
  explicit RecordingKv(KvStorePtr inner) : inner_(std::move(inner)) {}
  awaitable<std::optional<SharedBytes>> get(std::string key) override {
    {
      std::lock_guard g(mu_);
      gets_.push_back(key);
    }
    if (on_get) co_await on_get(key);
    std::optional<SharedBytes> v = co_await inner_->get(std::move(key));
    co_return v;
  }
  awaitable<void> set(std::string key, SharedBytes value) override {
    {
      std::lock_guard g(mu_);
      sets_.push_back(key);
    }
    co_await inner_->set(std::move(key), std::move(value));
  }
  // Fails the next `fail_appends` appends to `fail_append_key` with `append_error`, changing
  // nothing; counts them in `appends_failed`.
  awaitable<Status> append(std::string key, uint64_t keep, SharedBytes tail) override {
    {
      std::lock_guard g(mu_);
      if (key == fail_append_key && fail_appends > 0) {
        --fail_appends;
        ++appends_failed;
        co_return append_error;
      }
    }
    Status s = co_await inner_->append(std::move(key), keep, std::move(tail));
    co_return s;
  }
  uint64_t max_size() const override { return max_size_ ? max_size_ : inner_->max_size(); }
  uint64_t page_size() const override { return inner_->page_size(); }

  std::vector<std::string> gets() {
    std::lock_guard g(mu_);
    return gets_;
  }
  std::vector<std::string> sets() {
    std::lock_guard g(mu_);
    return sets_;
  }

  std::function<awaitable<void>(const std::string&)> on_get;
  uint64_t max_size_ = 0;
  std::string fail_append_key;
  int fail_appends = 0;
  int appends_failed = 0;
  Error append_error{"fewer bytes stored than kept"};

 private:
  KvStorePtr inner_;
  std::mutex mu_;
  std::vector<std::string> gets_, sets_;
};

// A journal double: keeps the batches it is given, optionally failing the first `fail_first`
// calls, throwing (a fault) on every call, or waiting for `gate` before storing.
class RecordingLog final : public db::LogStore {
 public:
  awaitable<Status> batch_write(NamespaceRef ns, std::vector<Event> events) override {
    if (throws) throw std::logic_error("store fault");
    {
      std::lock_guard g(mu_);
      if (fail_first > 0) {
        --fail_first;
        co_return Error("disk on fire");
      }
    }
    {
      std::lock_guard g(mu_);
      batches.push_back({*ns, events, clock ? clock->now() : async_util::TimePoint()});
    }
    stored.notify_one();
    co_return ok_status();
  }
  awaitable<Result<std::unique_ptr<db::LogReader>>> read(NamespaceRef) override {
    co_return Error("no reading here");
  }

  struct Batch {
    Namespace ns;
    std::vector<Event> events;
    async_util::TimePoint at;
  };
  std::vector<Batch> snapshot() {
    std::lock_guard g(mu_);
    return batches;
  }
  size_t stored_events() {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (auto& b : batches) n += b.events.size();
    return n;
  }
  size_t stored_events_of(std::string_view folder) {
    std::lock_guard g(mu_);
    size_t n = 0;
    for (auto& b : batches)
      if (b.ns.folder == folder) n += b.events.size();
    return n;
  }

  std::mutex mu_;
  std::vector<Batch> batches;
  async_util::Notify stored;  // notified after every stored batch
  int fail_first = 0;
  bool throws = false;
  async_util::Clock* clock = nullptr;
};

class DbServerTest : public testutil::AsyncTest {
 protected:

  static awaitable<Result<std::vector<Event>>> drain(db::LogReader& reader) {
    return testutil::drain(reader);
  }

};

struct DbServerTestAccess : DbServerTest {
  using DbServerTest::drain;
};

// ---- Key escaping --------------------------------------------------------------------------

TEST(EscapeKey, MapsKeysToSafeDistinctFileNames) {
  struct Case {
    std::string key, file;
  } cases[] = {
      {"log/u/mydocs/page_offset", "log/u/mydocs/page_offset"},  // plain keys keep their names
      {"log/u/my-docs/0", "log/u/my%2ddocs/0"},
      {"blob/u/f/ab/0123-00", "blob/u/f/ab/0123%2d00"},
      {"log/u/\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe/0", "log/u/%d0%a4%d0%be%d1%82%d0%be/0"},  // Фото
      {"../../etc/passwd", "%2e%2e/%2e%2e/etc/passwd"},
      {"/etc/passwd", "%2fetc/passwd"},  // never absolute
      {"a//b", "a/%2fb"},                // no empty component
      {"a/", "a%2f"},
      {"/", "%2f"},
      {"", "%"},
      {"100%", "100%25"},  // the escape character itself
      {"a b.c", "a%20b%2ec"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_key(c.key), c.file) << c.key;
}

TEST(EscapeKey, IsInjectiveAndStaysBelowTheRoot) {
  // Random keys over an alphabet full of troublemakers; distinct keys must give distinct names
  // with no empty, "." or ".." component.
  const std::string alphabet[] = {"a", "Z", "0", "_", "/", "-", ".", " ", "%", "2d",
                                  "\xe6\x96\x87", "\xff"};
  std::mt19937 rng(7);
  std::map<std::string, std::string> seen;  // file name -> key
  for (int n = 0; n < 20000; ++n) {
    std::string key;
    int len = static_cast<int>(rng() % 8);
    for (int i = 0; i < len; ++i) key += alphabet[rng() % std::size(alphabet)];
    std::string file = escape_key(key);
    auto [it, inserted] = seen.emplace(file, key);
    if (!inserted) {
      ASSERT_EQ(it->second, key) << "two keys share " << file;
    }
    size_t start = 0;
    for (;;) {
      size_t end = file.find('/', start);
      std::string comp = file.substr(start, end == std::string::npos ? end : end - start);
      ASSERT_FALSE(comp.empty() || comp == "." || comp == "..") << key << " -> " << file;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
}

TEST(EscapeKey, ReplacesComponentsTooLongForAFileNameByADigest) {
  std::string cjk;
  for (int i = 0; i < 30; ++i) cjk += "\xe6\x96\x87";  // 90 bytes, 270 once escaped
  const std::string key = "log/u/" + cjk + "/0";
  const std::string file = escape_key(key);
  const std::string digest = file.substr(6, file.size() - 8);
  EXPECT_EQ(file.substr(0, 6), "log/u/");
  EXPECT_EQ(file.substr(file.size() - 2), "/0");
  ASSERT_EQ(digest.size(), 66u);
  EXPECT_EQ(digest.substr(0, 2), "%h");
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef", 2), std::string::npos) << digest;
  // Exactly at the limit the escaped form stays; one more byte and the digest takes over, and
  // keys that differ in one byte get different digests.
  const std::string at_limit(kMaxNameBytes, 'a');
  EXPECT_EQ(escape_key(at_limit), at_limit);
  const std::string over = escape_key(at_limit + "a");
  EXPECT_EQ(over.size(), 66u);
  EXPECT_NE(escape_key(at_limit + "b"), over);
  EXPECT_NE(escape_key(cjk + "\xe6\x96\x87"), escape_key(cjk));
  // Every component keeps within the limit, wherever it is.
  const std::string three = escape_key(std::string(300, '-') + "/" + std::string(300, '.') + "/x");
  for (size_t start = 0;;) {
    size_t end = three.find('/', start);
    EXPECT_LE((end == std::string::npos ? three.size() : end) - start, kMaxNameBytes) << three;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

TEST(NamespaceKey, NeitherPartCanImitateAnotherNamespaceOrAPage) {
  // Ordinary names keep their form; a "/" or "%" in either part is escaped.
  EXPECT_EQ(namespace_key(Namespace{"u", "docs"}), "u/docs");
  EXPECT_EQ(namespace_key(Namespace{"u", "docs/2020"}), "u/docs%2f2020");
  EXPECT_EQ(namespace_key(Namespace{"u", "100%"}), "u/100%25");
  EXPECT_NE(namespace_key(Namespace{"u/docs", "2020"}), namespace_key(Namespace{"u", "docs/2020"}));
  // Folder "photos/2024" and page 2024 of folder "photos" are two files, neither inside the other.
  const std::string page = escape_key("log/" + namespace_key(Namespace{"u", "photos"}) + "/2024");
  const std::string other = escape_key("log/" + namespace_key(Namespace{"u", "photos/2024"}) + "/0");
  EXPECT_NE(other.rfind(page + "/", 0), 0u) << other;
  EXPECT_NE(page, other);
}

// ---- Key-value stores: one contract, two implementations -----------------------------------

class KvContractTest : public DbServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  KvStorePtr make_store() {
    if (GetParam()) return std::make_shared<DiskKvStore>(dir_.path() / "db", clock_);
    return std::make_shared<InMemoryKvStore>();
  }
  TempDir dir_;
};

TEST_P(KvContractTest, BehavesLikeAMap) {
  CaptureForTest capture(LevelFilter::Trace);
  KvStorePtr kv = make_store();
  // Keys that a lossy file naming would merge are kept apart.
  const std::vector<std::string> keys = {"a-b", "ab", "a/b/c", "log/u/my-docs/0",
                                         "log/u/mydocs/0", "x", "x.y"};
  std::mt19937 rng(3);
  std::map<std::string, std::string> model;
  run([&]() -> awaitable<void> {
    for (int step = 0; step < 200; ++step) {
      const std::string& key = keys[rng() % keys.size()];
      if (rng() % 2 == 0) {
        // Empty values included: they must read back as empty, not as nothing.
        std::string value(rng() % 3 == 0 ? 0 : rng() % 50, static_cast<char>('a' + step % 26));
        co_await kv->set(key, bytes_of(value));
        model[key] = value;
      } else {
        std::optional<SharedBytes> got = co_await kv->get(key);
        auto it = model.find(key);
        if (it == model.end()) {
          EXPECT_FALSE(got.has_value()) << key;
        } else if (!got) {
          ADD_FAILURE() << key << " lost";
        } else {
          EXPECT_EQ(text_of(*got), it->second) << key;
        }
      }
    }
  });
  EXPECT_TRUE(capture.lines().empty()) << "a missing key is an answer, not an error";
}

TEST_P(KvContractTest, AppendGrowsAValueAndCutsOffWhatLiesBeyondTheKeptPart) {
  KvStorePtr kv = make_store();
  run([&]() -> awaitable<void> {
    Status s = co_await kv->append("p/0", 0, bytes_of("abc"));  // a new value
    CO_EXPECT_OK(s);
    s = co_await kv->append("p/0", 3, bytes_of("def"));
    CO_EXPECT_OK(s);
    std::optional<SharedBytes> v = co_await kv->get("p/0");
    EXPECT_EQ(text_of(*v), "abcdef");
    s = co_await kv->append("p/0", 4, bytes_of("XY"));  // "ef" was never reported stored
    CO_EXPECT_OK(s);
    v = co_await kv->get("p/0");
    EXPECT_EQ(text_of(*v), "abcdXY");
    s = co_await kv->append("p/0", 6, SharedBytes());
    CO_EXPECT_OK(s);
    // Fewer bytes stored than the caller knows of: refused, nothing changed.
    s = co_await kv->append("p/0", 7, bytes_of("z"));
    EXPECT_FALSE(s.ok());
    s = co_await kv->append("p/1", 1, bytes_of("z"));
    EXPECT_FALSE(s.ok());
    v = co_await kv->get("p/0");
    EXPECT_EQ(text_of(*v), "abcdXY");
  });
}

INSTANTIATE_TEST_SUITE_P(Stores, KvContractTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Disk" : "InMemory"; });

TEST_F(DbServerTest, DiskStoreWritesOneFilePerKeyUnderItsEscapedName) {
  TempDir dir;
  DiskKvStore kv(dir.path(), clock_);
  run([&]() -> awaitable<void> { co_await kv.set("blob/u/f/ab/0123-00", bytes_of("chunk")); });
  std::ifstream in(dir.path() / "blob/u/f/ab/0123%2d00", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "chunk");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "blob/u/f/ab/012300"));
}

// Values are read back into buffers of their files' sizes: each comes back whole and exact, at
// the sizes around the edges of that read (nothing, one byte, a part, a chunk and one more).
TEST_F(DbServerTest, DiskStoreReadsValuesBackWholeAtEverySize) {
  TempDir dir;
  DiskKvStore kv(dir.path(), clock_);
  const std::vector<size_t> sizes = {0, 1, 64 * 1024, 1024 * 1024, 1024 * 1024 + 1};
  run([&]() -> awaitable<void> {
    for (size_t size : sizes) {
      const Bytes value = testutil::random_bytes(size, static_cast<uint32_t>(size));
      const std::string key = "value-" + std::to_string(size);
      co_await kv.set(key, SharedBytes(value));
      std::optional<SharedBytes> got = co_await kv.get(key);
      EXPECT_TRUE(got.has_value()) << size;
      if (got) {
        EXPECT_EQ(got->size(), size);
        EXPECT_TRUE(std::equal(got->begin(), got->end(), value.begin(), value.end())) << size;
      }
    }
  });
}

TEST_F(DbServerTest, DiskStoreTreatsAFileInThePathAsNothingStored) {
  TempDir dir;
  DiskKvStore kv(dir.path(), clock_);
  CaptureForTest capture(LevelFilter::Trace);
  std::optional<SharedBytes> got;
  run([&]() -> awaitable<void> {
    co_await kv.set("a", bytes_of("file"));
    got = co_await kv.get("a/b");  // "a" is a file, not a directory
  });
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(DbServerTest, DiskStoreRetriesFailingWritesWithGrowingPauses) {
  TempDir dir;
  DiskKvStore kv(dir.path(), clock_);
  // A file where the key needs a directory makes every attempt fail until it is removed.
  { std::ofstream(dir.path() / "blocked") << "x"; }
  CaptureForTest capture(LevelFilter::Error);
  run([&]() -> awaitable<void> {
    auto body = [&]() -> awaitable<void> { co_await kv.set("blocked/key", bytes_of("v")); };
    JoinHandle<void> h = async_util::spawn(rt_.executor(), std::move(body));
    for (int seconds : {1, 2, 4}) {
      co_await clock_.wait_sleepers(1);
      EXPECT_EQ(clock_.next_deadline(), clock_.now() + std::chrono::seconds(seconds));
      clock_.advance(std::chrono::seconds(seconds));
    }
    co_await clock_.wait_sleepers(1);
    std::filesystem::remove(dir.path() / "blocked");
    clock_.advance(8s);
    Status s = co_await h.join();
    EXPECT_TRUE(s.ok());
  });
  auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_THAT(l, ::testing::StartsWith("Error setting blob: "));
  std::optional<SharedBytes> got;
  run([&]() -> awaitable<void> { got = co_await kv.get("blocked/key"); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(*got), "v");
}

// Sets under way at once (blobs stored together) are committed in groups: the sets that come
// while a group is written wait and go together in the next one, which flushes each of their
// directories once; none completes before the flush of its directory that follows its rename.
TEST_F(DbServerTest, DiskStoreCommitsTheSetsUnderWayInGroups) {
  TempDir dir;
  testutil::HeldDirFlush flush;
  DiskKvStore kv(dir.path(), clock_, flush.fn());
  constexpr size_t kSets = 100, kDirs = 4;
  static_assert(kSets - 1 <= DiskKvStore::kMaxGroup);
  std::vector<std::string> keys;
  for (size_t i = 0; i < kSets; ++i) keys.push_back(fmt::format("blob/u/f/{:02x}/k{}-00", i % kDirs, i));
  flush.hold();
  std::vector<JoinHandle<void>> sets;
  auto set_one = [&](size_t i) {
    auto body = [&kv, &keys, i]() -> awaitable<void> {
      co_await kv.set(keys[i], bytes_of(fmt::format("value {}", i)));
    };
    sets.push_back(async_util::spawn(rt_.executor(), std::move(body)));
  };
  // The first set's group is held in its directory flush; every other set waits for the next.
  set_one(0);
  flush.wait_started(1);
  EXPECT_TRUE(std::filesystem::exists(kv.key_path(keys[0])));
  for (size_t i = 1; i < kSets; ++i) set_one(i);
  ASSERT_TRUE(testutil::wait_until([&] { return kv.waiting() >= kSets; },
                                   "every set waiting for a group"));
  for (size_t i = 1; i < kSets; ++i) {
    EXPECT_FALSE(std::filesystem::exists(kv.key_path(keys[i]))) << "written before its group";
  }
  for (auto& h : sets) EXPECT_FALSE(h.is_finished()) << "a set completed before its directory was flushed";
  flush.release();
  for (auto& h : sets) ASSERT_OK(wait(h.join()));
  // The first group's one directory, then the second group's four, each once.
  EXPECT_EQ(flush.flushed().size(), 1 + kDirs);
  EXPECT_EQ(kv.waiting(), 0u);
  for (size_t i = 0; i < kSets; ++i) {
    std::optional<SharedBytes> got = wait(kv.get(keys[i]));
    ASSERT_TRUE(got.has_value()) << keys[i];
    EXPECT_EQ(text_of(*got), fmt::format("value {}", i));
  }
}

// A group that fails half-way (one directory's flush, one file's parent path taken by a file)
// answers the sets it stored and keeps the others waiting until a later attempt has stored them:
// none is reported stored before its file and its directory are flushed.
TEST_F(DbServerTest, DiskStoreGroupFailingHalfWayReportsOnlyWhatItStored) {
  TempDir dir;
  testutil::HeldDirFlush flush;
  DiskKvStore kv(dir.path(), clock_, flush.fn());
  std::filesystem::create_directories(dir.path() / "good");
  std::filesystem::create_directories(dir.path() / "bad");
  { std::ofstream(dir.path() / "blocked") << "x"; }
  flush.fail(testutil::inode_of(dir.path() / "bad"), EIO);
  const std::vector<std::string> good{"good/a", "good/b", "good/c"};
  const std::vector<std::string> bad{"bad/a", "bad/b", "blocked/a"};
  CaptureForTest capture(LevelFilter::Error);
  // The first set's group is held in its flush until the others have all joined the next group.
  flush.hold();
  auto body = [&kv](std::string key) -> awaitable<void> { co_await kv.set(key, bytes_of("v " + key)); };
  JoinHandle<void> first = async_util::spawn(rt_.executor(), [&] { return body("good/first"); });
  flush.wait_started(1);
  std::vector<JoinHandle<void>> sets;
  for (const auto& keys : {good, bad}) {
    for (const std::string& key : keys) {
      sets.push_back(async_util::spawn(rt_.executor(), [&body, key] { return body(key); }));
    }
  }
  ASSERT_TRUE(testutil::wait_until([&] { return kv.waiting() >= 1 + good.size() + bad.size(); },
                                   "every set waiting for a group"));
  flush.release();
  ASSERT_OK(wait(first.join()));
  for (size_t i = 0; i < good.size(); ++i) ASSERT_OK(wait(sets[i].join()));
  run([&]() -> awaitable<void> {
    // The failed ones pause before their next attempt, unanswered.
    co_await clock_.wait_sleepers(bad.size());
    for (size_t i = good.size(); i < sets.size(); ++i) EXPECT_FALSE(sets[i].is_finished());
    EXPECT_TRUE(std::filesystem::exists(kv.key_path("bad/a")));
    flush.fail(testutil::inode_of(dir.path() / "bad"), 0);
    std::filesystem::remove(dir.path() / "blocked");
    clock_.advance(1s);
    for (size_t i = good.size(); i < sets.size(); ++i) {
      Status joined = co_await sets[i].join();
      EXPECT_OK(joined);
    }
  });
  // The files of the failed directory were in place, but reported only after a later flush of it
  // (the retries may come in one group or two).
  EXPECT_GE(flush.count_of(testutil::inode_of(dir.path() / "bad")), 2u);
  std::vector<std::string> errors = capture.messages();
  ASSERT_EQ(errors.size(), bad.size());
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& e) {
                            return e.starts_with("Error setting blob: flushing directory: ");
                          }),
            2);
  for (const auto& keys : {good, bad}) {
    for (const std::string& key : keys) {
      std::optional<SharedBytes> got = wait(kv.get(key));
      ASSERT_TRUE(got.has_value()) << key;
      EXPECT_EQ(text_of(*got), "v " + key);
    }
  }
}

TEST_F(DbServerTest, DiskStoreRetriesUnexpectedReadErrors) {
  TempDir dir;
  DiskKvStore kv(dir.path(), clock_);
  std::filesystem::create_directories(dir.path() / "k");  // reading a directory fails
  CaptureForTest capture(LevelFilter::Error);
  std::optional<SharedBytes> got;
  run([&]() -> awaitable<void> {
    auto body = [&]() -> awaitable<void> { got = co_await kv.get("k"); };
    JoinHandle<void> h = async_util::spawn(rt_.executor(), std::move(body));
    co_await clock_.wait_sleepers(1);
    std::filesystem::remove(dir.path() / "k");
    { std::ofstream(dir.path() / "k") << "back"; }
    clock_.advance(1s);
    Status s = co_await h.join();
    EXPECT_TRUE(s.ok());
  });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text_of(*got), "back");
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_THAT(capture.messages()[0], ::testing::HasSubstr("Unexpected IO error: Is a directory"));
}

// ---- Chunked blobs -------------------------------------------------------------------------

TEST_F(DbServerTest, BlobsAreCutIntoChunksWrittenLastFirst) {
  TempDir dir;
  auto disk = std::make_shared<DiskKvStore>(dir.path(), clock_);
  auto rec = std::make_shared<RecordingKv>(disk);
  KvToBlob blobs(rec);
  auto ns = make_ns("u", "f");
  Bytes big(4'500'000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 1000);
  BlobBytes blob{SharedBytes(Bytes(big)), Id::hash(big)};
  Bytes exact(2'000'000, 'x');
  BlobBytes two_million{SharedBytes(Bytes(exact)), Id::hash(exact)};
  std::optional<BlobBytes> back, back_exact;
  run([&]() -> awaitable<void> {
    co_await blobs.save(ns, blob);
    co_await blobs.save(ns, two_million);
    back = co_await blobs.try_load(ns, blob.id);
    back_exact = co_await blobs.try_load(ns, two_million.id);
  });
  const std::string hex = debug_string(blob.id);
  const std::string prefix = "blob/u/f/" + hex.substr(0, 2) + "/" + hex + "-";
  const std::string hex2 = debug_string(two_million.id);
  const std::string prefix2 = "blob/u/f/" + hex2.substr(0, 2) + "/" + hex2 + "-";
  EXPECT_THAT(rec->sets(),
              ElementsAre(prefix + "02", prefix + "01", prefix + "00", prefix2 + "00"));
  for (auto [n, size] : {std::pair{"00", 2'000'000}, {"01", 2'000'000}, {"02", 500'000}}) {
    EXPECT_EQ(std::filesystem::file_size(disk->key_path(prefix + n)), size) << n;
  }
  ASSERT_TRUE(back && back_exact);
  EXPECT_TRUE(back->bytes.view().size() == big.size() &&
              std::equal(big.begin(), big.end(), back->bytes.begin()));
  EXPECT_EQ(back_exact->bytes.size(), 2'000'000u);
  // A blob of exactly one full chunk asks for the next one, finds nothing and stops.
  auto gets = rec->gets();
  EXPECT_THAT(gets, Contains(prefix2 + "01"));
  EXPECT_THAT(gets, ::testing::Not(Contains(prefix2 + "02")));
}

TEST_F(DbServerTest, BlobReadsCheckTheContentAgainstTheId) {
  auto kv = std::make_shared<InMemoryKvStore>();
  KvToBlob blobs(kv);
  auto ns = make_ns("u", "f");
  BlobBytes exec = Blob::header_bytes(Header{true, false, false}, Bytes{'r', 'u', 'n'});
  Id forged = Id::hash(as_bytes("something else"));
  CaptureForTest capture(LevelFilter::Error);
  std::optional<BlobBytes> missing, absent_path, exec_back, wrong;
  run([&]() -> awaitable<void> {
    absent_path = co_await blobs.try_load(ns, Id::missing());  // from an empty store
    missing = co_await blobs.try_load(ns, forged);
    co_await blobs.save(ns, exec);
    exec_back = co_await blobs.try_load(ns, exec.id);
    BlobBytes tampered{bytes_of("tampered"), forged};
    co_await blobs.save(ns, tampered);
    wrong = co_await blobs.try_load(ns, forged);
  });
  ASSERT_TRUE(absent_path);
  EXPECT_EQ(text_of(absent_path->bytes), "-");
  EXPECT_FALSE(missing);
  ASSERT_TRUE(exec_back);
  EXPECT_TRUE(exec_back->id.exec_bit());
  EXPECT_FALSE(wrong);
  EXPECT_THAT(capture.messages(), ElementsAre("ID mismatch: id did not match"));
}

// ---- Paged journals ------------------------------------------------------------------------

class PagedLogTest : public DbServerTest {
 protected:
  PagedLogTest() : kv_(std::make_shared<InMemoryKvStore>()), rec_(std::make_shared<RecordingKv>(kv_)) {}
  std::optional<SharedBytes> raw(const std::string& key) {
    return run([&]() -> awaitable<std::optional<SharedBytes>> {
      std::optional<SharedBytes> v = co_await kv_->get(key);
      co_return v;
    });
  }
  void put(const std::string& key, Bytes value) {
    run([&]() -> awaitable<void> { co_await kv_->set(key, SharedBytes(std::move(value))); });
  }
  // A record as the store writes it: the length, the encoded event and its CRC-32K.
  static Bytes record(const Event& e) {
    Bytes enc = encode(e);
    Bytes out;
    put_u32_for_test(out, static_cast<uint32_t>(enc.size() + 4));
    out.insert(out.end(), enc.begin(), enc.end());
    put_u32_for_test(out, crc32k_bitwise(0, enc));
    return out;
  }
  // A record as it was written before records carried a checksum.
  static Bytes legacy_record(const Event& e) {
    Bytes enc = encode(e);
    Bytes out;
    put_u32_for_test(out, static_cast<uint32_t>(enc.size()));
    out.insert(out.end(), enc.begin(), enc.end());
    return out;
  }
  static Bytes records(uint64_t from, uint64_t to, Bytes (*one)(const Event&) = record) {
    Bytes out;
    for (uint64_t i = from; i < to; ++i) {
      Bytes r = one(make_event(i));
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  }
  std::shared_ptr<InMemoryKvStore> kv_;
  std::shared_ptr<RecordingKv> rec_;
  NamespaceRef ns_ = make_ns("u", "f");
};

TEST_F(PagedLogTest, PagesHoldWholeRecordsUpToThePageSize) {
  KvToLog log(kv_);
  run([&]() -> awaitable<void> {
    std::vector<Event> one = {make_event(0)};
    co_await log.batch_write(ns_, one);
    std::vector<Event> more = {make_event(1), make_event(2), make_event(3)};
    co_await log.batch_write(ns_, more);
  });
  // Events of 128 to 138 bytes: three records fit a 512-byte page, the fourth opens page 1.
  EXPECT_EQ(raw("log/u/f/0")->to_vec(), records(0, 3));
  EXPECT_EQ(raw("log/u/f/1")->to_vec(), records(3, 4));
  // The current page is named once it is stored.
  EXPECT_EQ(raw("log/u/f/page_offset")->to_vec(), encode(uint64_t{1}));
  EXPECT_FALSE(raw("log/u/f/2"));
}

TEST_F(PagedLogTest, ANewJournalNamesPageZero) {
  KvToLog log(kv_);
  run([&]() -> awaitable<void> {
    std::vector<Event> one = {make_event(0)};
    co_await log.batch_write(ns_, one);
  });
  EXPECT_EQ(raw("log/u/f/0")->to_vec(), records(0, 1));
  EXPECT_EQ(raw("log/u/f/page_offset")->to_vec(), Bytes(8, 0));
}

// What a crash during an append leaves: the page's last record cut short. The journal reads up
// to the last whole record, and the next batch cuts the torn bytes off and goes on after it.
TEST_F(PagedLogTest, ATornTailIsReadUpToTheLastWholeRecordAndCutOffByTheNextAppend) {
  const Bytes whole = records(0, 2);
  const Bytes next = records(2, 3);
  // What a crash can leave of the next record: a prefix of it, or its length on disk with its
  // bytes not written (zeros), wholly or in part.
  struct Tail {
    std::string name;
    Bytes bytes;
  };
  std::vector<Tail> tails;
  for (size_t cut : {size_t{1}, size_t{3}, size_t{4}, next.size() - 1})
    tails.push_back({fmt::format("cut after {}", cut), Bytes(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(cut))});
  tails.push_back({"zeros", Bytes(next.size(), 0)});
  Bytes half = next;
  std::fill(half.begin() + 60, half.end(), 0);
  tails.push_back({"length written, bytes in part", half});
  Bytes last_bytes = next;
  std::fill(last_bytes.end() - 6, last_bytes.end(), 0);
  tails.push_back({"all but the last bytes", last_bytes});
  for (const Tail& t : tails) {
    SCOPED_TRACE(t.name);
    const size_t cut = t.bytes.size();
    Bytes torn = whole;
    torn.insert(torn.end(), t.bytes.begin(), t.bytes.end());
    put("log/u/f/0", torn);
    put("log/u/f/page_offset", encode(uint64_t{0}));
    CaptureForTest capture(LevelFilter::Warn);
    KvToLog log(kv_);
    auto [before, after] = run([&]() -> awaitable<std::pair<Result<std::vector<Event>>, Result<std::vector<Event>>>> {
      KvToLogReader reader(kv_, ns_);
      Result<std::vector<Event>> a = co_await drain(reader);
      std::vector<Event> more = {make_event(7)};
      Status s = co_await log.batch_write(ns_, more);
      EXPECT_TRUE(s.ok());
      // The same reader, parked at the torn record, goes on with what replaced it.
      Result<std::vector<Event>> b = co_await drain(reader);
      co_return std::pair{a, b};
    });
    ASSERT_OK(before);
    ASSERT_EQ(before->size(), 2u) << cut;
    ASSERT_OK(after);
    ASSERT_EQ(after->size(), 1u) << cut;
    EXPECT_EQ((*after)[0], make_event(7));
    Bytes expected = whole;
    Bytes seven = record(make_event(7));
    expected.insert(expected.end(), seven.begin(), seven.end());
    EXPECT_EQ(raw("log/u/f/0")->to_vec(), expected) << cut;
    EXPECT_THAT(capture.messages(),
                ElementsAre(fmt::format("u/f: dropping {} bytes of a record cut short at the end of page 0", cut)));
  }
}

// Journals written before records carried a checksum read as they are, and go on with checked
// records.
TEST_F(PagedLogTest, JournalsWithoutChecksumsStillRead) {
  Bytes old_page = records(0, 2, legacy_record);
  put("log/u/f/0", old_page);
  put("log/u/f/page_offset", encode(uint64_t{0}));
  KvToLog log(kv_);
  auto events = run([&]() -> awaitable<Result<std::vector<Event>>> {
    std::vector<Event> more = {make_event(2)};
    Status s = co_await log.batch_write(ns_, more);
    EXPECT_TRUE(s.ok());
    KvToLogReader reader(kv_, ns_);
    Result<std::vector<Event>> all = co_await drain(reader);
    co_return all;
  });
  ASSERT_OK(events);
  ASSERT_EQ(events->size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ((*events)[i], make_event(i));
  Bytes expected = old_page;
  Bytes two = record(make_event(2));
  expected.insert(expected.end(), two.begin(), two.end());
  EXPECT_EQ(raw("log/u/f/0")->to_vec(), expected);
}

TEST_F(PagedLogTest, ARecordLargerThanAPageTakesAPageOfItsOwn) {
  // Pages of 100 bytes: every record is larger.
  struct SmallPages final : KvStore {
    explicit SmallPages(KvStorePtr inner) : inner(std::move(inner)) {}
    awaitable<std::optional<SharedBytes>> get(std::string k) override { return inner->get(std::move(k)); }
    awaitable<void> set(std::string k, SharedBytes v) override { return inner->set(std::move(k), std::move(v)); }
    uint64_t max_size() const override { return inner->max_size(); }
    uint64_t page_size() const override { return 100; }
    KvStorePtr inner;
  };
  KvToLog small(std::make_shared<SmallPages>(kv_));
  run([&]() -> awaitable<void> {
    std::vector<Event> events = {make_event(0), make_event(1), make_event(2)};
    co_await small.batch_write(ns_, events);
  });
  EXPECT_EQ(raw("log/u/f/0")->to_vec(), records(0, 1));
  EXPECT_EQ(raw("log/u/f/1")->to_vec(), records(1, 2));
  EXPECT_EQ(raw("log/u/f/2")->to_vec(), records(2, 3));
}

TEST_F(PagedLogTest, AppendsToTheLastPageWhenTheStoredNumberLags) {
  for (uint64_t p = 0; p <= 5; ++p) put(fmt::format("log/u/f/{}", p), records(p, p + 1));
  put("log/u/f/page_offset", encode(uint64_t{3}));
  KvToLog log(kv_);
  run([&]() -> awaitable<void> {
    std::vector<Event> one = {make_event(6)};
    co_await log.batch_write(ns_, one);
  });
  EXPECT_EQ(raw("log/u/f/5")->to_vec(), records(5, 7));
  EXPECT_EQ(raw("log/u/f/page_offset")->to_vec(), encode(uint64_t{5}));
}

TEST_F(PagedLogTest, ErrorPaths) {
  CaptureForTest capture(LevelFilter::Error);
  KvToLog log(kv_);
  // An undecodable page number is logged and taken as 0.
  put("log/u/f/page_offset", Bytes{1, 2});
  Status first = run([&]() -> awaitable<Status> {
    std::vector<Event> one = {make_event(0)};
    Status s = co_await log.batch_write(ns_, one);
    co_return s;
  });
  EXPECT_TRUE(first.ok());
  EXPECT_EQ(raw("log/u/f/0")->to_vec(), records(0, 1));
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_THAT(capture.messages()[0], ::testing::StartsWith("Failed to deserialize u/f/page_offset: "));
  // A current page above 0 that is missing fails the call and writes nothing.
  auto other = make_ns("u", "g");
  put("log/u/g/page_offset", encode(uint64_t{2}));
  Status missing = run([&]() -> awaitable<Status> {
    std::vector<Event> one = {make_event(0)};
    Status s = co_await log.batch_write(other, one);
    co_return s;
  });
  EXPECT_ERR(missing, "page read logic error");
  EXPECT_FALSE(raw("log/u/g/2"));
}

// A batch over two pages whose second append fails has stored its first page; the caller's
// retry of the same batch stores only the rest, so every event is in the journal once.
TEST_F(PagedLogTest, ABatchRetriedAfterItsSecondPageFailedStoresEveryEventOnce) {
  KvToLog log(rec_);
  rec_->fail_append_key = "log/u/f/1";
  rec_->fail_appends = 1;
  std::vector<Event> batch;
  for (uint64_t i = 0; i < 5; ++i) batch.push_back(make_event(i));
  Status failed = run([&]() -> awaitable<Status> {
    Status s = co_await log.batch_write(ns_, batch);
    co_return s;
  });
  EXPECT_ERR(failed, "fewer bytes stored than kept");
  EXPECT_EQ(rec_->appends_failed, 1);
  EXPECT_EQ(raw("log/u/f/0")->to_vec(), records(0, 3));
  EXPECT_FALSE(raw("log/u/f/1"));
  Status retried = run([&]() -> awaitable<Status> {
    Status s = co_await log.batch_write(ns_, batch);
    co_return s;
  });
  ASSERT_OK(retried);
  EXPECT_EQ(raw("log/u/f/0")->to_vec(), records(0, 3));
  EXPECT_EQ(raw("log/u/f/1")->to_vec(), records(3, 5));
  // The failed call is forgotten once retried: a later batch that begins like it is stored whole.
  std::vector<Event> later = {make_event(0), make_event(1), make_event(2), make_event(5)};
  Status stored_later = run([&]() -> awaitable<Status> {
    Status s = co_await log.batch_write(ns_, later);
    co_return s;
  });
  ASSERT_OK(stored_later);
  std::vector<Event> want = batch;
  want.insert(want.end(), later.begin(), later.end());
  Result<std::vector<Event>> all = run([&]() -> awaitable<Result<std::vector<Event>>> {
    Result<std::unique_ptr<db::LogReader>> reader = co_await log.read(ns_);
    if (!reader.ok()) co_return std::move(reader).error();
    Result<std::vector<Event>> events = co_await testutil::drain(**reader);
    co_return events;
  });
  ASSERT_OK(all);
  EXPECT_EQ(*all, want);
}

TEST_F(PagedLogTest, ReaderWalksPagesAndSeesLaterWrites) {
  KvToLog log(kv_);
  CaptureForTest capture(LevelFilter::Debug);
  auto result = run([&]() -> awaitable<std::pair<std::vector<Event>, std::vector<Event>>> {
    Result<std::unique_ptr<db::LogReader>> opened = co_await log.read(ns_);
    std::unique_ptr<db::LogReader> reader = std::move(opened).value();
    Result<std::vector<Event>> before = co_await drain(*reader);  // nothing exists yet
    std::vector<Event> events;
    for (uint64_t i = 0; i < 8; ++i) events.push_back(make_event(i));
    co_await log.batch_write(ns_, events);
    Result<std::vector<Event>> after = co_await drain(*reader);
    Result<std::optional<Event>> blocking = co_await reader->next(Block::Yes);
    EXPECT_ERR(blocking, "not implemented");
    co_return std::pair{before.value(), after.value()};
  });
  EXPECT_TRUE(result.first.empty());
  ASSERT_EQ(result.second.size(), 8u);
  for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(result.second[i], make_event(i));
  EXPECT_THAT(capture.messages(), ElementsAre("u/f: opened page 1", "u/f: opened page 2"));
}

TEST_F(PagedLogTest, ReaderTakesTheTailOfAPageThatFilledBeforeTheNextOpened) {
  // The reader has used up page 0 as it was; between its look at page 0 and its look at page 1
  // the writer completes page 0 and opens page 1.
  put("log/u/f/0", records(0, 1));
  KvToLogReader reader(rec_, ns_);
  bool played = false;
  rec_->on_get = [&](const std::string& key) -> awaitable<void> {
    if (key == "log/u/f/1" && !played) {
      played = true;
      co_await kv_->set("log/u/f/0", SharedBytes(records(0, 3)));
      co_await kv_->set("log/u/f/1", SharedBytes(records(3, 4)));
    }
  };
  auto events = run([&]() -> awaitable<std::vector<Event>> {
    Result<std::optional<Event>> first = co_await reader.next(Block::No);
    std::vector<Event> out = {**first};
    Result<std::vector<Event>> rest = co_await drain(reader);
    for (auto& e : rest.value()) out.push_back(e);
    co_return out;
  });
  ASSERT_TRUE(played);
  ASSERT_EQ(events.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(event_number(events[i]), i);
}

TEST_F(PagedLogTest, DamagedRecordsFailWithoutMovingTheReader) {
  Bytes one = records(0, 1);
  struct Case {
    const char* name;
    Bytes page;
    std::string error;
  } cases[] = {
      {"three stray bytes", [&] { Bytes b = one; b.insert(b.end(), {1, 0, 0}); return b; }(),
       "buffer too short"},
      {"length past the page", [&] { Bytes b = one; b.insert(b.end(), {200, 0, 0, 0, 1}); return b; }(),
       "length too long"},
      {"undecodable event", [&] { Bytes b = one; b.insert(b.end(), {1, 0, 0, 0, 9}); return b; }(),
       "io error: failed to fill whole buffer"},
      {"checksum off", [&] { Bytes b = one; Bytes r = record(make_event(1)); r.back() ^= 1; b.insert(b.end(), r.begin(), r.end()); return b; }(),
       "record checksum mismatch"},
      {"unchecked after checked", [&] { Bytes b = one; Bytes r = legacy_record(make_event(1)); b.insert(b.end(), r.begin(), r.end()); return b; }(),
       "record checksum mismatch"},
  };
  // A damaged page is one followed by another (the last page may just be under way).
  put("log/u/f/1", records(1, 2));
  for (auto& c : cases) {
    put("log/u/f/0", c.page);
    KvToLogReader reader(kv_, ns_);
    auto [ok_first, err1, err2] =
        run([&]() -> awaitable<std::tuple<bool, Result<std::optional<Event>>, Result<std::optional<Event>>>> {
          Result<std::optional<Event>> a = co_await reader.next(Block::No);
          Result<std::optional<Event>> b = co_await reader.next(Block::No);
          Result<std::optional<Event>> d = co_await reader.next(Block::No);
          co_return std::tuple{a.ok() && a->has_value(), b, d};
        });
    EXPECT_TRUE(ok_first) << c.name;
    EXPECT_ERR(err1, c.error);
    EXPECT_ERR(err2, c.error);  // the same record again, not whatever follows its length
  }
  // On the last page a record whose bytes arrive later is not there yet, and read once they are.
  kv_ = std::make_shared<InMemoryKvStore>();
  Bytes partial = one;
  Bytes second = records(1, 2);
  partial.insert(partial.end(), second.begin(), second.begin() + 10);
  put("log/u/f/0", partial);
  KvToLogReader reader(kv_, ns_);
  auto late = run([&]() -> awaitable<Result<std::optional<Event>>> {
    co_await reader.next(Block::No);
    Result<std::optional<Event>> cut = co_await reader.next(Block::No);
    EXPECT_TRUE(cut.ok() && !cut->has_value());
    Bytes whole = records(0, 2);
    co_await kv_->set("log/u/f/0", SharedBytes(std::move(whole)));
    Result<std::optional<Event>> again = co_await reader.next(Block::No);
    co_return again;
  });
  ASSERT_OK(late);
  ASSERT_TRUE(late->has_value());
  EXPECT_EQ(**late, make_event(1));
}

// ---- Write-behind blobs --------------------------------------------------------------------

// A blob store whose saves wait until `open` is called.
class GatedBlobStore final : public db::BlobStore {
 public:
  awaitable<Id> save(NamespaceRef ns, BlobBytes blob) override {
    co_await gate_.notified();
    gate_.notify_one();  // stays open for the next save
    Id id = co_await inner_.save(std::move(ns), std::move(blob));
    co_return id;
  }
  awaitable<std::optional<BlobBytes>> try_load(NamespaceRef ns, Id id) override {
    return inner_.try_load(std::move(ns), id);
  }
  void open() { gate_.notify_one(); }

 private:
  async_util::Notify gate_;
  db::InMemoryBlobStore inner_;
};

TEST_F(DbServerTest, BufferedBlobsAreServedFromTheCacheUntilStored) {
  auto slower = std::make_shared<GatedBlobStore>();
  BufferedBlobStore blobs(slower);
  auto ns = make_ns("u", "f");
  BlobBytes blob = Blob::header_bytes(Header{}, Bytes{'h', 'i'});
  run([&]() -> awaitable<void> {
    co_await blobs.save(ns, blob);
    std::optional<BlobBytes> cached = co_await blobs.try_load(ns, blob.id);
    EXPECT_TRUE(cached.has_value());
    bool in_cache = co_await blobs.in_cache(ns, blob.id);
    EXPECT_TRUE(in_cache);
    std::optional<BlobBytes> below = co_await slower->try_load(ns, blob.id);
    EXPECT_FALSE(below.has_value());
    // The wait for the blob does not end while its save is held up.
    std::vector<Id> ids = {blob.id};
    co_await expect_blocked(blobs.wait_stored(ns, ids));
    slower->open();
    Status stored = co_await blobs.wait_stored(ns, ids);
    EXPECT_TRUE(stored.ok());
    below = co_await slower->try_load(ns, blob.id);
    EXPECT_TRUE(below.has_value());
    in_cache = co_await blobs.in_cache(ns, blob.id);
    EXPECT_FALSE(in_cache);
    bool contains = co_await blobs.contains(ns, blob.id);
    EXPECT_TRUE(contains);
    Status all = co_await blobs.flush();
    EXPECT_TRUE(all.ok());
  });
}

// A blob store that counts the reads that reach it.
class CountingBlobStore final : public db::BlobStore {
 public:
  awaitable<Id> save(NamespaceRef ns, BlobBytes blob) override { return inner_.save(std::move(ns), std::move(blob)); }
  awaitable<std::optional<BlobBytes>> try_load(NamespaceRef ns, Id id) override {
    ++loads;
    return inner_.try_load(std::move(ns), id);
  }
  std::atomic<size_t> loads{0};

 private:
  db::InMemoryBlobStore inner_;
};

// Small blobs stored last are read from memory, within their bound; others from the store.
TEST_F(DbServerTest, BufferedBlobsStoredLastAreReadWithoutTheSlowerStore) {
  auto slower = std::make_shared<CountingBlobStore>();
  BufferedBlobStore blobs(slower);
  auto ns = make_ns("u", "f");
  auto other = make_ns("u", "g");
  auto blob_of_size = [](size_t n, uint8_t fill) { return Blob::header_bytes(Header{}, Bytes(n, fill)); };
  BlobBytes small = blob_of_size(100, 's');
  BlobBytes large = blob_of_size(BufferedBlobStore::kRecentBlobBytes, 'l');
  run([&]() -> awaitable<void> {
    for (const BlobBytes& b : {small, large}) {
      co_await blobs.save(ns, b);
      std::vector<Id> ids = {b.id};
      EXPECT_OK(co_await blobs.wait_stored(ns, ids));
    }
    std::optional<BlobBytes> got = co_await blobs.try_load(ns, small.id);
    EXPECT_TRUE(got && got->bytes == small.bytes);
    EXPECT_EQ(slower->loads, 0u);
    EXPECT_FALSE(co_await blobs.in_cache(ns, small.id));
    got = co_await blobs.try_load(ns, large.id);  // too large to be kept
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(slower->loads, 1u);
    got = co_await blobs.try_load(other, small.id);  // kept for its own namespace only
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(slower->loads, 2u);
    // Newer blobs beyond the bound push the oldest out.
    const size_t n = BufferedBlobStore::kRecentBytes / (BufferedBlobStore::kRecentBlobBytes / 2) + 1;
    for (size_t i = 0; i < n; ++i) {
      BlobBytes b = blob_of_size(BufferedBlobStore::kRecentBlobBytes / 2, static_cast<uint8_t>(i));
      co_await blobs.save(ns, b);
      std::vector<Id> ids = {b.id};
      EXPECT_OK(co_await blobs.wait_stored(ns, ids));
    }
    got = co_await blobs.try_load(ns, small.id);
    EXPECT_TRUE(got && got->bytes == small.bytes);
    EXPECT_EQ(slower->loads, 3u);
  });
}

// Tiny blobs stored last are bounded by what each entry takes, not by their bytes alone: a flood
// of path-sized blobs keeps no more entries than the bound pays for.
TEST_F(DbServerTest, BufferedBlobsStoredLastCountTheirEntriesInTheBound) {
  auto slower = std::make_shared<CountingBlobStore>();
  constexpr size_t kBound = 64u << 10;
  BufferedBlobStore blobs(slower, kBound);
  auto ns = make_ns("u", "f");
  std::vector<BlobBytes> saved;
  for (size_t i = 0; i < 2000; ++i) {
    Bytes content(24, 't');
    for (char c : std::to_string(i)) content.push_back(static_cast<uint8_t>(c));
    saved.push_back(Blob::header_bytes(Header{}, std::move(content)));
  }
  run([&]() -> awaitable<void> {
    for (const BlobBytes& b : saved) {
      co_await blobs.save(ns, b);
      std::vector<Id> ids = {b.id};
      EXPECT_OK(co_await blobs.wait_stored(ns, ids));
    }
    size_t kept = 0;
    for (const BlobBytes& b : saved) {
      const size_t before = slower->loads;
      std::optional<BlobBytes> got = co_await blobs.try_load(ns, b.id);
      EXPECT_TRUE(got && got->bytes == b.bytes);
      if (slower->loads == before) ++kept;
    }
    const size_t charge = saved.front().bytes.size() + BufferedBlobStore::kRecentEntryOverhead;
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept, kBound / charge);
  });
}

// ---- Write-behind journal ------------------------------------------------------------------

class BufferedLogTest : public DbServerTest {
 protected:
  BufferedLogTest() : slower_(std::make_shared<RecordingLog>()), log_(slower_, clock_) {
    slower_->clock = &clock_;
  }
  // Lets every writer store what it holds and end before the runtime goes.
  void TearDown() override {
    run([&]() -> awaitable<void> {
      Status s = co_await log_.close();
      (void)s;
    });
  }
  // Writes and waits until the writer has taken the event up into a gathering batch.
  awaitable<void> write(NamespaceRef ns, Event e) {
    Status s = co_await log_.write(ns, std::move(e));
    EXPECT_TRUE(s.ok());
  }
  std::shared_ptr<RecordingLog> slower_;
  BufferedLogStore log_;
  NamespaceRef ns_ = make_ns("u", "f");
};

TEST_F(BufferedLogTest, EventsWithinTheWindowGoToTheStoreAsOneBatch) {
  CaptureForTest capture(LevelFilter::Debug);
  async_util::TimePoint start = clock_.now();
  run([&]() -> awaitable<void> {
    co_await write(ns_, make_event(0));
    co_await clock_.wait_sleepers(1);  // the writer gathers until start + 5 s
    for (uint64_t i = 1; i < 10; ++i) {
      clock_.advance(100ms);
      co_await write(ns_, make_event(i));
    }
    EXPECT_EQ(slower_->stored_events(), 0u);
    clock_.advance(5s - 900ms);
    Status s = co_await log_.flush(ns_);  // answered once the batch is stored
    EXPECT_TRUE(s.ok());
  });
  auto batches = slower_->snapshot();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].events.size(), 10u);
  EXPECT_EQ(batches[0].at, start + 5s);
  for (uint64_t i = 0; i < 10; ++i) EXPECT_EQ(batches[0].events[i], make_event(i));
}

TEST_F(BufferedLogTest, FlushStoresAtOnceAndCoversEveryEarlierWrite) {
  CaptureForTest capture(LevelFilter::Debug);
  run([&]() -> awaitable<void> {
    Status none = co_await log_.flush();  // no namespace yet
    EXPECT_TRUE(none.ok());
    for (uint64_t i = 0; i < 3; ++i) co_await write(ns_, make_event(i));
    Status three = co_await log_.flush();
    EXPECT_TRUE(three.ok());
    EXPECT_EQ(slower_->stored_events(), 3u);
    Status empty = co_await log_.flush();
    EXPECT_TRUE(empty.ok());
    // As the serving side does it: one flush per event, each covering its event.
    for (uint64_t i = 3; i < 200; ++i) {
      co_await write(ns_, make_event(i));
      Status s = co_await log_.flush(ns_);
      EXPECT_TRUE(s.ok());
      EXPECT_EQ(slower_->stored_events(), i + 1);
    }
  });
  auto msgs = capture.messages();
  EXPECT_THAT(msgs, Contains("Got flush request with 3 events"));
  EXPECT_THAT(msgs, Contains("Got flush request with no events"));
  for (auto& b : slower_->snapshot()) EXPECT_EQ(b.at, clock_.now());  // nobody waited 5 s
}

TEST_F(BufferedLogTest, NamespacesAreWrittenInSeparateBatches) {
  auto other = make_ns("u", "g");
  run([&]() -> awaitable<void> {
    co_await write(ns_, make_event(0));
    co_await write(other, make_event(1));
    co_await write(ns_, make_event(2));
    Status s = co_await log_.flush();
    EXPECT_TRUE(s.ok());
  });
  std::map<std::string, std::vector<uint64_t>> by_ns;
  for (auto& b : slower_->snapshot())
    for (auto& e : b.events) by_ns[b.ns.folder].push_back(event_number(e));
  EXPECT_THAT(by_ns["f"], ElementsAre(0, 2));
  EXPECT_THAT(by_ns["g"], ElementsAre(1));
}

TEST_F(BufferedLogTest, FailingBatchIsRetriedWithPausesAndFailsOnlyItsFlushes) {
  slower_->fail_first = 2;
  auto other = make_ns("u", "g");
  CaptureForTest capture(LevelFilter::Error);
  run([&]() -> awaitable<void> {
    co_await write(ns_, make_event(0));
    Status failed = co_await log_.flush(ns_);
    EXPECT_ERR(failed, "storing the journal of u/f: disk on fire");
    co_await clock_.wait_sleepers(1);  // the first pause, 1 s
    EXPECT_EQ(clock_.next_deadline(), clock_.now() + 1s);
    // Meanwhile another namespace is stored and flushed as usual...
    slower_->fail_first = 0;
    co_await write(other, make_event(1));
    Status fine = co_await log_.flush(other);
    EXPECT_TRUE(fine.ok());
    slower_->fail_first = 1;
    // ...while the failing one answers its flushes at once, and so fails the global flush.
    Status during = co_await log_.flush(ns_);
    EXPECT_ERR(during, "storing the journal of u/f: disk on fire");
    Status global = co_await log_.flush();
    EXPECT_ERR(global, "storing the journal of u/f: disk on fire");
    clock_.advance(1s);
    co_await clock_.wait_sleepers(1);  // failed again: the second pause, 2 s
    EXPECT_EQ(clock_.next_deadline(), clock_.now() + 2s);
    clock_.advance(2s);
    // The retry runs once the pause is over; until it has stored the batch, a flush would still
    // be answered with the failure.
    while (slower_->stored_events_of("f") == 0) co_await slower_->stored.notified();
    Status stored = co_await log_.flush(ns_);
    EXPECT_TRUE(stored.ok());
  });
  EXPECT_THAT(capture.messages(),
              ElementsAre("Writing 1 events to store failed with disk on fire, retrying",
                          "Writing 1 events to store failed with disk on fire, retrying"));
  size_t in_f = 0;
  for (auto& b : slower_->snapshot())
    if (b.ns.folder == "f") in_f += b.events.size();
  EXPECT_EQ(in_f, 1u);  // stored once, nothing lost
}

TEST_F(BufferedLogTest, FlushFailsOnceTheWriterHasDied) {
  slower_->throws = true;
  std::vector<std::string> faults;
  std::mutex mu;
  async_util::set_fault_hook([&](const std::string& report) {
    std::lock_guard g(mu);
    faults.push_back(report);
  });
  run([&]() -> awaitable<void> {
    co_await write(ns_, make_event(0));
    Status s = co_await log_.flush(ns_);
    EXPECT_ERR(s, "journal writer of u/f has stopped");
    Status again = co_await log_.write(ns_, make_event(1));
    EXPECT_ERR(again, "journal writer of u/f has stopped");
    Status all = co_await log_.flush();
    EXPECT_ERR(all, "journal writer of u/f has stopped");
  });
  // A flush learns that the writer stopped as its state goes, which may come before the task's
  // end reports the fault.
  testutil::wait_until(
      [&] {
        std::lock_guard g(mu);
        return !faults.empty();
      },
      "the writer's fault to be reported");
  async_util::set_fault_hook({});
  std::lock_guard g(mu);
  EXPECT_THAT(faults, ElementsAre(::testing::HasSubstr("store fault")));
}

// ---- Reading stored and buffered events together -------------------------------------------

class BatchReadTest : public DbServerTest {
 protected:
  BatchReadTest()
      : kv_(std::make_shared<InMemoryKvStore>()),
        paged_(std::make_shared<KvToLog>(kv_)),
        log_(paged_, clock_) {}
  // Lets every writer store what it holds and end before the runtime goes.
  void TearDown() override {
    run([&]() -> awaitable<void> {
      Status s = co_await log_.close();
      (void)s;
    });
  }
  awaitable<std::unique_ptr<db::LogReader>> open() {
    Result<std::unique_ptr<db::LogReader>> r = co_await log_.read(ns_);
    co_return std::move(r).value();
  }
  awaitable<void> store_directly(uint64_t from, uint64_t to) {
    std::vector<Event> events;
    for (uint64_t i = from; i < to; ++i) events.push_back(make_event(i));
    co_await paged_->batch_write(ns_, events);
  }
  static std::vector<uint64_t> numbers(const std::vector<Event>& events) {
    std::vector<uint64_t> out;
    for (auto& e : events) out.push_back(event_number(e));
    return out;
  }
  std::shared_ptr<InMemoryKvStore> kv_;
  std::shared_ptr<KvToLog> paged_;
  BufferedLogStore log_;
  NamespaceRef ns_ = make_ns("u", "f");
};

TEST_F(BatchReadTest, StoredOnly) {
  run([&]() -> awaitable<void> {
    co_await store_directly(0, 3);
    std::unique_ptr<db::LogReader> reader = co_await open();
    Result<std::vector<Event>> all = co_await drain(*reader);
    EXPECT_THAT(numbers(all.value()), ElementsAre(0, 1, 2));
    Result<std::optional<Event>> more = co_await reader->next(Block::No);
    EXPECT_TRUE(more.ok() && !more->has_value());
  });
}

TEST_F(BatchReadTest, StoredThenBufferedEachOnce) {
  run([&]() -> awaitable<void> {
    co_await store_directly(0, 2);
    CO_EXPECT_OK(co_await log_.write(ns_, make_event(2)));
    CO_EXPECT_OK(co_await log_.write(ns_, make_event(3)));
    std::unique_ptr<db::LogReader> reader = co_await open();
    Result<std::vector<Event>> all = co_await drain(*reader);
    EXPECT_THAT(numbers(all.value()), ElementsAre(0, 1, 2, 3));
    std::optional<SharedBytes> page1 = co_await kv_->get("log/u/f/1");
    EXPECT_FALSE(page1.has_value());  // not stored yet: the buffer gave them
  });
}

TEST_F(BatchReadTest, EventStoredWhileTheReaderIsMidJournalComesOnce) {
  run([&]() -> awaitable<void> {
    co_await store_directly(0, 3);
    Status s = co_await log_.write(ns_, make_event(3));
    s = co_await log_.write(ns_, make_event(4));
    std::unique_ptr<db::LogReader> reader = co_await open();
    Result<std::optional<Event>> first = co_await reader->next(Block::No);
    EXPECT_EQ(event_number(**first), 0u);
    s = co_await log_.flush(ns_);  // 3 and 4 reach the store under the reader's feet
    EXPECT_TRUE(s.ok());
    Result<std::vector<Event>> rest = co_await drain(*reader);
    EXPECT_THAT(numbers(rest.value()), ElementsAre(1, 2, 3, 4));
  });
}

TEST_F(BatchReadTest, BlockingReadWaitsForTheNextWrite) {
  run([&]() -> awaitable<void> {
    std::unique_ptr<db::LogReader> reader = co_await open();  // never written before
    Result<std::optional<Event>> none = co_await reader->next(Block::No);
    EXPECT_TRUE(none.ok() && !none->has_value());
    co_await expect_blocked(reader->next(Block::Yes));
    CO_EXPECT_OK(co_await log_.write(ns_, make_event(7)));
    Result<std::optional<Event>> got = co_await reader->next(Block::Yes);
    CO_ASSERT_OK(got);
    EXPECT_EQ(event_number(**got), 7u);
  });
}

TEST_F(BatchReadTest, DamagedStoredJournalIsReported) {
  run([&]() -> awaitable<void> {
    Bytes bad = {200, 0, 0, 0, 1, 2};
    co_await kv_->set("log/u/f/0", SharedBytes(std::move(bad)));
    Bytes later = encode(make_event(1));
    co_await kv_->set("log/u/f/1", SharedBytes(std::move(later)));
    std::unique_ptr<db::LogReader> reader = co_await open();
    Result<std::optional<Event>> e = co_await reader->next(Block::No);
    EXPECT_ERR(e, "length too long");
  });
}

// Several writer tasks and readers started at different moments, over pages of a few events:
// every reader sees every event once, in the one order of the stored journal, and its running
// position matches a checksum computed apart.
TEST_F(BatchReadTest, ConcurrentWritersAndReadersSeeOneOrderExactlyOnce) {
  constexpr int kWriters = 4, kReaders = 4;
  constexpr uint64_t kPerWriter = 750, kTotal = kWriters * kPerWriter;
  std::vector<std::vector<Event>> seen(kReaders);
  std::vector<LogOffset> offsets(kReaders);
  std::vector<Event> stored;
  run([&]() -> awaitable<void> {
    auto reader_task = [&](int r) {
      return [&, r]() -> awaitable<void> {
        std::unique_ptr<db::LogReader> reader = co_await open();
        while (seen[r].size() < kTotal) {
          Result<std::optional<Event>> e = co_await reader->next(Block::Yes);
          if (!e.ok()) {
            ADD_FAILURE() << e.error().text();
            co_return;
          }
          offsets[r].inc(**e);
          seen[r].push_back(std::move(**e));
        }
      };
    };
    std::vector<JoinHandle<void>> readers;
    readers.push_back(async_util::spawn(rt_.executor(), reader_task(0)));
    std::vector<JoinHandle<void>> writers;
    for (int w = 0; w < kWriters; ++w) {
      auto body = [&, w]() -> awaitable<void> {
        for (uint64_t i = 0; i < kPerWriter; ++i) {
          CO_EXPECT_OK(co_await log_.write(ns_, make_event(i, static_cast<uint8_t>(w))));
          if (i % 7 == 6) CO_EXPECT_OK(co_await log_.flush(ns_));
          // Writer 0 starts the other readers part of the way through.
          if (w == 0 && i % (kPerWriter / kReaders) == 0 && i > 0 &&
              readers.size() < static_cast<size_t>(kReaders))
            readers.push_back(async_util::spawn(rt_.executor(), reader_task(readers.size())));
        }
        Status s = co_await log_.flush(ns_);
        EXPECT_TRUE(s.ok());
      };
      writers.push_back(async_util::spawn(rt_.executor(), std::move(body)));
    }
    for (auto& w : writers) co_await w.join();
    for (size_t r = 0; r < readers.size(); ++r) co_await readers[r].join();
    EXPECT_EQ(readers.size(), static_cast<size_t>(kReaders));
    KvToLogReader plain(kv_, ns_);
    Result<std::vector<Event>> all = co_await drain(plain);
    stored = all.value();
  });
  ASSERT_EQ(stored.size(), kTotal);
  uint32_t crc = 0;
  for (auto& e : stored) crc = crc32k_bitwise(crc, encode(e));
  std::map<uint8_t, uint64_t> next_of_writer;
  for (auto& e : stored) EXPECT_EQ(event_number(e), next_of_writer[e.source.bytes[0]]++);
  for (int r = 0; r < kReaders; ++r) {
    ASSERT_EQ(seen[r].size(), kTotal) << "reader " << r;
    EXPECT_TRUE(seen[r] == stored) << "reader " << r << " saw another order";
    EXPECT_EQ(offsets[r], (LogOffset{kTotal, crc})) << "reader " << r;
  }
  uint64_t pages = 0;
  run([&]() -> awaitable<void> {
    for (;;) {
      std::optional<SharedBytes> p = co_await kv_->get(fmt::format("log/u/f/{}", pages));
      if (!p) break;
      ++pages;
    }
  });
  EXPECT_GT(pages, kTotal / 4);  // the readers crossed many page boundaries
}

// ---- Restarts and crashes on disk ----------------------------------------------------------

// Content blob number `i` and the event that names it.
BlobBytes content_blob(uint64_t i, uint8_t source = 0) {
  std::string text = fmt::format("content {} of {}", i, source);
  return Blob::header_bytes(Header{}, Bytes(text.begin(), text.end()));
}

Event event_with_blob(uint64_t i, uint8_t source = 0) {
  Event e = make_event(i, source);
  std::get<Write>(e.data.value).after = content_blob(i, source).id;
  return e;
}

TEST_F(DbServerTest, StoresSurviveAStopAndKeepNamespacesApart) {
  TempDir dir;
  const std::vector<std::string> folders = {"my-docs", "mydocs", "\xd0\xa4\xd0\xbe\xd1\x82\xd0\xbe",
                                            "\xe6\x96\x87\xe6\xa1\xa3"};  // Фото, 文档
  constexpr uint64_t kEvents = 60;
  {
    auto kv = std::make_shared<DiskKvStore>(dir.path() / "db", clock_);
    BufferedLogStore log(std::make_shared<KvToLog>(kv), clock_);
    BufferedBlobStore blobs(std::make_shared<KvToBlob>(kv));
    run([&]() -> awaitable<void> {
      for (uint64_t i = 0; i < kEvents; ++i) {
        for (size_t k = 0; k < folders.size(); ++k) {
          auto ns = make_ns("u", folders[k]);
          co_await blobs.save(ns, content_blob(i, static_cast<uint8_t>(k)));
          Status s = co_await log.write(ns, event_with_blob(i, static_cast<uint8_t>(k)));
          EXPECT_TRUE(s.ok());
        }
      }
      // The daemon's stop: pending blobs first, then the journals.
      Status b = co_await blobs.flush();
      EXPECT_TRUE(b.ok());
      Status l = co_await log.flush();
      EXPECT_TRUE(l.ok());
    });
  }
  auto kv = std::make_shared<DiskKvStore>(dir.path() / "db", clock_);
  BufferedLogStore log(std::make_shared<KvToLog>(kv), clock_);
  KvToBlob blobs(kv);
  for (size_t k = 0; k < folders.size(); ++k) {
    auto ns = make_ns("u", folders[k]);
    auto events = run([&]() -> awaitable<std::vector<Event>> {
      Result<std::unique_ptr<db::LogReader>> r = co_await log.read(ns);
      Result<std::vector<Event>> all = co_await drain(*r.value());
      for (const Event& e : all.value()) {
        std::optional<BlobBytes> blob = co_await blobs.try_load(ns, std::get<Write>(e.data.value).after);
        EXPECT_TRUE(blob.has_value()) << folders[k];
      }
      co_return all.value();
    });
    ASSERT_EQ(events.size(), kEvents) << folders[k];
    for (uint64_t i = 0; i < kEvents; ++i)
      EXPECT_EQ(events[i], event_with_blob(i, static_cast<uint8_t>(k))) << folders[k];
  }
  size_t journals = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir.path() / "db" / "log" / "u")) {
    EXPECT_TRUE(entry.is_directory());
    ++journals;
  }
  EXPECT_EQ(journals, folders.size());
}

// Namespaces whose names once met on disk: a folder "photos/2024" and page 2024 of the folder
// "photos", and a folder whose escaped name is longer than a file name may be. Every flush
// answers and every journal reads back whole.
TEST_F(DbServerTest, NamespacesWhoseNamesOnceMetOnDiskAreFlushedApart) {
  TempDir dir;
  std::string cjk;
  for (int i = 0; i < 30; ++i) cjk += "\xe5\x86\x99";
  auto photos = make_ns("u", "photos");
  auto year = make_ns("u", "photos/2024");
  auto long_name = make_ns("u", cjk);
  auto kv = std::make_shared<DiskKvStore>(dir.path() / "db", clock_);
  // Folder "photos" stands at page 2024 (its earlier pages are not needed to append).
  run([&]() -> awaitable<void> {
    Bytes page = encode(make_event(0));
    Bytes rec;
    put_u32_for_test(rec, static_cast<uint32_t>(page.size()));
    rec.insert(rec.end(), page.begin(), page.end());
    co_await kv->set("log/u/photos/2024", SharedBytes(std::move(rec)));
    co_await kv->set("log/u/photos/page_offset", SharedBytes(encode(uint64_t{2024})));
  });
  {
    BufferedLogStore log(std::make_shared<KvToLog>(kv), clock_);
    run([&]() -> awaitable<void> {
      for (uint64_t i = 1; i <= 3; ++i) {
        for (const NamespaceRef& ns : {photos, year, long_name}) {
          Status w = co_await log.write(ns, make_event(i));
          CO_EXPECT_OK(w);
          Status f = co_await log.flush(ns);
          CO_EXPECT_OK(f);
        }
      }
      Status c = co_await log.close();
      CO_EXPECT_OK(c);
    });
  }
  for (auto& entry : std::filesystem::recursive_directory_iterator(dir.path() / "db")) {
    EXPECT_LE(entry.path().filename().native().size(), kMaxNameBytes) << entry.path();
  }
  auto read_all = [&](const NamespaceRef& ns) {
    return run([&]() -> awaitable<std::vector<uint64_t>> {
      KvToLogReader reader(kv, ns);
      Result<std::vector<Event>> all = co_await drain(reader);
      std::vector<uint64_t> out;
      for (const Event& e : all.value()) out.push_back(event_number(e));
      co_return out;
    });
  };
  EXPECT_THAT(read_all(year), ElementsAre(1, 2, 3));
  EXPECT_THAT(read_all(long_name), ElementsAre(1, 2, 3));
  auto tail = run([&]() -> awaitable<std::vector<uint64_t>> {
    std::vector<uint64_t> out;
    // Page 2024 of "photos" holds its first event and the three appended.
    std::optional<SharedBytes> page = co_await kv->get("log/u/photos/2024");
    ByteView rest = page->view();
    while (rest.size() >= 4) {
      uint32_t n = static_cast<uint32_t>(rest[0]) | static_cast<uint32_t>(rest[1]) << 8;
      Result<Event> e = decode<Event>(rest.subspan(4, n));
      out.push_back(event_number(e.value()));
      rest = rest.subspan(4 + n);
    }
    co_return out;
  });
  EXPECT_THAT(tail, ElementsAre(0, 1, 2, 3));
}

// Clients that commit at the same time share the journal's flushes: while one batch is being
// stored, the events and flushes of seven more clients gather, and one more batch answers them
// all.
TEST_F(DbServerTest, ConcurrentFlushesShareOneBatch) {
  struct GatedLog final : db::LogStore {
    awaitable<Status> batch_write(NamespaceRef, std::vector<Event> events) override {
      sizes.push_back(events.size());
      entered.notify_one();
      co_await gate.notified();
      gate.notify_one();  // stays open
      co_return ok_status();
    }
    awaitable<Result<std::unique_ptr<db::LogReader>>> read(NamespaceRef) override {
      co_return Error("no reading here");
    }
    std::vector<size_t> sizes;  // Touched by the writer task only, read after close.
    async_util::Notify entered, gate;
  };
  auto slower = std::make_shared<GatedLog>();
  BufferedLogStore log(slower, clock_);
  auto ns = make_ns("u", "f");
  std::vector<Status> answers(8, Error("not answered"));
  run([&]() -> awaitable<void> {
    auto commit = [&log, &answers, ns](uint64_t i) {
      return [&log, &answers, ns, i]() -> awaitable<void> {
        Status w = co_await log.write(ns, make_event(i));
        if (!w.ok()) co_return;
        answers[i] = co_await log.flush(ns);
      };
    };
    std::vector<JoinHandle<void>> clients;
    clients.push_back(co_await start_parked(commit(0)));
    co_await slower->entered.notified();  // the first batch is being stored
    // Each of the others has asked for its flush once it is parked.
    for (uint64_t i = 1; i < 8; ++i) clients.push_back(co_await start_parked(commit(i)));
    slower->gate.notify_one();
    for (auto& c : clients) {
      Status r = co_await c.join();
      CO_EXPECT_OK(r);
    }
    Status closed = co_await log.close();
    CO_EXPECT_OK(closed);
  });
  for (const Status& a : answers) EXPECT_OK(a);
  EXPECT_THAT(slower->sizes, ElementsAre(1, 7));
}

constexpr const char* kCrashDirEnv = "DOVRANEL_DB_SERVER_CRASH_DIR";
constexpr const char* kCrashAtOnceEnv = "DOVRANEL_DB_SERVER_CRASH_AT_ONCE";
constexpr int kAckFd = 3;

// Run only as the child of the crash test: commits events as the serving side does (content
// stored, event written, flushed), as many at once as the parent asks, so that their blob
// files and journal appends go to the disk in groups, and reports the number of each
// acknowledged event on fd 3 until killed.
TEST(DbServerCrashChild, DISABLED_CommitUntilKilled) {
  const char* dir = std::getenv(kCrashDirEnv);
  const char* at_once_text = std::getenv(kCrashAtOnceEnv);
  if (dir == nullptr || at_once_text == nullptr) GTEST_SKIP() << "run by the crash test only";
  const uint64_t at_once = std::stoull(at_once_text);
  Runtime rt(2);
  auto kv = std::make_shared<DiskKvStore>(dir);
  BufferedLogStore log(std::make_shared<KvToLog>(kv));
  BufferedBlobStore blobs(std::make_shared<KvToBlob>(kv));
  auto ns = make_ns("u", "crash");
  // Commits events first, first + at_once, first + 2 * at_once, ...
  auto committer = [&](uint64_t first) -> awaitable<void> {
    for (uint64_t i = first; i < 100000; i += at_once) {
      BlobBytes blob = content_blob(i);
      co_await blobs.save(ns, blob);
      std::vector<Id> ids = {blob.id};
      Status stored = co_await blobs.wait_stored(ns, ids);
      Status written = co_await log.write(ns, event_with_blob(i));
      Status flushed = co_await log.flush(ns);
      if (!stored.ok() || !written.ok() || !flushed.ok()) std::abort();
      std::string line = fmt::format("{}\n", i);
      if (::write(kAckFd, line.data(), line.size()) < 0) std::abort();
    }
  };
  rt.block_on([&]() -> awaitable<void> {
    auto ex = co_await async_util::current_executor();
    std::vector<JoinHandle<void>> committers;
    for (uint64_t c = 0; c < at_once; ++c) {
      auto body = [&committer, c] { return committer(c); };
      committers.push_back(async_util::spawn(ex, std::move(body)));
    }
    for (JoinHandle<void>& h : committers) (void)co_await h.join();
  });
}

// The crash child committing into `dir`, `at_once` events at a time; `acks` reads what it
// acknowledged.
struct CrashChild {
  pid_t pid = -1;
  FILE* acks = nullptr;

  static CrashChild start(const std::filesystem::path& dir, uint64_t at_once) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=DbServerCrashChild.DISABLED_CommitUntilKilled";
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> argv = {exe.data(), filter.data(), disabled.data(), nullptr};
    std::string env = std::string(kCrashDirEnv) + "=" + dir.string();
    std::string env_at_once = std::string(kCrashAtOnceEnv) + "=" + std::to_string(at_once);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(env_at_once.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::dup2(fds[1], kAckFd);
      int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    return CrashChild{pid, ::fdopen(fds[0], "r")};
  }

  // Reads acknowledgements into `acked` until it holds `n` of them; false when the child ended
  // first.
  bool read_acks(std::set<uint64_t>& acked, size_t n) {
    char line[64];
    while (acked.size() < n) {
      if (std::fgets(line, sizeof line, acks) == nullptr) return false;
      acked.insert(std::stoull(line));
    }
    return true;
  }

  // Kills the child, then reads the acknowledgements it wrote before (they were given).
  void kill(std::set<uint64_t>& acked) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    char line[64];
    while (std::fgets(line, sizeof line, acks) != nullptr) acked.insert(std::stoull(line));
    std::fclose(acks);
  }
};

// Checks that the store in `dir` holds every event of `acked` with its content, and each event
// once; with `in_order`, the journal is the prefix of the events in the order they were committed.
void expect_acknowledged_kept(const std::filesystem::path& dir, const std::set<uint64_t>& acked,
                              bool in_order) {
  Runtime rt(2);
  auto kv = std::make_shared<DiskKvStore>(dir);
  KvToBlob blobs(kv);
  auto ns = make_ns("u", "crash");
  KvToLogReader reader(kv, ns);
  std::map<uint64_t, Event> events;
  std::vector<uint64_t> order;  // As the journal holds them.
  std::set<uint64_t> have_blob;
  rt.block_on([&]() -> awaitable<void> {
    Result<std::vector<Event>> all = co_await DbServerTestAccess::drain(reader);
    if (!all.ok()) {
      ADD_FAILURE() << all.error().text();
      co_return;
    }
    for (const Event& e : all.value()) {
      const uint64_t n = event_number(e);
      order.push_back(n);
      EXPECT_TRUE(events.emplace(n, e).second) << "event " << n << " stored twice";
      std::optional<BlobBytes> blob = co_await blobs.try_load(ns, std::get<Write>(e.data.value).after);
      if (blob) have_blob.insert(n);
    }
  });
  for (uint64_t n : acked) {
    auto it = events.find(n);
    ASSERT_NE(it, events.end()) << "event " << n << " was acknowledged but is not stored";
    EXPECT_EQ(it->second, event_with_blob(n)) << n;
    EXPECT_TRUE(have_blob.contains(n)) << "event " << n << " lost its content";
  }
  if (in_order) {
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  }
  // Whatever else is stored has its content too.
  for (const auto& [n, e] : events) EXPECT_TRUE(have_blob.contains(n)) << "event " << n << " lost its content";
}

// Killed while it commits (one event at a time, or many at once in groups), the serving side's
// store holds every event it acknowledged, with its content, and each event once.
class DbServerCrash : public testing::TestWithParam<uint64_t> {};

TEST_P(DbServerCrash, KilledMidWriteKeepsEveryAcknowledgedEventWithItsContent) {
  const uint64_t at_once = GetParam();
  TempDir dir;
  CrashChild child = CrashChild::start(dir.path(), at_once);
  // Kill after a number of acknowledgements that varies from run to run, so the kill lands at
  // different steps of a commit (and of a group).
  const uint64_t target = 40 + static_cast<uint64_t>(child.pid) % 40;
  std::set<uint64_t> acked;
  child.read_acks(acked, target);
  child.kill(acked);
  ASSERT_GE(acked.size(), target) << "the child ended before it was killed";
  // One at a time, the journal is the prefix of the events in the order they were committed.
  expect_acknowledged_kept(dir.path(), acked, at_once == 1);
}

// The temporary files below `dir` (the store's and any other).
std::vector<std::filesystem::path> temporary_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().native().ends_with(".dv-tmp")) out.push_back(it->path());
  }
  return out;
}

// Killed while it writes values in groups, the store leaves their temporary files behind; when
// it opens again, they are removed, and what it acknowledged stays. A temporary file of the
// process that opens it (a set under way) and one of the older form, which names no process,
// are left alone.
TEST(DbServerLeftovers, TemporaryFilesOfAKilledStoreAreRemovedWhenItOpensAgain) {
  TempDir dir;
  std::set<uint64_t> acked;
  std::vector<std::filesystem::path> left;
  // A kill leaves temporary files only when it lands while a group is being written; with 16
  // sets at once it mostly does, and a few tries make it certain.
  for (int attempt = 0; attempt < 20 && left.empty(); ++attempt) {
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    acked.clear();
    CrashChild child = CrashChild::start(dir.path(), 16);
    if (child.read_acks(acked, 20)) {
      testutil::poll_until([&] { return !temporary_files(dir.path()).empty(); }, 10s);
    }
    child.kill(acked);
    ASSERT_GE(acked.size(), 20u) << "the child ended before it was killed";
    left = temporary_files(dir.path());
  }
  ASSERT_FALSE(left.empty()) << "no kill landed while a group was being written";
  const std::filesystem::path blob_dir = left.front().parent_path();
  const std::filesystem::path ours = blob_dir / file::temporary_sibling_name();
  const std::filesystem::path older = blob_dir / ("." + Uuid::new_v4().to_string() + ".dv-tmp");
  std::ofstream(ours) << "a set under way";
  std::ofstream(older) << "of an older version";

  Runtime rt(1);
  rt.block_on([&]() -> awaitable<void> { co_await DiskKvStore::remove_leftovers(dir.path()); });
  std::vector<std::filesystem::path> still = temporary_files(dir.path());
  std::sort(still.begin(), still.end());
  std::vector<std::filesystem::path> want = {ours, older};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(still, want);
  expect_acknowledged_kept(dir.path(), acked, false);
}

INSTANTIATE_TEST_SUITE_P(CommitsAtOnce, DbServerCrash, testing::Values(1, 16),
                         [](const testing::TestParamInfo<uint64_t>& info) {
                           return info.param == 1 ? std::string("OneAtATime") : std::string("InGroups");
                         });

}  // namespace
}  // namespace dovranel::db_server
