/*
 * Exercises two in-memory blob stores, one of them bounded in size, and the journal operations a
 * log store inherits when it overrides just part of the interface. Blob tests save under a
 * namespace and an id, then check what lookups, removals and usage figures report, also with
 * concurrent tasks. Journal tests put small fakes beneath the inherited code: they record calls or
 * replay scripted answers. When streaming, an answer travels from a channel into a scripted
 * reader, through the task behind `streaming_read`, and out of an event receiver. Blobs and events
 * are built deterministically, so expected values can be rebuilt.
 */
#include "storage/db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/async_util.h"
#include "testutil.h"

namespace dovranel::db {
namespace {

using async_util::Unit;
using namespace std::chrono_literals;

// Allocates a new object on each call, so two calls with equal arguments give different pointers
// to equal namespaces. The tests on comparison by value depend on that.
NamespaceRef ns_of(std::string user, std::string folder) {
  return std::make_shared<const Namespace>(Namespace{std::move(user), std::move(folder)});
}

// The same content must give the same id: the concurrent test rebuilds its blobs from their text
// alone and looks them up by the resulting id.
BlobBytes file_blob(std::string_view content) {
  return Blob::header_bytes(Header{}, Bytes(content.begin(), content.end()));
}

std::string text_of(const SharedBytes& b) { return std::string(b.begin(), b.end()); }

// Derives both the uuid and the path from `n`, so two calls with one number compare equal and
// calls with different numbers do not. For example, `event_of(2)` has sixteen bytes of 2 in each.
Event event_of(uint8_t n) {
  Event e;
  e.uuid.bytes.fill(n);
  std::array<uint8_t, 16> path{};
  path.fill(n);
  e.data.value = Write{Id(path), Id(), Id::directory()};
  return e;
}

// Each test body is a coroutine run to its end on a small multi-threaded runtime.
class StoreTest : public testutil::AsyncTest {
 protected:
  StoreTest() : AsyncTest(2) {}
};

// ---- InMemoryBlobStore and the BlobStore defaults it keeps -----------------------------------

using InMemoryBlobStoreTest = StoreTest;

TEST_F(InMemoryBlobStoreTest, SavedBlobsLoadWithTheirBytesShared) {
  run([&]() -> awaitable<void> {
    InMemoryBlobStore store;
    const NamespaceRef ns = ns_of("u1", "docs");
    const BlobBytes blob = file_blob("hello");

    Id saved = co_await store.save(ns, blob);
    EXPECT_EQ(saved, blob.id);

    std::optional<BlobBytes> loaded = co_await store.try_load(ns, blob.id);
    EXPECT_TRUE(loaded.has_value());
    // The guard is needed because EXPECT macros record a failure and carry on. The ASSERT macros
    // are no alternative here, since they leave by a plain `return`, which a coroutine may not
    // contain.
    if (loaded) {
      EXPECT_EQ(loaded->id, blob.id);
      EXPECT_EQ(loaded->bytes.data(), blob.bytes.data()) << "bytes must be shared, not copied";
    }
    Result<BlobBytes> r = co_await store.load(ns, blob.id);
    EXPECT_OK(r);
    const bool contained = co_await store.contains(ns, blob.id);
    EXPECT_TRUE(contained);
    const bool cached = co_await store.in_cache(ns, blob.id);
    EXPECT_TRUE(cached);
  });
}

// Nothing has been saved when the first lookups run, so the answer has to come from the store
// itself. All four ways of asking must agree on it.
TEST_F(InMemoryBlobStoreTest, TheAllZeroIdIsTheMissingBlobEvenWhenEmpty) {
  run([&]() -> awaitable<void> {
    InMemoryBlobStore store;
    const NamespaceRef ns = ns_of("u1", "docs");
    std::optional<BlobBytes> missing = co_await store.try_load(ns, Id());
    EXPECT_TRUE(missing.has_value());
    if (missing) {
      EXPECT_EQ(text_of(missing->bytes), "-");
      EXPECT_EQ(missing->id, Id());
    }
    const bool contained = co_await store.contains(ns, Id());
    EXPECT_TRUE(contained);
    const bool cached = co_await store.in_cache(ns, Id());
    EXPECT_TRUE(cached);
    Result<BlobBytes> r = co_await store.load(ns, Id());
    EXPECT_OK(r);

    // Whatever is saved under the zero `Id`, the missing blob is answered.
    BlobBytes odd{SharedBytes(Bytes{'x', 'b'}), Id()};
    co_await store.save(ns, odd);
    std::optional<BlobBytes> again = co_await store.try_load(ns, Id());
    EXPECT_EQ(again ? text_of(again->bytes) : "<none>", "-");
  });
}

TEST_F(InMemoryBlobStoreTest, AMissingBlobIsAbsentAndFailsToLoad) {
  run([&]() -> awaitable<void> {
    InMemoryBlobStore store;
    const NamespaceRef ns = ns_of("u1", "docs");
    // The bytes are picked for the error text checked below: the first three print as 0a0b0c, with
    // their leading zeros kept, and the fourth, 0xff, must not show up.
    const Id id(std::array<uint8_t, 16>{0x0a, 0x0b, 0x0c, 0xff});
    std::optional<BlobBytes> none = co_await store.try_load(ns, id);
    EXPECT_FALSE(none.has_value());
    const bool contained = co_await store.contains(ns, id);
    EXPECT_FALSE(contained);
    const bool cached = co_await store.in_cache(ns, id);
    EXPECT_FALSE(cached);
    Result<BlobBytes> r = co_await store.load(ns, id);
    EXPECT_EQ(r.ok() ? "<success>" : r.error().text(), "blob 0a0b0c not found");
  });
}

TEST_F(InMemoryBlobStoreTest, ASecondSaveUnderOneKeyReplacesTheFirst) {
  run([&]() -> awaitable<void> {
    InMemoryBlobStore store;
    const NamespaceRef ns = ns_of("u1", "docs");
    const BlobBytes first = file_blob("first");
    // Pairs other bytes with the id of `first` by hand. Blobs made by `file_blob` could not show a
    // replacement, because equal ids there come with equal bytes.
    const BlobBytes second{SharedBytes(Bytes{'s', 'b'}), first.id};
    co_await store.save(ns, first);
    // Repeating an identical save must not add a second entry, or the single removal further down
    // would leave one behind.
    co_await store.save(ns, first);
    co_await store.save(ns, second);
    std::optional<BlobBytes> got = co_await store.try_load(ns, first.id);
    EXPECT_EQ(got ? text_of(got->bytes) : "<none>", "sb");
    // One entry: one removal leaves nothing.
    co_await store.remove(ns, first.id);
    const bool contained = co_await store.contains(ns, first.id);
    EXPECT_FALSE(contained);
    co_await store.remove(ns, first.id);  // removing what is not there is harmless
  });
}

// Handles are shared pointers, so comparing them directly would pass the first row and fail the
// second. Comparing display text would wrongly pass the last row, where "a/b" with "c" and "a"
// with "b/c" join to the same string.
TEST_F(InMemoryBlobStoreTest, NamespacesAreComparedByValue) {
  struct Case {
    const char* name;
    NamespaceRef saved_in;
    NamespaceRef looked_up_in;
    bool found;
  };
  const NamespaceRef docs = ns_of("u1", "docs");
  const Case cases[] = {
      {"the same handle", docs, docs, true},
      {"a separately made equal namespace", docs, ns_of("u1", "docs"), true},
      {"another folder", docs, ns_of("u1", "pics"), false},
      {"another user", docs, ns_of("u2", "docs"), false},
      // Both display as "a/b/c"; they are still different namespaces.
      {"equal display text", ns_of("a/b", "c"), ns_of("a", "b/c"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      // Each row starts with an empty store, so a blob saved for one row cannot answer the lookup
      // of another.
      InMemoryBlobStore store;
      const BlobBytes blob = file_blob("content");
      co_await store.save(c.saved_in, blob);
      const bool found = co_await store.contains(c.looked_up_in, blob.id);
      EXPECT_EQ(found, c.found);
    });
  }
}

TEST_F(InMemoryBlobStoreTest, RemovingFromOneNamespaceLeavesTheOther) {
  run([&]() -> awaitable<void> {
    InMemoryBlobStore store;
    const NamespaceRef a = ns_of("u1", "a");
    const NamespaceRef b = ns_of("u1", "b");
    const BlobBytes blob = file_blob("shared content");
    co_await store.save(a, blob);
    co_await store.save(b, blob);
    // Removes through a freshly made handle instead of `a`, so removal is also shown to match
    // namespaces by value.
    co_await store.remove(ns_of("u1", "a"), blob.id);
    const bool in_a = co_await store.contains(a, blob.id);
    EXPECT_FALSE(in_a);
    const bool in_b = co_await store.contains(b, blob.id);
    EXPECT_TRUE(in_b);
  });
}

// Eight tasks save 100 blobs each, and the task and blob numbers in the text make all 800 contents
// different. Each blob is checked twice: by its own task right after the save, and again once the
// tasks have finished, in case a later save from another task displaced it.
TEST_F(InMemoryBlobStoreTest, ConcurrentSavesAndLoadsLoseNothing) {
  constexpr int kTasks = 8;
  constexpr int kBlobsPerTask = 100;
  InMemoryBlobStore store;
  const NamespaceRef ns = ns_of("u1", "docs");
  run([&]() -> awaitable<void> {
    std::vector<async_util::JoinHandle<Status>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      // `t` is captured by value because the loop changes it while tasks may be running. `store`
      // can be captured by reference since the tasks are joined before it goes out of scope.
      auto work = [&store, ns, t]() -> awaitable<Status> {
        for (int i = 0; i < kBlobsPerTask; ++i) {
          const BlobBytes blob = file_blob(fmt::format("task {} blob {}", t, i));
          co_await store.save(ns, blob);
          std::optional<BlobBytes> back = co_await store.try_load(ns, blob.id);
          if (!back || !(back->bytes == blob.bytes)) co_return Error("lost a blob");
        }
        co_return ok_status();
      };
      // Hands over the callable itself, not a started coroutine. A coroutine lambda reads its
      // captures through the closure object, so that object has to live as long as the task, and
      // `work` ends with this loop pass.
      tasks.push_back(async_util::spawn(rt_.executor(), std::move(work)));
    }
    Status all = co_await async_util::join_tasks(std::move(tasks));
    EXPECT_OK(all);
    for (int t = 0; t < kTasks; ++t) {
      for (int i = 0; i < kBlobsPerTask; ++i) {
        const BlobBytes blob = file_blob(fmt::format("task {} blob {}", t, i));
        const bool contained = co_await store.contains(ns, blob.id);
        EXPECT_TRUE(contained) << t << " " << i;
      }
    }
  });
}

// ---- HoldingBlobStore -------------------------------------------------------------------------

using HoldingBlobStoreTest = StoreTest;

// Blobs of one size, told apart by their number.
BlobBytes numbered_blob(int n) { return file_blob(fmt::format("{:0>100}", n)); }
// What one blob counts against the store's bound: its bytes plus a fixed overhead per entry. The
// `bytes` figures in `Usage` leave the overhead out, so expectations on them use the plain size.
uint64_t charge_of(const BlobBytes& b) {
  return b.bytes.size() + HoldingBlobStore::kEntryOverhead;
}

// Returns the numbers below `count` that are in the store, in ascending order and not by age. The
// store and namespace are taken by reference, so the call must be awaited while both are alive.
awaitable<std::vector<int>> present(HoldingBlobStore& store, const NamespaceRef& ns, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) {
    if (co_await store.contains(ns, numbered_blob(i).id)) out.push_back(i);
  }
  co_return out;
}

TEST_F(HoldingBlobStoreTest, WithoutHoldsOnlyTheLatestWithinTheBoundAreKept) {
  run([&]() -> awaitable<void> {
    const NamespaceRef ns = ns_of("u1", "docs");
    // Room for exactly three equal blobs: each save from the fourth on pushes out the oldest, and
    // after 0 to 9 the last three remain.
    HoldingBlobStore store(3 * charge_of(numbered_blob(0)));
    for (int i = 0; i < 10; ++i) co_await store.save(ns, numbered_blob(i));
    std::vector<int> kept = co_await present(store, ns, 10);
    EXPECT_EQ(kept, (std::vector<int>{7, 8, 9}));
    HoldingBlobStore::Usage u = store.usage();
    EXPECT_EQ(u.blobs, 3u);
    EXPECT_EQ(u.bytes, 3 * numbered_blob(0).bytes.size());
    EXPECT_EQ(u.held_blobs, 0u);
    // Saving one again makes it the latest; a blob larger than the bound is not kept at all.
    co_await store.save(ns, numbered_blob(7));
    // Before this save the order from oldest to latest is 8, 9, 7, because 7 was just saved again.
    // Adding 10 therefore drops 8; without the refresh, 7 would have gone.
    co_await store.save(ns, numbered_blob(10));
    kept = co_await present(store, ns, 11);
    EXPECT_EQ(kept, (std::vector<int>{7, 9, 10}));
    // A bound of 10 is below the 100 characters of content alone, so the blob cannot fit whatever
    // the overhead is.
    HoldingBlobStore tiny(10);
    co_await tiny.save(ns, numbered_blob(0));
    EXPECT_EQ(tiny.usage().blobs, 0u);
    const bool zero = co_await tiny.contains(ns, Id());
    EXPECT_TRUE(zero) << "the absent-path blob is always there";
  });
}

TEST_F(HoldingBlobStoreTest, AHeldBlobStaysUntilItsLastHoldGoesThenJoinsTheLatest) {
  run([&]() -> awaitable<void> {
    const NamespaceRef ns = ns_of("u1", "docs");
    // The bound covers blobs that are not held. With room for two, the store can still contain
    // four: 0 and 1 through their holds, and 18 and 19 as the two latest.
    HoldingBlobStore store(2 * charge_of(numbered_blob(0)));
    // Held before it is saved, and held after: both stay through many later saves.
    BlobHold early = store.hold(ns, numbered_blob(0).id);
    co_await store.save(ns, numbered_blob(0));
    co_await store.save(ns, numbered_blob(1));
    BlobHold late = store.hold(ns, numbered_blob(1).id);
    BlobHold copy = late;
    BlobHold second = store.hold(ns, numbered_blob(1).id);
    for (int i = 2; i < 20; ++i) co_await store.save(ns, numbered_blob(i));
    std::vector<int> kept = co_await present(store, ns, 20);
    EXPECT_EQ(kept, (std::vector<int>{0, 1, 18, 19}));
    HoldingBlobStore::Usage u = store.usage();
    EXPECT_EQ(u.held_blobs, 2u);
    // Three calls to `hold` are outstanding, two of them on blob 1, yet the expected figure is 2:
    // it follows the held blobs, not the handles.
    EXPECT_EQ(u.holds, 2u);
    EXPECT_EQ(u.held_bytes, 2 * numbered_blob(0).bytes.size());

    // 1 is held by `second` and by the hold `late` and `copy` share.
    late.release();
    // Sends eighteen more saves through the store, which would push 1 out if releasing `late` had
    // ended the hold that `copy` shares.
    for (int i = 2; i < 20; ++i) co_await store.save(ns, numbered_blob(i));
    kept = co_await present(store, ns, 20);
    EXPECT_EQ(kept, (std::vector<int>{0, 1, 18, 19})) << "a copy of a hold still holds";
    // The order of releases decides what survives. Once `copy` and `second` are gone, 1 joins as
    // the latest, giving 18, 19, 1, and 18 is dropped. Releasing `early` then gives 19, 1, 0, and
    // 19 is dropped.
    copy.release();
    second.release();
    early.release();
    // Let go of last, 0 is the latest now: 18 and 19 make room.
    kept = co_await present(store, ns, 20);
    EXPECT_EQ(kept, (std::vector<int>{0, 1}));
    u = store.usage();
    EXPECT_EQ(u.held_blobs, 0u);
    EXPECT_EQ(u.holds, 0u);
    EXPECT_EQ(u.blobs, 2u);

    // A hold on a blob never saved leaves nothing behind; one outliving its store does nothing.
    { BlobHold never = store.hold(ns, numbered_blob(99).id); }
    EXPECT_EQ(store.usage().holds, 0u);
    BlobHold outliving;
    {
      HoldingBlobStore gone(100);
      // Assigns to a variable declared outside the block, so the hold is still active when `gone`
      // is destroyed and is released only afterwards.
      outliving = gone.hold(ns, numbered_blob(0).id);
    }
    outliving.release();
    EXPECT_FALSE(store.hold(ns, Id()).holding());
  });
}

// Up to eight tasks have a blob in flight while the bound has room for four, so a blob without a
// hold could be pushed out between its save and its load.
TEST_F(HoldingBlobStoreTest, ConcurrentHoldsSavesAndLoadsLoseNoHeldBlob) {
  constexpr int kTasks = 8;
  constexpr int kBlobsPerTask = 200;
  const NamespaceRef ns = ns_of("u1", "docs");
  HoldingBlobStore store(4 * charge_of(numbered_blob(0)));
  run([&]() -> awaitable<void> {
    std::vector<async_util::JoinHandle<Status>> tasks;
    for (int t = 0; t < kTasks; ++t) {
      auto work = [&store, ns, t]() -> awaitable<Status> {
        for (int i = 0; i < kBlobsPerTask; ++i) {
          // Gives each task its own range of 200 numbers, so no two tasks share a blob: task 3 at
          // step 5 uses 605. The largest, 1599, still fits the 100-character padding, so sizes
          // stay equal.
          const BlobBytes blob = numbered_blob(t * kBlobsPerTask + i);
          // Taken before the save so there is no moment when the blob is stored but unprotected.
          // It ends with the loop pass, also on the early return, which is why no holds remain
          // after the join.
          BlobHold hold = store.hold(ns, blob.id);
          co_await store.save(ns, blob);
          std::optional<BlobBytes> back = co_await store.try_load(ns, blob.id);
          if (!back || !(back->bytes == blob.bytes)) co_return Error("lost a held blob");
        }
        co_return ok_status();
      };
      tasks.push_back(async_util::spawn(rt_.executor(), std::move(work)));
    }
    Status all = co_await async_util::join_tasks(std::move(tasks));
    EXPECT_OK(all);
    HoldingBlobStore::Usage u = store.usage();
    EXPECT_EQ(u.holds, 0u);
    EXPECT_LE(u.blobs, 4u);
    EXPECT_LE(u.bytes, 4 * numbered_blob(0).bytes.size());
  });
}

// ---- LogStore defaults -------------------------------------------------------------------

// A journal that implements only `batch_write` (and `read`, unused here).
class BatchOnlyLog : public LogStore {
 public:
  awaitable<Status> batch_write(NamespaceRef ns, std::vector<Event> events) override {
    // Copies the namespace out of the handle, so the record can be compared by value after the
    // caller's handle is gone.
    batches.emplace_back(*ns, std::move(events));
    co_return ok_status();
  }
  awaitable<Result<std::unique_ptr<LogReader>>> read(NamespaceRef) override {
    co_return Error("not used");
  }
  std::vector<std::pair<Namespace, std::vector<Event>>> batches;
};

// A journal that implements only `write`; the event whose uuid starts with `fail_on` fails.
class WriteOnlyLog : public LogStore {
 public:
  awaitable<Status> write(NamespaceRef, Event event) override {
    // Counts the attempt before the failure check, so a failing event is included. With `fail_on`
    // at 2, `calls` ends at 2 while `stored` holds just event 1.
    ++calls;
    if (event.uuid.bytes[0] == fail_on) co_return Error("disk full");
    stored.push_back(std::move(event));
    co_return ok_status();
  }
  awaitable<Result<std::unique_ptr<LogReader>>> read(NamespaceRef) override {
    co_return Error("not used");
  }
  // Zero makes no event fail in these tests, because their events are numbered from 1.
  uint8_t fail_on = 0;
  int calls = 0;
  std::vector<Event> stored;
};

using LogStoreDefaultsTest = StoreTest;

TEST_F(LogStoreDefaultsTest, WriteIsABatchOfOneEvent) {
  run([&]() -> awaitable<void> {
    BatchOnlyLog log;
    Status s = co_await log.write(ns_of("u1", "docs"), event_of(1));
    EXPECT_OK(s);
    EXPECT_EQ(log.batches.size(), 1u);
    if (log.batches.size() == 1) {
      EXPECT_EQ(log.batches[0].first, (Namespace{"u1", "docs"}));
      EXPECT_EQ(log.batches[0].second, std::vector<Event>{event_of(1)});
    }
  });
}

// Calls the inherited `batch_write`, which has to go through the fake's `write`. Comparing
// `stored` shows the order and what was kept before a failure; `calls` shows that nothing was
// tried after it.
TEST_F(LogStoreDefaultsTest, BatchWriteWritesInOrderAndStopsAtTheFirstFailure) {
  struct Case {
    const char* name;
    uint8_t fail_on;
    std::string result;  // empty for success
    std::vector<uint8_t> stored;
    int calls;
  };
  const Case cases[] = {
      {"all succeed", 0, "", {1, 2, 3}, 3},
      {"the second fails", 2, "disk full", {1}, 2},
      {"the first fails", 1, "disk full", {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      WriteOnlyLog log;
      log.fail_on = c.fail_on;
      std::vector<Event> events = {event_of(1), event_of(2), event_of(3)};
      Status s = co_await log.batch_write(ns_of("u1", "docs"), std::move(events));
      EXPECT_EQ(s.ok() ? std::string() : s.error().text(), c.result);
      std::vector<Event> want;
      for (uint8_t n : c.stored) want.push_back(event_of(n));
      EXPECT_EQ(log.stored, want);
      EXPECT_EQ(log.calls, c.calls) << "no event after a failure may be attempted";
    });
  }
}

TEST_F(LogStoreDefaultsTest, FlushSucceedsAtOnce) {
  run([&]() -> awaitable<void> {
    BatchOnlyLog log;
    Status s = co_await log.flush();
    EXPECT_OK(s);
  });
}

// ---- The default streaming_read ------------------------------------------------------------

// One answer of a scripted reader's `next`.
using Answer = Result<std::optional<Event>>;

// A reader whose answers come from a channel the test feeds; it only supports waiting reads, as
// the readers `streaming_read` is meant for. Reports its destruction.
class ScriptedReader : public LogReader {
 public:
  ScriptedReader(async_util::Receiver<Answer> answers, async_util::OneshotSender<Unit> gone)
      : answers_(std::move(answers)), gone_(std::move(gone)) {}
  // The send result is dropped on purpose: a test that does not watch for the reader's end may
  // already have destroyed the receiving side.
  ~ScriptedReader() override { (void)gone_.send(Unit{}); }

  awaitable<Result<std::optional<Event>>> next(Block block) override {
    if (block != Block::Yes) co_return Error("test reader only waits");
    // Two layers can be empty here. A missing outer value means the channel has ended, which
    // becomes an error; an `Answer` holding an empty optional is a scripted end of the journal and
    // is passed on as a success.
    std::optional<Answer> a = co_await answers_.recv();
    if (!a) co_return Error("script ended");
    co_return std::move(*a);
  }

 private:
  async_util::Receiver<Answer> answers_;
  async_util::OneshotSender<Unit> gone_;
};

// A journal whose `read` hands out one scripted reader, or fails.
class ScriptedLog : public BatchOnlyLog {
 public:
  ScriptedLog() {
    // Unbounded, so a test can queue its whole script with `try_send` before anything reads from
    // it.
    auto ch = async_util::unbounded_channel<Answer>();
    answers = std::move(ch.first);
    auto g = async_util::oneshot<Unit>();
    reader_gone = std::move(g.second);
    reader_ = std::make_unique<ScriptedReader>(std::move(ch.second), std::move(g.first));
  }
  awaitable<Result<std::unique_ptr<LogReader>>> read(NamespaceRef) override {
    if (fail_read) co_return Error("cannot open journal");
    // Moves the only reader out, converting it to the interface type. A second `read` would return
    // a null pointer, so each log serves one successful read.
    std::unique_ptr<LogReader> r = std::move(reader_);
    co_return r;
  }

  bool fail_read = false;
  std::optional<async_util::Sender<Answer>> answers;
  async_util::OneshotReceiver<Unit> reader_gone{nullptr};

 private:
  std::unique_ptr<ScriptedReader> reader_;
};

// Receives everything until the end of the stream, with a hang guard.
awaitable<std::vector<Event>> drain(EventReceiver& rx) {
  std::vector<Event> got;
  for (;;) {
    Result<std::optional<Event>> next =
        co_await async_util::with_timeout(async_util::real_clock(), 10s, rx.recv());
    if (!next.ok()) {
      ADD_FAILURE() << "stream did not end: " << next.error().text();
      co_return got;
    }
    if (!next->has_value()) co_return got;
    got.push_back(std::move(**next));
  }
}

using StreamingReadTest = StoreTest;

// A reader failure reaches the receiver as a plain end of stream, with no error to inspect. In the
// second row event 3 is already queued behind the failure and still must not be delivered.
TEST_F(StreamingReadTest, DeliversEventsUntilTheReaderStops) {
  struct Case {
    const char* name;
    std::vector<Answer> script;
    std::vector<uint8_t> delivered;
  };
  const Case cases[] = {
      {"reader reports the end", {event_of(1), event_of(2), std::optional<Event>()}, {1, 2}},
      {"reader fails", {event_of(1), Error("length too long"), event_of(3)}, {1}},
      // A store whose readers cannot wait fails the first waiting read.
      {"reader cannot wait", {Error("not implemented")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      ScriptedLog log;
      for (const Answer& a : c.script) EXPECT_OK(log.answers->try_send(a));
      EventReceiver rx = co_await log.streaming_read(ns_of("u1", "docs"));
      std::vector<Event> got = co_await drain(rx);
      std::vector<Event> want;
      for (uint8_t n : c.delivered) want.push_back(event_of(n));
      EXPECT_EQ(got, want);
    });
  }
}

// The failure to open is not reported by `streaming_read` itself: the caller gets a receiver as
// usual, and it ends without an event.
TEST_F(StreamingReadTest, EndsAtOnceWhenTheJournalFailsToOpen) {
  run([&]() -> awaitable<void> {
    ScriptedLog log;
    log.fail_read = true;
    EventReceiver rx = co_await log.streaming_read(ns_of("u1", "docs"));
    std::vector<Event> got = co_await drain(rx);
    EXPECT_TRUE(got.empty());
  });
}

TEST_F(StreamingReadTest, OutlivesTheStoreAndEndsOnceTheReceiverIsGone) {
  run([&]() -> awaitable<void> {
    auto log = std::make_unique<ScriptedLog>();
    // Both channel ends are moved out before the log is destroyed. Left inside, the sender would
    // go with it and the reader would see its script end, so the task would stop for a different
    // reason than the one tested.
    async_util::Sender<Answer> answers = std::move(*log->answers);
    async_util::OneshotReceiver<Unit> reader_gone = std::move(log->reader_gone);
    std::optional<EventReceiver> rx = co_await log->streaming_read(ns_of("u1", "docs"));
    log.reset();  // the task holds the reader, not the store

    EXPECT_OK(answers.try_send(event_of(1)));
    Result<std::optional<Event>> first =
        co_await async_util::with_timeout(async_util::real_clock(), 10s, rx->recv());
    EXPECT_TRUE(first.ok() && first->has_value());

    // With the receiver gone the task still waits in the reader; the next event ends it.
    rx.reset();
    EXPECT_OK(answers.try_send(event_of(2)));
    // The signal comes from the reader's destructor, so receiving it shows that the task has let
    // go of its reader. The timeout turns a task that never ends into a failed check instead of a
    // hang.
    Result<std::optional<Unit>> gone =
        co_await async_util::with_timeout(async_util::real_clock(), 10s, reader_gone.recv());
    EXPECT_OK(gone);
  });
}

}  // namespace
}  // namespace dovranel::db
