#include "storage/db.h"

#include <fmt/format.h>

#include <list>

namespace dovranel::db {
awaitable<Result<BlobBytes>> BlobStore::load(NamespaceRef ns, Id id) {
  std::optional<BlobBytes> blob = co_await try_load(std::move(ns), id);
  if (!blob) co_return Error(fmt::format("blob {} not found", id));
  co_return std::move(*blob);
}

awaitable<bool> BlobStore::contains(NamespaceRef ns, Id id) {
  std::optional<BlobBytes> blob = co_await try_load(std::move(ns), id);
  co_return blob.has_value();
}

awaitable<Status> BlobStore::wait_stored(NamespaceRef, std::vector<Id>) { co_return Status(); }

awaitable<bool> BlobStore::in_cache(NamespaceRef ns, Id id) {
  bool found = co_await contains(std::move(ns), id);
  co_return found;
}

BlobHold BlobStore::hold(NamespaceRef, Id) { return BlobHold(); }

bool BlobStore::drops_blobs() const { return false; }

awaitable<Status> LogStore::write(NamespaceRef ns, Event event) {
  std::vector<Event> events;
  events.push_back(std::move(event));
  Status s = co_await batch_write(std::move(ns), std::move(events));
  co_return s;
}

awaitable<Status> LogStore::batch_write(NamespaceRef ns, std::vector<Event> events) {
  for (Event& e : events) {
    Status s = co_await write(ns, std::move(e));
    if (!s.ok()) co_return s;
  }
  co_return ok_status();
}

awaitable<EventReceiver> LogStore::streaming_read(NamespaceRef ns) {
  Result<std::unique_ptr<LogReader>> opened = co_await read(std::move(ns));
  auto channel = async_util::unbounded_channel<Event>();
  EventReceiver rx = std::move(channel.second);
  // A failed open drops the only sender here, so the receiver sees the end at once.
  if (!opened.ok()) co_return rx;

  async_util::Executor ex = co_await async_util::current_executor();
  // The task owns the reader and the sender, not the store: the store may go away first.
  auto pump = [reader = std::move(opened).value(),
               tx = std::move(channel.first)]() mutable -> awaitable<void> {
    for (;;) {
      Result<std::optional<Event>> next = co_await reader->next(Block::Yes);
      if (!next.ok() || !next->has_value()) co_return;
      // Fails only when the receiver is gone.
      if (!tx.try_send(std::move(**next)).ok()) co_return;
    }
  };
  // Ends with the journal's reader, or once the receiver is gone and the next event comes.
  async_util::spawn(ex, std::move(pump)).detach();
  co_return rx;
}

awaitable<Status> LogStore::flush() { co_return ok_status(); }

awaitable<Status> LogStore::flush(NamespaceRef) { co_return co_await flush(); }

namespace {
size_t key_hash(const Namespace& ns, const Id& id) {
  size_t a = std::hash<Namespace>()(ns);
  size_t b = std::hash<Id>()(id);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}
}  // namespace

size_t InMemoryBlobStore::KeyHash::operator()(const Key& k) const noexcept {
  return key_hash(*k.ns, k.id);
}

bool InMemoryBlobStore::KeyEq::operator()(const Key& a, const Key& b) const noexcept {
  return a.id == b.id && *a.ns == *b.ns;
}

awaitable<Id> InMemoryBlobStore::save(NamespaceRef ns, BlobBytes blob) {
  const Id id = blob.id;
  BlobBytes replaced;
  {
    std::lock_guard g(mutex_);
    // try_emplace leaves `blob` untouched when the key is taken.
    auto [it, inserted] = blobs_.try_emplace(Key{std::move(ns), id}, std::move(blob));
    if (!inserted) replaced = std::exchange(it->second, std::move(blob));
  }
  // `replaced` lets go of the older bytes outside the lock.
  co_return id;
}

awaitable<std::optional<BlobBytes>> InMemoryBlobStore::try_load(NamespaceRef ns, Id id) {
  if (id.is_zero()) co_return Blob::missing_bytes();
  std::optional<BlobBytes> found;
  {
    std::lock_guard g(mutex_);
    auto it = blobs_.find(Key{std::move(ns), id});
    if (it != blobs_.end()) found = it->second;
  }
  co_return found;
}

awaitable<void> InMemoryBlobStore::remove(NamespaceRef ns, Id id) {
  std::optional<BlobBytes> removed;
  {
    std::lock_guard g(mutex_);
    auto it = blobs_.find(Key{std::move(ns), id});
    if (it != blobs_.end()) {
      removed = std::move(it->second);
      blobs_.erase(it);
    }
  }
  co_return;
}

// ---- HoldingBlobStore -------------------------------------------------------------------------

struct HoldingBlobStore::State {
  struct Key {
    NamespaceRef ns;
    Id id;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept { return key_hash(*k.ns, k.id); }
  };
  struct KeyEq {
    bool operator()(const Key& a, const Key& b) const noexcept {
      return a.id == b.id && *a.ns == *b.ns;
    }
  };
  struct Entry {
    std::optional<BlobBytes> blob;
    uint64_t holds = 0;
    // The entry's place among the latest blobs; only for a stored blob without holds.
    std::optional<std::list<Key>::iterator> latest;
  };
  using Map = std::unordered_map<Key, Entry, KeyHash, KeyEq>;

  explicit State(uint64_t bound) : cache_bytes(bound) {}

  static uint64_t charge(const BlobBytes& b) { return b.bytes.size() + kEntryOverhead; }

  // The blobs pushed out are handed to `dropped`, so that their bytes go outside the lock.
  void join_latest(Map::iterator it, std::vector<BlobBytes>& dropped) {
    it->second.latest = latest.insert(latest.end(), it->first);
    latest_bytes += charge(*it->second.blob);
    while (latest_bytes > cache_bytes && !latest.empty()) {
      auto oldest = entries.find(latest.front());
      latest.pop_front();
      latest_bytes -= charge(*oldest->second.blob);
      stored_bytes -= oldest->second.blob->bytes.size();
      dropped.push_back(std::move(*oldest->second.blob));
      entries.erase(oldest);
    }
  }
  void leave_latest(Entry& e) {
    if (!e.latest) return;
    latest.erase(*e.latest);
    e.latest.reset();
    latest_bytes -= charge(*e.blob);
  }

  void release(const Key& key) {
    std::vector<BlobBytes> dropped;
    std::lock_guard g(mu);
    auto it = entries.find(key);
    if (it == entries.end() || --it->second.holds != 0) return;
    if (it->second.blob) {
      join_latest(it, dropped);
    } else {
      entries.erase(it);
    }
  }

  // Lets go of its hold when the last copy of the `BlobHold` goes.
  struct Token {
    Token(std::weak_ptr<State> s, Key k) : state(std::move(s)), key(std::move(k)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
      if (auto s = state.lock()) s->release(key);
    }
    std::weak_ptr<State> state;
    Key key;
  };

  const uint64_t cache_bytes;
  mutable std::mutex mu;  // Held for one map operation only, never across an await.
  Map entries;            // Guarded by mu, as are the members below.
  std::list<Key> latest;  // Stored blobs without holds, oldest first.
  uint64_t latest_bytes = 0;  // Their charges.
  uint64_t stored_bytes = 0;  // The bytes of every stored blob.
};


HoldingBlobStore::HoldingBlobStore(uint64_t cache_bytes)
    : s_(std::make_shared<State>(cache_bytes)) {}

HoldingBlobStore::~HoldingBlobStore() = default;

awaitable<Id> HoldingBlobStore::save(NamespaceRef ns, BlobBytes blob) {
  const Id id = blob.id;
  std::vector<BlobBytes> dropped;
  {
    std::lock_guard g(s_->mu);
    auto [it, inserted] = s_->entries.try_emplace(State::Key{std::move(ns), id});
    State::Entry& e = it->second;
    if (e.blob) {
      s_->leave_latest(e);
      s_->stored_bytes -= e.blob->bytes.size();
      dropped.push_back(std::move(*e.blob));
    }
    s_->stored_bytes += blob.bytes.size();
    e.blob = std::move(blob);
    if (e.holds == 0) s_->join_latest(it, dropped);
  }
  co_return id;
}

awaitable<std::optional<BlobBytes>> HoldingBlobStore::try_load(NamespaceRef ns, Id id) {
  if (id.is_zero()) co_return Blob::missing_bytes();
  std::optional<BlobBytes> found;
  {
    std::lock_guard g(s_->mu);
    auto it = s_->entries.find(State::Key{std::move(ns), id});
    if (it != s_->entries.end()) found = it->second.blob;
  }
  co_return found;
}

BlobHold HoldingBlobStore::hold(NamespaceRef ns, Id id) {
  if (id.is_zero()) return BlobHold();
  State::Key key{std::move(ns), id};
  {
    std::lock_guard g(s_->mu);
    State::Entry& e = s_->entries[key];
    if (e.holds++ == 0) s_->leave_latest(e);
  }
  return BlobHold(std::make_shared<const State::Token>(s_, std::move(key)));
}

HoldingBlobStore::Usage HoldingBlobStore::usage() const {
  Usage u;
  std::lock_guard g(s_->mu);
  u.bytes = s_->stored_bytes;
  for (const auto& [key, e] : s_->entries) {
    if (e.holds != 0) ++u.holds;
    if (!e.blob) continue;
    ++u.blobs;
    if (e.holds != 0) {
      ++u.held_blobs;
      u.held_bytes += e.blob->bytes.size();
    }
  }
  return u;
}

}  // namespace dovranel::db
