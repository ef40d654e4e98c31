#include "engine/syncblob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/async_util.h"
#include "protocol/connection.h"
#include "storage/db.h"
#include "base/log.h"
#include "protocol/prot.h"
#include "testutil.h"

// `CO_ASSERT_OK` for a named result that cannot be copied.
#define CO_ASSERT_OK_REF(r)                \
  do {                                     \
    if (!(r).ok()) {                       \
      ADD_FAILURE() << (r).error().text(); \
      co_return;                           \
    }                                      \
  } while (0)

#ifndef CO_ASSERT_TRUE
#define CO_ASSERT_TRUE(cond)            \
  do {                                  \
    bool dv_b_ = (cond);                \
    if (!dv_b_) {                       \
      ADD_FAILURE() << "false: " #cond; \
      co_return;                        \
    }                                   \
  } while (0)
#endif

namespace dovranel::syncblob {
namespace {

namespace asio = boost::asio;
using async_util::Executor;
using async_util::JoinHandle;
using async_util::Receiver;
using prot::BlobMessage;
using prot::ProtocolMessage;

db::NamespaceRef test_ns() { return std::make_shared<const Namespace>(Namespace{"u1", "docs"}); }

// `n` bytes of a pattern that differs per `seed`, named by their hash.
BlobBytes raw_blob(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  Id id = Id::hash(b);
  return BlobBytes{SharedBytes(std::move(b)), id};
}

SharedBytes slice_of(const BlobBytes& blob, uint64_t offset, uint64_t n) {
  return blob.bytes.slice(offset, n);
}

std::optional<BlobMessage> blob_of(const ProtocolMessage& m) {
  if (const auto* b = std::get_if<std::shared_ptr<const BlobMessage>>(&m.value)) return **b;
  return std::nullopt;
}

// Messages built outside the statements that await (braced lists there are miscompiled).
BlobMessage have(const Id& id) { return prot::IHaveBlob{id}; }
BlobMessage lacks(const Id& id) { return prot::NoIDoNotHaveBlob{id}; }
BlobMessage ask(const Id& id) { return prot::DoYouHaveBlob{id}; }
BlobMessage request(const Id& id) { return prot::RequestBlob{id, prot::Priority::High}; }
BlobMessage provide(const Id& id, uint64_t offset, SharedBytes data, uint64_t total) {
  return prot::ProvideBlob{id, BlobPart{offset, std::move(data), total}};
}

SharedBlobMessage shared(BlobMessage m) { return std::make_shared<const BlobMessage>(std::move(m)); }

// (offset, data length, total_length) of each `ProvideBlob` in `ms`.
using PartShape = std::tuple<uint64_t, uint64_t, uint64_t>;
std::vector<PartShape> parts_in(const std::vector<BlobMessage>& ms) {
  std::vector<PartShape> out;
  for (const auto& m : ms) {
    if (const auto* p = std::get_if<prot::ProvideBlob>(&m)) {
      out.emplace_back(p->part.offset, p->part.data.size(), p->part.total_length);
    }
  }
  return out;
}

awaitable<std::optional<BlobBytes>> stored(const std::shared_ptr<db::BlobStore>& store, Id id) {
  co_return co_await store->try_load(test_ns(), id);
}

// Messages one end sent, as its peer saw them.
class MessageLog {
 public:
  void add(const BlobMessage& m) {
    std::lock_guard g(mu_);
    ms_.push_back(m);
  }
  std::vector<BlobMessage> get() const {
    std::lock_guard g(mu_);
    return ms_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<BlobMessage> ms_;
};

// Decides what a pump passes on: the message (possibly changed) or nothing.
using Filter = std::function<std::optional<BlobMessage>(const BlobMessage&)>;

// Hands each blob message from `rx` to `to`, after `filter`, logging what was sent.
awaitable<void> pump(Receiver<ProtocolMessage> rx, BlobSync to, std::shared_ptr<MessageLog> log,
                     Filter filter) {
  for (;;) {
    std::optional<ProtocolMessage> m = co_await rx.recv();
    if (!m) co_return;
    std::optional<BlobMessage> b = blob_of(*m);
    if (!b) continue;
    log->add(*b);
    if (filter) b = filter(*b);
    if (!b) continue;
    Status st = co_await to.receive(shared(std::move(*b)));
    if (!st.ok()) co_return;
  }
}

// Two ends of one connection over in-memory queues of capacity 2 (the daemon's queue size),
// each end with its own store. Stores may be shared with a later link (a reconnect).
struct Link {
  std::shared_ptr<db::BlobStore> store_a;
  std::shared_ptr<db::BlobStore> store_b;
  std::optional<BlobSync> a;
  std::optional<BlobSync> b;
  std::shared_ptr<MessageLog> from_a = std::make_shared<MessageLog>();
  std::shared_ptr<MessageLog> from_b = std::make_shared<MessageLog>();
  std::optional<JoinHandle<void>> pump_ab;
  std::optional<JoinHandle<void>> pump_ba;

  // Ends the connection: both pumps stop and drop their queues.
  awaitable<void> cut() {
    pump_ab->abort();
    pump_ba->abort();
    (void)co_await pump_ab->join();
    (void)co_await pump_ba->join();
  }
};

// `a_to_b` and `b_to_a` decide what each way passes on; `a_on` is the executor of a's tasks (by
// default the caller's).
awaitable<std::unique_ptr<Link>> open_link(std::shared_ptr<db::BlobStore> store_a,
                                           std::shared_ptr<db::BlobStore> store_b,
                                           Filter a_to_b = {}, Filter b_to_a = {},
                                           std::optional<Executor> a_on = std::nullopt) {
  Executor ex = co_await async_util::current_executor();
  auto link = std::make_unique<Link>();
  link->store_a = std::move(store_a);
  link->store_b = std::move(store_b);
  auto [a_tx, a_rx] = async_util::channel<ProtocolMessage>(2);
  auto [b_tx, b_rx] = async_util::channel<ProtocolMessage>(2);
  link->a = BlobSyncArgs{test_ns(), link->store_a, a_tx}.create(a_on.value_or(ex));
  link->b = BlobSyncArgs{test_ns(), link->store_b, b_tx}.create(ex);
  auto ab = [rx = std::move(a_rx), to = *link->b, log = link->from_a,
             filter = std::move(a_to_b)]() mutable {
    return pump(std::move(rx), to, log, filter);
  };
  auto ba = [rx = std::move(b_rx), to = *link->a, log = link->from_b,
             filter = std::move(b_to_a)]() mutable {
    return pump(std::move(rx), to, log, filter);
  };
  link->pump_ab.emplace(async_util::spawn(ex, std::move(ab)));
  link->pump_ba.emplace(async_util::spawn(ex, std::move(ba)));
  co_return link;
}

awaitable<std::unique_ptr<Link>> open_link() {
  co_return co_await open_link(std::make_shared<db::InMemoryBlobStore>(),
                               std::make_shared<db::InMemoryBlobStore>());
}

// One end whose peer is the test: the test reads what it sends and hands it messages.
struct Probe {
  std::shared_ptr<db::InMemoryBlobStore> store = std::make_shared<db::InMemoryBlobStore>();
  std::optional<BlobSync> sync;
  std::optional<Receiver<ProtocolMessage>> rx;

  // The next blob message sent.
  awaitable<BlobMessage> next() {
    for (;;) {
      std::optional<ProtocolMessage> m = co_await rx->recv();
      if (!m) throw std::runtime_error("probe connection ended");
      std::optional<BlobMessage> b = blob_of(*m);
      if (b) co_return std::move(*b);
    }
  }
  // Whether the next blob message sent is a `T` naming `id`.
  template <class T>
  awaitable<bool> next_is(Id id) {
    BlobMessage m = co_await next();
    const auto* v = std::get_if<T>(&m);
    co_return v != nullptr && v->id == id;
  }
  // True when nothing has been sent and not read yet.
  bool quiet() const { return rx->size() == 0; }
  awaitable<void> give(BlobMessage m) {
    Status st = co_await sync->receive(shared(std::move(m)));
    if (!st.ok()) throw std::runtime_error(st.error().text());
  }
  // Sends every part of `blob` to the end.
  awaitable<void> give_blob(const BlobBytes& blob) {
    uint64_t n = blob.bytes.size();
    uint64_t offset = 0;
    do {
      uint64_t end = std::min<uint64_t>(n, offset + kPartSize);
      BlobMessage p = provide(blob.id, offset, slice_of(blob, offset, end - offset), n);
      co_await give(std::move(p));
      offset = end;
    } while (offset < n);
  }
};

// `capacity` 0: an unbounded outgoing queue.
awaitable<std::unique_ptr<Probe>> open_probe(uint64_t max_partial_bytes = kDefaultMaxPartialBytes,
                                             size_t capacity = 0,
                                             uint64_t max_intake_bytes = kDefaultMaxIntakeBytes) {
  Executor ex = co_await async_util::current_executor();
  auto probe = std::make_unique<Probe>();
  auto [tx, rx] = capacity == 0 ? async_util::unbounded_channel<ProtocolMessage>()
                                : async_util::channel<ProtocolMessage>(capacity);
  BlobSyncArgs args{test_ns(), probe->store, tx, max_partial_bytes, max_intake_bytes};
  probe->sync = args.create(ex);
  probe->rx.emplace(std::move(rx));
  co_return probe;
}

// A store that saves into memory at once but keeps its blobs for good only once the test says
// so, as a store that saves in the background: until then they count as in its cache and
// `wait_stored` waits.
class SlowToKeepStore final : public db::BlobStore {
 public:
  awaitable<Id> save(db::NamespaceRef ns, BlobBytes blob) override {
    co_return co_await memory_.save(std::move(ns), std::move(blob));
  }
  awaitable<std::optional<BlobBytes>> try_load(db::NamespaceRef ns, Id id) override {
    co_return co_await memory_.try_load(std::move(ns), id);
  }
  awaitable<bool> in_cache(db::NamespaceRef ns, Id id) override {
    bool here = co_await memory_.contains(std::move(ns), id);
    co_return here && !kept_.borrow();
  }
  awaitable<Status> wait_stored(db::NamespaceRef, std::vector<Id>) override {
    async_util::WatchReceiver<bool> kept = kept_.subscribe();
    {
      std::lock_guard g(waits_mu_);
      waits_.send(waits_.borrow() + 1);
    }
    while (!kept.borrow()) {
      bool alive = co_await kept.changed();
      if (!alive) co_return Error("store gone");
    }
    co_return Status();
  }
  void keep() { kept_.send(true); }
  // The calls of `wait_stored` so far.
  size_t waits() const { return waits_.borrow(); }
  // Ends once `wait_stored` has been called `n` times in all.
  awaitable<void> waited(size_t n) const {
    async_util::WatchReceiver<size_t> seen = waits_.subscribe();
    while (seen.borrow() < n) {
      if (!co_await seen.changed()) co_return;
    }
  }

 private:
  db::InMemoryBlobStore memory_;
  std::mutex waits_mu_;  // Orders the counts sent.
  async_util::WatchSender<size_t> waits_ = async_util::watch<size_t>(0).first;
  async_util::WatchSender<bool> kept_ = async_util::watch<bool>(false).first;
};

// A probe whose end uses `store`, its tasks on `on` (by default the caller's executor).
awaitable<std::unique_ptr<Probe>> open_probe_on(std::shared_ptr<db::BlobStore> store,
                                                std::optional<Executor> on = std::nullopt) {
  Executor ex = co_await async_util::current_executor();
  if (on) ex = *on;
  auto probe = std::make_unique<Probe>();
  auto [tx, rx] = async_util::unbounded_channel<ProtocolMessage>();
  probe->sync = BlobSyncArgs{test_ns(), std::move(store), tx}.create(ex);
  probe->rx.emplace(std::move(rx));
  co_return probe;
}

template <class T>
bool is(const BlobMessage& m, const Id& id) {
  const auto* v = std::get_if<T>(&m);
  return v != nullptr && v->id == id;
}

class SyncBlobTest : public testutil::AsyncTest {
 protected:
  SyncBlobTest() : AsyncTest(3) {}
};

// ---- Transfers between two ends ----------------------------------------------------------------

struct TransferCase {
  const char* name;
  size_t size;
  bool prepushed;  // offered by the holder instead of requested by the other end
  bool exec_bit_flipped;
  std::vector<PartShape> parts;  // worked out by hand from the part size 65536
};

TEST_F(SyncBlobTest, BlobsTravelInPartsAndArriveVerified) {
  const std::vector<TransferCase> cases = {
      {"empty blob: one empty part", 0, false, false, {{0, 0, 0}}},
      {"one byte", 1, false, false, {{0, 1, 1}}},
      {"exactly one part", 65536, false, false, {{0, 65536, 65536}}},
      {"one byte more", 65537, false, false, {{0, 65536, 65537}, {65536, 1, 65537}}},
      {"four parts, last short",
       200000,
       false,
       false,
       {{0, 65536, 200000}, {65536, 65536, 200000}, {131072, 65536, 200000},
        {196608, 3392, 200000}}},
      // The executable flag travels in the `Id` only; the bytes hash without it.
      {"exec flag in the id", 70000, false, true, {{0, 65536, 70000}, {65536, 4464, 70000}}},
      // A prepush starts with an announcement that carries no length.
      {"prepushed", 65537, true, false,
       {{0, 0, kNoLength}, {0, 65536, 65537}, {65536, 1, 65537}}},
  };
  uint8_t seed = 1;
  for (const auto& c : cases) {
    // Traces belong to the test's thread, outside the coroutine.
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      BlobBytes blob = raw_blob(c.size, seed++);
      if (c.exec_bit_flipped) blob.id.set_exec_bit(!blob.id.exec_bit());
      auto link = co_await open_link();
      co_await link->store_a->save(test_ns(), blob);
      if (c.prepushed) CO_ASSERT_OK(co_await link->a->prepush(blob.id));
      // Two fetches of one blob both complete.
      auto second = [b = *link->b, id = blob.id]() { return acquire_task(b, id); };
      Executor ex = co_await async_util::current_executor();
      JoinHandle<Status> other = async_util::spawn(ex, std::move(second));
      CO_ASSERT_OK(co_await link->b->acquire(blob.id, prot::Priority::High));
      Result<Status> joined = co_await other.join();
      CO_ASSERT_OK(joined);
      CO_EXPECT_OK(*joined);

      std::optional<BlobBytes> got = co_await stored(link->store_b, blob.id);
      EXPECT_TRUE(got && got->bytes == blob.bytes) << c.name;
      EXPECT_EQ(parts_in(link->from_a->get()), c.parts) << c.name;
      co_await link->cut();
    });
  }
}

TEST_F(SyncBlobTest, AcquireSendsNothingForTheAbsentBlobOrACachedOne) {
  run([&]() -> awaitable<void> {
    auto probe = co_await open_probe();
    BlobBytes blob = raw_blob(10, 3);
    co_await probe->store->save(test_ns(), blob);
    CO_EXPECT_OK(co_await probe->sync->acquire(Id::missing(), prot::Priority::High));
    CO_EXPECT_OK(co_await probe->sync->acquire(blob.id, prot::Priority::Low));
    EXPECT_TRUE(probe->quiet());
  });
}

TEST_F(SyncBlobTest, QuestionsAreAnsweredFromTheStore) {
  run([&]() -> awaitable<void> {
    auto probe = co_await open_probe();
    BlobBytes here = raw_blob(10, 4);
    BlobBytes absent = raw_blob(10, 5);
    co_await probe->store->save(test_ns(), here);

    co_await probe->give(ask(here.id));
    CO_EXPECT_TRUE(co_await probe->next_is<prot::IHaveBlob>(here.id));
    co_await probe->give(ask(absent.id));
    CO_EXPECT_TRUE(co_await probe->next_is<prot::NoIDoNotHaveBlob>(absent.id));
    // A request it cannot serve is answered, so the asking end does not wait for ever.
    co_await probe->give(request(absent.id));
    CO_EXPECT_TRUE(co_await probe->next_is<prot::NoIDoNotHaveBlob>(absent.id));
  });
}

// "I have it" ends the peer's push, after which the peer commits what names the blob: it is
// said only once the store keeps the blob for good, as the answer to a question and as the hint
// that stops a transmission of a blob already held.
TEST_F(SyncBlobTest, ABlobIsClaimedOnlyOnceTheStoreKeepsIt) {
  run([&]() -> awaitable<void> {
    auto store = std::make_shared<SlowToKeepStore>();
    auto probe = co_await open_probe_on(store);
    const BlobBytes blob = raw_blob(1000, 13);
    co_await probe->give_blob(blob);
    for (;;) {
      std::optional<BlobBytes> saved = co_await store->try_load(test_ns(), blob.id);
      if (saved) break;
      co_await async_util::real_clock().sleep_for(std::chrono::milliseconds(2));
    }
    const size_t waits = store->waits();
    co_await probe->give_blob(blob);
    co_await probe->give(ask(blob.id));
    // Both answers wait for the store from then on; an answer given without that wait comes
    // first.
    auto first = co_await async_util::first_to_end(store->waited(waits + 2), probe->next());
    EXPECT_EQ(first.index(), 0u) << "the blob was claimed before the store kept it";
    EXPECT_TRUE(probe->quiet()) << "the blob was claimed before the store kept it";
    store->keep();
    CO_EXPECT_TRUE(co_await probe->next_is<prot::IHaveBlob>(blob.id));
    CO_EXPECT_TRUE(co_await probe->next_is<prot::IHaveBlob>(blob.id));
  });
}

TEST_F(SyncBlobTest, FetchOfABlobThePeerLacksFails) {
  run([&]() -> awaitable<void> {
    auto link = co_await open_link();
    BlobBytes blob = raw_blob(10, 6);
    CO_EXPECT_ERR(co_await link->b->acquire(blob.id, prot::Priority::High),
                  fmt::format("peer does not have blob {}", blob.id));
    co_await link->cut();
  });
}

TEST_F(SyncBlobTest, PrepushNeedsTheBlobAndSkipsWhatThePeerHas) {
  run([&]() -> awaitable<void> {
    auto probe = co_await open_probe();
    BlobBytes blob = raw_blob(10, 7);
    CO_EXPECT_ERR(co_await probe->sync->prepush(blob.id),
                  fmt::format("Tried to prepush {} but it's not in the store", blob.id));
    CO_EXPECT_OK(co_await probe->sync->prepush(Id::missing()));
    co_await probe->store->save(test_ns(), blob);
    co_await probe->give(have(blob.id));
    CO_EXPECT_OK(co_await probe->sync->prepush(blob.id));
    EXPECT_TRUE(probe->quiet());
  });
}

// What the peer says it keeps is remembered for the latest blobs only, however much it says.
TEST_F(SyncBlobTest, WhatThePeerKeepsIsRememberedForTheLatestBlobsOnly) {
  run([&]() -> awaitable<void> {
    auto probe = co_await open_probe();
    BlobBytes first = raw_blob(10, 8);
    BlobBytes last = raw_blob(10, 9);
    co_await probe->store->save(test_ns(), first);
    co_await probe->store->save(test_ns(), last);
    co_await probe->give(have(first.id));
    for (size_t i = 0; i < 2 * kPeerHasRemembered; ++i) {
      std::array<uint8_t, Id::kSize> bytes{};
      std::memcpy(bytes.data(), &i, sizeof i);
      co_await probe->give(have(Id(bytes)));
    }
    co_await probe->give(have(last.id));
    CO_EXPECT_OK(co_await probe->sync->prepush(last.id));
    EXPECT_TRUE(probe->quiet());
    CO_EXPECT_OK(co_await probe->sync->prepush(first.id));
    EXPECT_FALSE(probe->quiet()) << "forgotten, so announced and sent again";
    if (!probe->quiet()) CO_EXPECT_TRUE(co_await probe->next_is<prot::ProvideBlob>(first.id));
  });
}

// The event that names a pushed blob is sent right after the prepush: the peer must find every
// part ahead of it, or it asks for the blob again and waits for parts queued behind events.
TEST_F(SyncBlobTest, PrepushReturnsWithEveryPartQueued) {
  run([&]() -> awaitable<void> {
    auto probe = co_await open_probe();
    BlobBytes blob = raw_blob(2 * kPartSize + 1, 8);
    co_await probe->store->save(test_ns(), blob);
    CO_ASSERT_OK(co_await probe->sync->prepush(blob.id));
    std::vector<BlobMessage> sent;
    while (!probe->quiet()) sent.push_back(co_await probe->next());
    const std::vector<PartShape> want = {
        {0, 0, kNoLength}, {0, kPartSize, blob.bytes.size()},
        {kPartSize, kPartSize, blob.bytes.size()}, {2 * kPartSize, 1, blob.bytes.size()}};
    EXPECT_EQ(parts_in(sent), want);
  });
}

// ---- Parts from a peer are untrusted ------------------------------------------------------------

struct PartCase {
  const char* name;
  // (offset, length) slices of the blob with the announced total (kNoLength for none); a
  // negative length marks a slice whose first byte is flipped.
  struct Part {
    uint64_t offset;
    int64_t length;
    uint64_t total;
  };
  std::vector<Part> parts;
  // Empty: the blob completes. "{id}" stands for the blob's short `Id`, "{bad}" for the `Id`
  // of the damaged bytes.
  std::string error;
};

TEST_F(SyncBlobTest, HostilePartsAreRefusedAndFailTheFetch) {
  constexpr uint64_t kLimit = 1000;  // bytes held for incomplete blobs, overhead included
  const std::vector<PartCase> cases = {
      {"in order", {{0, 100, 200}, {100, 100, 200}}, ""},
      {"reversed, with a repeated part", {{100, 100, 200}, {100, 100, 200}, {0, 100, 200}}, ""},
      {"announcement first", {{0, 0, kNoLength}, {0, 200, 200}}, ""},
      {"an empty part with a length allocates nothing", {{0, 0, 1ull << 62}, {0, 200, 200}}, ""},
      {"data without a length", {{0, 100, kNoLength}}, "part of {id} has data but no length"},
      {"beyond the length", {{150, 50, 180}}, "part of {id} at 150 with 50 bytes lies beyond 180"},
      // offset + length wraps around.
      {"wrapping offset",
       {{UINT64_MAX - 10, 20, UINT64_MAX - 1}},
       "part of {id} at 18446744073709551605 with 20 bytes lies beyond 18446744073709551614"},
      {"overlapping the previous part",
       {{0, 100, 200}, {50, 100, 200}},
       "part of {id} at 50 with 100 bytes overlaps another part"},
      {"overlapping the next part",
       {{100, 100, 200}, {0, 101, 200}},
       "part of {id} at 0 with 101 bytes overlaps another part"},
      {"same offset, other length",
       {{0, 100, 200}, {0, 50, 200}},
       "part of {id} at 0 with 50 bytes overlaps another part"},
      {"length changes", {{0, 100, 200}, {100, 100, 300}},
       "part of {id} announces length 300 after 200"},
      {"declared length over the limit", {{0, 1, 1ull << 62}},
       "blob {id} of 4611686018427387904 bytes exceeds the limit of 1000 bytes"},
      {"damaged byte",
       {{0, 100, 200}, {100, -100, 200}},
       "received blob that was supposed to hash to {id} but the hash was {bad}"},
  };
  std::unique_ptr<Probe> probe;
  run([&]() -> awaitable<void> { probe = co_await open_probe(kLimit); });
  uint8_t seed = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      Executor ex = co_await async_util::current_executor();
      BlobBytes blob = raw_blob(200, seed++);
      auto fetch = [s = *probe->sync, id = blob.id]() { return acquire_task(s, id); };
      JoinHandle<Status> h = async_util::spawn(ex, std::move(fetch));
      BlobMessage asked = co_await probe->next();
      EXPECT_TRUE(is<prot::RequestBlob>(asked, blob.id));

      Bytes damaged = blob.bytes.to_vec();
      for (const auto& p : c.parts) {
        uint64_t n = p.length < 0 ? uint64_t(-p.length) : uint64_t(p.length);
        SharedBytes data;
        if (n > 0 && p.offset < 200) data = slice_of(blob, p.offset, n);
        if (n > 0 && p.offset >= 200) data = SharedBytes(Bytes(n, 7));
        if (p.length < 0) {
          Bytes d = data.to_vec();
          d[0] ^= 0x40;
          damaged[p.offset] ^= 0x40;
          data = SharedBytes(std::move(d));
        }
        co_await probe->give(provide(blob.id, p.offset, data, p.total));
      }
      Result<Status> r = co_await h.join();
      CO_ASSERT_OK(r);
      std::optional<BlobBytes> got = co_await stored(probe->store, blob.id);
      if (c.error.empty()) {
        CO_EXPECT_OK(*r);
        EXPECT_TRUE(got && got->bytes == blob.bytes);
      } else {
        Id bad = Id::hash(damaged);
        bad.set_exec_bit(blob.id.exec_bit());
        std::string want = c.error;
        auto put = [&](const std::string& key, const std::string& value) {
          auto at = want.find(key);
          if (at != std::string::npos) want.replace(at, key.size(), value);
        };
        put("{id}", to_string(blob.id));
        put("{bad}", to_string(bad));
        CO_EXPECT_ERR(*r, want);
        // Bad data from the peer: no retry of the same bytes can cure it.
        if (!r->ok()) {
          EXPECT_TRUE(r->error().is_permanent());
        }
        EXPECT_FALSE(got.has_value());
      }
    });
  }
  run([&]() -> awaitable<void> {
    Executor ex = co_await async_util::current_executor();
    // Every refused blob gave its bytes back: a blob needing most of the limit still arrives.
    BlobBytes big = raw_blob(450, 99);
    auto fetch = [s = *probe->sync, id = big.id]() { return acquire_task(s, id); };
    JoinHandle<Status> h = async_util::spawn(ex, std::move(fetch));
    (void)co_await probe->next();
    co_await probe->give(provide(big.id, 0, slice_of(big, 0, 300), 450));
    co_await probe->give(provide(big.id, 300, slice_of(big, 300, 150), 450));
    Result<Status> r = co_await h.join();
    CO_ASSERT_OK(r);
    CO_EXPECT_OK(*r);
  });
}

TEST_F(SyncBlobTest, IncompleteBlobsShareABoundedBudget) {
  run([&]() -> awaitable<void> {
    auto probe = co_await open_probe(1000);
    Executor ex = co_await async_util::current_executor();
    BlobBytes first = raw_blob(400, 1);
    BlobBytes second = raw_blob(400, 2);
    std::vector<JoinHandle<Status>> fetches;
    std::vector<const BlobBytes*> both = {&first, &second};
    for (const BlobBytes* b : both) {
      auto fetch = [s = *probe->sync, id = b->id]() { return acquire_task(s, id); };
      fetches.push_back(async_util::spawn(ex, std::move(fetch)));
      (void)co_await probe->next();
    }
    // 300 bytes + overhead of the first fit; the second's would not.
    co_await probe->give(provide(first.id, 0, slice_of(first, 0, 300), 400));
    co_await probe->give(provide(second.id, 0, slice_of(second, 0, 300), 400));
    Result<Status> r2 = co_await fetches[1].join();
    CO_ASSERT_OK(r2);
    CO_EXPECT_ERR(*r2, fmt::format("incomplete blobs would exceed 1000 bytes; dropping {}",
                                   second.id));
    co_await probe->give(provide(first.id, 300, slice_of(first, 300, 100), 400));
    Result<Status> r1 = co_await fetches[0].join();
    CO_ASSERT_OK(r1);
    CO_EXPECT_OK(*r1);
  });
}

// A peer that asks faster than its answers are read is held back at `receive`.
TEST_F(SyncBlobTest, MessagesUnderWayAreBounded) {
  run([&]() -> awaitable<void> {
    Executor ex = co_await async_util::current_executor();
    // One message waits in the queue; the intake holds four small messages.
    auto probe = co_await open_probe(kDefaultMaxPartialBytes, 1, 1024);
    std::vector<Id> ids;
    for (uint8_t i = 0; i < 12; ++i) ids.push_back(raw_blob(4, i).id);
    auto flood = [s = *probe->sync, ids]() -> awaitable<Status> {
      for (const Id& id : ids) {
        BlobMessage m = ask(id);
        Status st = co_await s.receive(shared(std::move(m)));
        if (!st.ok()) co_return st;
      }
      co_return Status();
    };
    JoinHandle<Status> h = async_util::spawn(ex, std::move(flood));
    // Nothing is read yet: at most the queued answer and four waiting ones are under way.
    BlobMessage first = co_await probe->next();
    EXPECT_FALSE(h.is_finished());
    std::vector<Id> answered = {std::get<prot::NoIDoNotHaveBlob>(first).id};
    while (answered.size() < ids.size()) {
      BlobMessage m = co_await probe->next();
      answered.push_back(std::get<prot::NoIDoNotHaveBlob>(m).id);
    }
    Result<Status> r = co_await h.join();
    CO_ASSERT_OK(r);
    CO_EXPECT_OK(*r);
    std::sort(answered.begin(), answered.end());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(answered, ids);
  });
}

// The blob being fetched was stored by other means meanwhile: the next part ends the fetch.
TEST_F(SyncBlobTest, FetchEndsWhenTheBlobIsStoredMeanwhile) {
  run([&]() -> awaitable<void> {
    Executor ex = co_await async_util::current_executor();
    auto probe = co_await open_probe();
    BlobBytes blob = raw_blob(100, 40);
    auto fetch = [s = *probe->sync, id = blob.id]() { return acquire_task(s, id); };
    JoinHandle<Status> h = async_util::spawn(ex, std::move(fetch));
    CO_EXPECT_TRUE(co_await probe->next_is<prot::RequestBlob>(blob.id));
    co_await probe->store->save(test_ns(), blob);
    co_await probe->give(provide(blob.id, 0, slice_of(blob, 0, 50), 100));
    CO_EXPECT_TRUE(co_await probe->next_is<prot::IHaveBlob>(blob.id));
    Result<Status> r = co_await h.join();
    CO_ASSERT_OK(r);
    CO_EXPECT_OK(*r);
  });
}

// An end whose store drops blobs fetches one it let go of; while the fetch waits, the blob is
// stored here by other means (a check read it from its file again) and the peer learns that this
// end keeps it, so it ignores the request, which its tasks take up only afterwards (as on a busy
// connection). The fetch ends all the same: the blob is here.
TEST_F(SyncBlobTest, FetchEndsWhenThePeerLearnsMeanwhileThatTheBlobIsKeptHere) {
  struct Case {
    const char* name;
    bool announced;  // b announces it in a prepush; otherwise b answers a's question about it
  };
  const Case cases[] = {{"announced in a prepush", true}, {"said in answer to a question", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlobBytes blob = raw_blob(1000, 17);
    asio::io_context held;
    auto work = asio::make_work_guard(held);
    std::thread tasks;
    run([&]() -> awaitable<void> {
      Executor ex = co_await async_util::current_executor();
      auto holding = std::make_shared<db::HoldingBlobStore>(0);
      async_util::WatchSender<bool> asked = async_util::watch<bool>(false).first;
      Filter note_request = [&asked, &blob](const BlobMessage& m) -> std::optional<BlobMessage> {
        if (is<prot::RequestBlob>(m, blob.id)) asked.send(true);
        return m;
      };
      auto link = co_await open_link(std::make_shared<db::InMemoryBlobStore>(), holding, {},
                                     note_request, Executor(held.get_executor()));
      co_await link->store_a->save(test_ns(), blob);
      db::BlobHold hold = holding->hold(test_ns(), blob.id);
      auto fetch = [s = *link->b, id = blob.id]() { return acquire_task(s, id); };
      JoinHandle<Status> fetching = async_util::spawn(ex, std::move(fetch));
      async_util::WatchReceiver<bool> request_sent = asked.subscribe();
      while (!request_sent.borrow_and_update()) (void)co_await request_sent.changed();

      co_await holding->save(test_ns(), blob);
      if (c.announced) {
        CO_EXPECT_OK(co_await link->b->prepush(blob.id));
      } else {
        CO_EXPECT_OK(co_await push_and_commit_body(*link->a, blob));
      }
      tasks = std::thread([&held] { held.run(); });
      Result<Status> fetched = co_await async_util::with_timeout(
          async_util::real_clock(), std::chrono::seconds(30), fetching.join());
      if (!fetched.ok()) {
        ADD_FAILURE() << "the fetch did not end: " << fetched.error().text();
        co_await link->b->close();
        (void)co_await fetching.join();
      } else {
        CO_EXPECT_OK(*fetched);
      }
      std::optional<BlobBytes> got = co_await stored(holding, blob.id);
      EXPECT_TRUE(got && got->bytes == blob.bytes);
      co_await link->cut();
    });
    work.reset();
    if (tasks.joinable()) tasks.join();
  }
}

// ---- The end of a connection ends what waits on it ---------------------------------------------

TEST_F(SyncBlobTest, EndedConnectionFailsWaitingAndLaterTransfers) {
  run([&]() -> awaitable<void> {
    Executor ex = co_await async_util::current_executor();
    BlobBytes blob = raw_blob(10, 8);
    {
      // Closed while a fetch and a push wait for the peer.
      auto probe = co_await open_probe();
      BlobBytes mine = raw_blob(10, 9);
      auto fetch = [s = *probe->sync, id = blob.id]() { return acquire_task(s, id); };
      JoinHandle<Status> f = async_util::spawn(ex, std::move(fetch));
      (void)co_await probe->next();
      auto push = [s = *probe->sync, mine]() { return push_and_commit_body(s, mine); };
      JoinHandle<Status> p = async_util::spawn(ex, std::move(push));
      CO_EXPECT_TRUE(co_await probe->next_is<prot::DoYouHaveBlob>(mine.id));
      co_await probe->sync->close();
      Result<Status> rf = co_await f.join();
      Result<Status> rp = co_await p.join();
      CO_ASSERT_OK(rf);
      CO_ASSERT_OK(rp);
      CO_EXPECT_ERR(*rf, "channel closed");
      CO_EXPECT_ERR(*rp, "channel closed");
      CO_EXPECT_ERR(co_await probe->sync->acquire(blob.id, prot::Priority::High),
                    "channel closed");
    }
    {
      // The queue's far end is gone: the request cannot be sent.
      auto probe = co_await open_probe();
      probe->rx.reset();
      CO_EXPECT_ERR(co_await probe->sync->acquire(blob.id, prot::Priority::High),
                    "channel closed");
      CO_EXPECT_ERR(co_await push_and_commit_body(*probe->sync, blob), "channel closed");
    }
  });
}

// ---- Pushing until the peer has the blob ------------------------------------------------------

TEST_F(SyncBlobTest, PushEndsOnceThePeerHasTheBlob) {
  run([&]() -> awaitable<void> {
    BlobBytes blob = raw_blob(150000, 10);
    {
      // The peer has it already: one question, no parts.
      auto link = co_await open_link();
      co_await link->store_b->save(test_ns(), blob);
      CO_EXPECT_OK(co_await push_and_commit_body(*link->a, blob));
      std::vector<BlobMessage> sent = link->from_a->get();
      EXPECT_EQ(sent.size(), 1u);
      EXPECT_TRUE(!sent.empty() && is<prot::DoYouHaveBlob>(sent[0], blob.id));
      co_await link->cut();
    }
    {
      auto link = co_await open_link();
      CO_EXPECT_OK(co_await push_and_commit_body(*link->a, blob));
      std::optional<BlobBytes> got = co_await stored(link->store_b, blob.id);
      EXPECT_TRUE(got && got->bytes == blob.bytes);
      std::vector<BlobMessage> sent = link->from_a->get();
      EXPECT_TRUE(is<prot::DoYouHaveBlob>(sent.at(0), blob.id));
      EXPECT_TRUE(is<prot::ProvideBlob>(sent.at(1), blob.id));
      co_await link->cut();
    }
  });
}

// An end keeps none of the chunks it pushes straight from its files: when it needs one of them
// later, the peer that stored it sends it back.
TEST_F(SyncBlobTest, BlobPushedWithoutKeepingItComesBackWhenAskedFor) {
  run([&]() -> awaitable<void> {
    const BlobBytes blob = raw_blob(150000, 12);
    auto link = co_await open_link();
    CO_ASSERT_OK(co_await push_and_commit_body(*link->a, blob));
    std::optional<BlobBytes> at_b = co_await stored(link->store_b, blob.id);
    std::optional<BlobBytes> at_a = co_await stored(link->store_a, blob.id);
    CO_ASSERT_TRUE(at_b.has_value());
    CO_ASSERT_TRUE(!at_a.has_value());
    CO_ASSERT_OK(co_await link->a->acquire(blob.id, prot::Priority::High));
    std::optional<BlobBytes> got = co_await stored(link->store_a, blob.id);
    EXPECT_TRUE(got && got->bytes == blob.bytes);
    EXPECT_EQ(parts_in(link->from_b->get()).size(), 3u);
    co_await link->cut();
  });
}

// An end whose store drops blobs (a client's root) may need a blob again that its peer takes it
// to have, and the peer ignores requests for those: the fetch says first that the blob is gone.
// A request for a blob it dropped is answered too.
TEST_F(SyncBlobTest, ABlobDroppedAfterThePeerLearntOfItIsFetchedAgainOnTheSameConnection) {
  run([&]() -> awaitable<void> {
    const BlobBytes blob = raw_blob(150000, 14);
    const BlobBytes other = raw_blob(100, 15);
    auto holding = std::make_shared<db::HoldingBlobStore>(0);
    auto link = co_await open_link(std::make_shared<db::InMemoryBlobStore>(), holding);
    co_await link->store_a->save(test_ns(), blob);
    {
      // b holds the blob and says so, then lets go of it: with no room kept, it is gone.
      db::BlobHold hold = holding->hold(test_ns(), blob.id);
      co_await holding->save(test_ns(), blob);
      co_await holding->save(test_ns(), other);
      CO_ASSERT_OK(co_await push_and_commit_body(*link->a, blob));
    }
    std::optional<BlobBytes> gone = co_await stored(holding, blob.id);
    CO_ASSERT_TRUE(!gone.has_value());
    CO_EXPECT_ERR(co_await link->a->acquire(other.id, prot::Priority::High),
                  fmt::format("peer does not have blob {}", other.id));

    db::BlobHold hold = holding->hold(test_ns(), blob.id);
    Status again = co_await async_util::with_timeout(
        async_util::real_clock(), std::chrono::seconds(60),
        link->b->acquire(blob.id, prot::Priority::High));
    CO_EXPECT_OK(again);
    std::optional<BlobBytes> got = co_await stored(holding, blob.id);
    EXPECT_TRUE(got && got->bytes == blob.bytes);
    std::vector<BlobMessage> sent = link->from_b->get();
    auto said = std::find_if(sent.begin(), sent.end(),
                             [&](const BlobMessage& m) { return is<prot::RequestBlob>(m, blob.id); });
    CO_ASSERT_TRUE(said != sent.end() && said != sent.begin());
    EXPECT_TRUE(is<prot::NoIDoNotHaveBlob>(*std::prev(said), blob.id));
    co_await link->cut();
  });
}

// A peer that announced a blob, then says it does not have it (its store dropped it) and asks
// for it, is sent it: what it said last counts, even when the tasks the announcement started run
// after its later messages were applied. Here the end's tasks run only once all three messages
// were handed over, as on a busy connection.
TEST_F(SyncBlobTest, ABlobThePeerAnnouncedAndThenLacksIsSentWhenItAsks) {
  const BlobBytes blob = raw_blob(100000, 16);
  asio::io_context held;
  auto work = asio::make_work_guard(held);
  std::thread tasks;
  run([&]() -> awaitable<void> {
    auto store = std::make_shared<db::InMemoryBlobStore>();
    co_await store->save(test_ns(), blob);
    auto probe = co_await open_probe_on(store, Executor(held.get_executor()));
    co_await probe->give(provide(blob.id, 0, SharedBytes(), kNoLength));
    co_await probe->give(lacks(blob.id));
    co_await probe->give(request(blob.id));
    tasks = std::thread([&held] { held.run(); });
    auto parts = [&probe, &blob]() -> awaitable<uint64_t> {
      uint64_t received = 0;
      while (received < blob.bytes.size()) {
        BlobMessage m = co_await probe->next();
        const auto* p = std::get_if<prot::ProvideBlob>(&m);
        if (p != nullptr && p->id == blob.id) received += p->part.data.size();
      }
      co_return received;
    };
    Result<uint64_t> sent = co_await async_util::with_timeout(
        async_util::real_clock(), std::chrono::seconds(30), parts());
    CO_ASSERT_OK_REF(sent);
    EXPECT_EQ(*sent, blob.bytes.size());
  });
  work.reset();
  tasks.join();
}

TEST_F(SyncBlobTest, IHaveBlobStopsARunningTransmission) {
  log::CaptureForTest capture(log::LevelFilter::Debug);
  const BlobBytes blob = raw_blob(5 * kPartSize, 11);
  run([&]() -> awaitable<void> {
    Executor ex = co_await async_util::current_executor();
    // Room for one message: the sender is at most two parts ahead of what the test has read,
    // so after two parts read it stops before the third, fourth or fifth.
    auto probe = co_await open_probe(kDefaultMaxPartialBytes, 1);
    auto push = [s = *probe->sync, blob]() { return push_and_commit_body(s, blob); };
    JoinHandle<Status> h = async_util::spawn(ex, std::move(push));
    CO_EXPECT_TRUE(co_await probe->next_is<prot::DoYouHaveBlob>(blob.id));
    co_await probe->give(lacks(blob.id));
    CO_EXPECT_TRUE(co_await probe->next_is<prot::ProvideBlob>(blob.id));
    CO_EXPECT_TRUE(co_await probe->next_is<prot::ProvideBlob>(blob.id));
    co_await probe->give(have(blob.id));
    // The parts already under way, then the push asks again.
    int parts = 2;
    for (;;) {
      BlobMessage m = co_await probe->next();
      if (is<prot::DoYouHaveBlob>(m, blob.id)) break;
      EXPECT_TRUE(is<prot::ProvideBlob>(m, blob.id));
      ++parts;
    }
    EXPECT_LE(parts, 4);
    co_await probe->give(have(blob.id));
    Result<Status> r = co_await h.join();
    CO_ASSERT_OK(r);
    CO_EXPECT_OK(*r);
  });
  const std::string id = to_string(blob.id);
  EXPECT_THAT(capture.messages(),
              ::testing::Contains(::testing::AnyOf(fmt::format("Cancel transmit {} [3/5]", id),
                                                   fmt::format("Cancel transmit {} [4/5]", id),
                                                   fmt::format("Cancel transmit {} [5/5]", id))));
}

// A peer that fetches many blobs (a long file's chunks, in order) gets them one whole blob after
// another in the order it asked, not all of them at once at the end.
TEST_F(SyncBlobTest, RequestsAreAnsweredOneBlobAfterAnotherInTheirOrder) {
  std::vector<BlobBytes> blobs;
  for (uint8_t i = 0; i < 4; ++i) blobs.push_back(raw_blob(3 * kPartSize, static_cast<uint8_t>(20 + i)));
  run([&]() -> awaitable<void> {
    // Room for one message, so that transmissions under way at once would take turns.
    auto probe = co_await open_probe(kDefaultMaxPartialBytes, 1);
    for (const auto& b : blobs) co_await probe->store->save(test_ns(), b);
    for (const auto& b : blobs) co_await probe->give(request(b.id));
    std::vector<Id> order;
    for (size_t n = 0; n < blobs.size() * 3; ++n) {
      BlobMessage m = co_await probe->next();
      const auto* p = std::get_if<prot::ProvideBlob>(&m);
      CO_ASSERT_TRUE(p != nullptr);
      order.push_back(p->id);
    }
    std::vector<Id> expected;
    for (const auto& b : blobs) expected.insert(expected.end(), 3, b.id);
    EXPECT_EQ(order, expected);
  });
}

// ---- Operations that outlive a connection ------------------------------------------------------

awaitable<void> at_once() { co_return; }

std::shared_ptr<const Config> config_with_permits(uint64_t blob_permits) {
  auto c = std::make_shared<Config>();
  c->blob_permits = blob_permits;
  return c;
}

TEST_F(SyncBlobTest, OverlordAcquireWaitsForAConnection) {
  run([&]() -> awaitable<void> {
    BlobSyncOverlord overlord(*config_with_permits(50));
    // Nothing to fetch: done without any connection.
    co_await overlord.acquire(Id::missing());

    BlobBytes blob = raw_blob(70000, 12);
    auto a_store = std::make_shared<db::InMemoryBlobStore>();
    auto b_store = std::make_shared<db::InMemoryBlobStore>();
    co_await a_store->save(test_ns(), blob);
    auto fetch = [overlord, id = blob.id]() { return overlord.acquire(id); };
    Executor ex = co_await async_util::current_executor();
    JoinHandle<void> h = async_util::spawn(ex, std::move(fetch));
    auto link = co_await open_link(a_store, b_store);
    overlord.set_blob_sync(*link->b);
    CO_ASSERT_OK(co_await h.join());
    std::optional<BlobBytes> got = co_await stored(b_store, blob.id);
    EXPECT_TRUE(got && got->bytes == blob.bytes);
    co_await link->cut();
  });
}

// The first connection ends in the middle of a transfer (two of five parts delivered); the
// fetch completes on the next connection.
TEST_F(SyncBlobTest, TransferCutMidwayCompletesOnTheNextConnection) {
  struct Case {
    const char* name;
    bool closed_first;  // the first connection's end is reported before the next one exists
  };
  for (const Case& c : {Case{"replaced while waiting", false}, Case{"closed, then replaced", true}}) {
    SCOPED_TRACE(c.name);
    run([&]() -> awaitable<void> {
      Executor ex = co_await async_util::current_executor();
      BlobSyncOverlord overlord(*config_with_permits(50));
      BlobBytes blob = raw_blob(5 * kPartSize, 13);
      auto a_store = std::make_shared<db::InMemoryBlobStore>();
      auto b_store = std::make_shared<db::InMemoryBlobStore>();
      co_await a_store->save(test_ns(), blob);

      auto [midway_tx, midway_rx] = async_util::oneshot<async_util::Unit>();
      auto midway = std::make_shared<async_util::OneshotSender<async_util::Unit>>(
          std::move(midway_tx));
      auto parts = std::make_shared<int>(0);
      Filter first_two = [midway, parts](const BlobMessage& m) -> std::optional<BlobMessage> {
        if (!std::holds_alternative<prot::ProvideBlob>(m)) return m;
        if (++*parts <= 2) return m;
        if (*parts == 3) (void)midway->send(async_util::Unit{});
        return std::nullopt;
      };
      auto first = co_await open_link(a_store, b_store, first_two);
      overlord.set_blob_sync(*first->b);
      auto fetch = [overlord, id = blob.id]() { return overlord.acquire(id); };
      JoinHandle<void> h = async_util::spawn(ex, std::move(fetch));
      (void)co_await midway_rx.recv();
      co_await first->cut();
      if (c.closed_first) co_await first->b->close();

      auto second = co_await open_link(a_store, b_store);
      overlord.set_blob_sync(*second->b);
      CO_ASSERT_OK(co_await h.join());
      std::optional<BlobBytes> got = co_await stored(b_store, blob.id);
      EXPECT_TRUE(got && got->bytes == blob.bytes);
      co_await second->cut();
    });
  }
}

TEST_F(SyncBlobTest, PushPermitsBoundConcurrentPushes) {
  run([&]() -> awaitable<void> {
    Executor ex = co_await async_util::current_executor();
    BlobSyncOverlord overlord(*config_with_permits(50));  // 25 push permits
    auto probe = co_await open_probe();
    overlord.set_blob_sync(*probe->sync);
    std::vector<BlobBytes> blobs;
    std::vector<JoinHandle<Id>> pushes;
    for (uint8_t i = 0; i < 25; ++i) {
      blobs.push_back(raw_blob(10, i));
      pushes.push_back(co_await overlord.spawn_push(blobs.back()));
    }
    std::vector<Id> asked;
    for (int i = 0; i < 25; ++i) {
      BlobMessage m = co_await probe->next();
      asked.push_back(std::get<prot::DoYouHaveBlob>(m).id);
    }
    BlobBytes last = raw_blob(10, 200);
    // The 26th waits for a permit: an operation that is ready at once wins the race against it.
    auto raced = co_await async_util::first_to_end(overlord.spawn_push(last), at_once());
    CO_EXPECT_TRUE(raced.index() == 1);
    auto spawn_last = [overlord, last]() { return overlord.spawn_push(last); };
    JoinHandle<JoinHandle<Id>> waiting = async_util::spawn(ex, std::move(spawn_last));
    EXPECT_TRUE(probe->quiet());

    co_await probe->give(have(asked[0]));
    BlobMessage m = co_await probe->next();
    EXPECT_TRUE(is<prot::DoYouHaveBlob>(m, last.id));
    for (size_t i = 1; i < asked.size(); ++i) co_await probe->give(have(asked[i]));
    co_await probe->give(have(last.id));
    for (size_t i = 0; i < pushes.size(); ++i) {
      Result<Id> id = co_await pushes[i].join();
      CO_ASSERT_OK(id);
      EXPECT_EQ(*id, blobs[i].id);
    }
    Result<JoinHandle<Id>> last_handle = co_await waiting.join();
    CO_ASSERT_OK(last_handle);
    Result<Id> last_id = co_await last_handle->join();
    CO_ASSERT_OK(last_id);
    EXPECT_EQ(*last_id, last.id);
  });
}

TEST_F(SyncBlobTest, StopEndsTransfersUnderWayAndLaterOnesRun) {
  run([&]() -> awaitable<void> {
    Executor ex = co_await async_util::current_executor();
    BlobSyncOverlord overlord(*config_with_permits(2));  // one push and one load permit
    // With no connection yet, a push and a load wait where they stand.
    JoinHandle<Id> push = co_await overlord.spawn_push(raw_blob(10, 1));
    std::unique_ptr<LoadStream> loads = overlord.load_ids({raw_blob(10, 2).id});
    auto take = [&loads]() { return loads->next(); };
    JoinHandle<Result<std::optional<LoadedBlob>>> taking = async_util::spawn(ex, take);
    co_await overlord.stop();
    Result<Id> pushed = co_await push.join();
    CO_EXPECT_ERR(pushed, "task was cancelled");
    Result<Result<std::optional<LoadedBlob>>> taken = co_await taking.join();
    CO_ASSERT_OK_REF(taken);
    CO_EXPECT_FALSE(taken->ok());
    // The stopped push gave its permit back; a new one runs on the next connection.
    auto probe = co_await open_probe();
    overlord.set_blob_sync(*probe->sync);
    BlobBytes later = raw_blob(10, 3);
    JoinHandle<Id> again = co_await overlord.spawn_push(later);
    BlobMessage m = co_await probe->next();
    CO_EXPECT_TRUE(is<prot::DoYouHaveBlob>(m, later.id));
    co_await probe->give(have(later.id));
    Result<Id> id = co_await again.join();
    CO_ASSERT_OK(id);
    EXPECT_EQ(*id, later.id);
  });
}

TEST_F(SyncBlobTest, LoadsTakePermitsInListOrderAndHoldThemUntilDropped) {
  run([&]() -> awaitable<void> {
    BlobSyncOverlord overlord(*config_with_permits(3));  // one load permit
    auto probe = co_await open_probe();
    overlord.set_blob_sync(*probe->sync);
    std::vector<BlobBytes> blobs = {raw_blob(100, 1), raw_blob(70000, 2), raw_blob(0, 3)};
    std::vector<Id> ids;
    for (const auto& b : blobs) ids.push_back(b.id);
    std::unique_ptr<LoadStream> loads = overlord.load_ids(ids);
    Executor ex = co_await async_util::current_executor();
    for (size_t i = 0; i < blobs.size(); ++i) {
      auto take = [&loads]() { return loads->next(); };
      JoinHandle<Result<std::optional<LoadedBlob>>> taking = async_util::spawn(ex, take);
      BlobMessage m = co_await probe->next();
      const auto* req = std::get_if<prot::RequestBlob>(&m);
      CO_EXPECT_TRUE(req != nullptr && req->id == ids[i] && req->max_priority == prot::Priority::Low);
      co_await probe->give_blob(blobs[i]);
      Result<Result<std::optional<LoadedBlob>>> joined = co_await taking.join();
      CO_ASSERT_OK_REF(joined);
      Result<std::optional<LoadedBlob>>& loaded = *joined;
      CO_ASSERT_OK_REF(loaded);
      CO_ASSERT_TRUE(loaded->has_value());
      EXPECT_EQ((*loaded)->blob.id, ids[i]);
      EXPECT_EQ((*loaded)->blob.bytes, blobs[i].bytes);
      // While this output (and its permit) lives, the next load has not started.
      EXPECT_TRUE(probe->quiet());
    }
    Result<std::optional<LoadedBlob>> end = co_await loads->next();
    CO_ASSERT_OK_REF(end);
    EXPECT_FALSE(end->has_value());
  });
}

// A forged list of a million chunk `Id`s costs a window of load tasks, not a task per `Id`: the
// loads started ahead of the one taken never exceed the load permits, however far the list goes.
TEST_F(SyncBlobTest, ForgedLongChunkListKeepsABoundedWindowOfLoads) {
  run([&]() -> awaitable<void> {
    constexpr size_t kWindow = 4;
    BlobSyncOverlord overlord(*config_with_permits(2 * kWindow));
    auto probe = co_await open_probe();
    overlord.set_blob_sync(*probe->sync);
    std::vector<BlobBytes> blobs;
    std::vector<Id> ids;
    for (uint8_t i = 0; i < 10; ++i) {
      blobs.push_back(raw_blob(100, 50 + i));
      ids.push_back(blobs.back().id);
    }
    // The forged tail: `Id`s the peer never answers.
    for (uint32_t i = 0; i < 1000000; ++i) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &i, sizeof i);
      b[15] = 0xab;
      ids.emplace_back(b);
    }
    std::unique_ptr<LoadStream> loads = overlord.load_ids(ids);
    EXPECT_EQ(loads->in_flight(), 0u);
    size_t requests = 0;
    std::set<Id> given;
    for (size_t i = 0; i < blobs.size(); ++i) {
      auto take = [&loads]() { return loads->next(); };
      Executor ex = co_await async_util::current_executor();
      JoinHandle<Result<std::optional<LoadedBlob>>> taking = async_util::spawn(ex, take);
      // Serve the requests (loads under way send them in any order) until the one taken has
      // been given.
      while (given.count(ids[i]) == 0) {
        BlobMessage m = co_await probe->next();
        const auto* req = std::get_if<prot::RequestBlob>(&m);
        CO_ASSERT_TRUE(req != nullptr);
        ++requests;
        auto known = std::find_if(blobs.begin(), blobs.end(),
                                  [&](const BlobBytes& b) { return b.id == req->id; });
        if (known == blobs.end()) continue;
        co_await probe->give_blob(*known);
        given.insert(known->id);
      }
      Result<Result<std::optional<LoadedBlob>>> joined = co_await taking.join();
      CO_ASSERT_OK_REF(joined);
      CO_ASSERT_OK_REF(*joined);
      CO_ASSERT_TRUE((*joined)->has_value());
      EXPECT_EQ((**joined)->blob.id, ids[i]);
      EXPECT_LE(loads->in_flight(), kWindow);
    }
    // The loads of the forged tail that have started wait for answers that never come; no more
    // were started than the window allows.
    EXPECT_LE(loads->in_flight(), kWindow);
    EXPECT_LE(requests, blobs.size() + kWindow);
  });
}

// ---- Over the real encrypted connection --------------------------------------------------------

// Hands every incoming blob message of `conn` to `sync`; reports the end of the connection.
awaitable<void> serve(Receiver<ProtocolMessage> rx, BlobSync sync) {
  for (;;) {
    std::optional<ProtocolMessage> m = co_await rx.recv();
    if (!m) break;
    if (auto* b = std::get_if<std::shared_ptr<const BlobMessage>>(&m->value)) {
      Status st = co_await sync.receive(*b);
      if (!st.ok()) break;
    }
  }
  co_await sync.close();
}

TEST_F(SyncBlobTest, ExchangeOverTheEncryptedConnection) {
  asio::ip::tcp::acceptor acceptor(rt_.executor());
  acceptor.open(asio::ip::tcp::v4());
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.listen();
  asio::ip::tcp::socket sa(rt_.executor());
  sa.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket sb = acceptor.accept(rt_.executor());
  auto config = std::make_shared<const Config>();
  crypt::Key key;
  key.fill(9);

  run([&]() -> awaitable<void> {
    Executor ex = co_await async_util::current_executor();
    using Conn = connection::MessageConnection<ProtocolMessage>;
    auto server = [&]() {
      return connection::establish_connection<ProtocolMessage>(
          config, connection::plain_tcp(std::move(sb)), std::nullopt, false, key);
    };
    JoinHandle<Result<Conn>> hs = async_util::spawn(ex, std::move(server));
    Result<Conn> ca = co_await connection::establish_connection<ProtocolMessage>(
        config, connection::plain_tcp(std::move(sa)), std::nullopt, true, key);
    CO_ASSERT_OK_REF(ca);
    Result<Result<Conn>> cb = co_await hs.join();
    CO_ASSERT_OK_REF(cb);
    CO_ASSERT_OK_REF(*cb);

    auto store_a = std::make_shared<db::InMemoryBlobStore>();
    auto store_b = std::make_shared<db::InMemoryBlobStore>();
    BlobBytes pulled = raw_blob(300000, 30);
    BlobBytes pushed = raw_blob(140000, 31);
    co_await store_a->save(test_ns(), pulled);
    co_await store_b->save(test_ns(), pushed);
    std::optional<BlobSync> a = BlobSyncArgs{test_ns(), store_a, ca->sender}.create(ex);
    std::optional<BlobSync> b = BlobSyncArgs{test_ns(), store_b, (*cb)->sender}.create(ex);
    auto serve_a = [rx = std::move(ca->receiver), s = *a]() mutable {
      return serve(std::move(rx), s);
    };
    auto serve_b = [rx = std::move((*cb)->receiver), s = *b]() mutable {
      return serve(std::move(rx), s);
    };
    JoinHandle<void> ha = async_util::spawn(ex, std::move(serve_a));
    JoinHandle<void> hb = async_util::spawn(ex, std::move(serve_b));

    CO_EXPECT_OK(co_await b->acquire(pulled.id, prot::Priority::High));
    CO_EXPECT_OK(co_await push_and_commit_body(*b, pushed));
    std::optional<BlobBytes> got_b = co_await stored(store_b, pulled.id);
    std::optional<BlobBytes> got_a = co_await stored(store_a, pushed.id);
    EXPECT_TRUE(got_b && got_b->bytes == pulled.bytes);
    EXPECT_TRUE(got_a && got_a->bytes == pushed.bytes);

    // Closing one end's connection ends a fetch waiting on the other.
    BlobBytes nowhere = raw_blob(10, 32);
    co_await store_a->save(test_ns(), nowhere);
    ha.abort();
    (void)co_await ha.join();
    a.reset();
    ca->sender = async_util::Sender<ProtocolMessage>(nullptr);
    (void)co_await hb.join();
    CO_EXPECT_ERR(co_await b->acquire(nowhere.id, prot::Priority::High), "channel closed");
  });
}

}  // namespace
}  // namespace dovranel::syncblob
