/*
 * Supplies default behaviour for blob and log stores, plus a blob store held in a mutex-guarded
 * map. The blob defaults all come down to `try_load`, so a store that answers it gets loading and
 * presence checks from it. The log defaults build single writes, batches and streaming on one
 * another and on `read`.
 */
#include "db.h"

#include <fmt/format.h>

namespace dovranel::db {
awaitable<Result<BlobBytes>> BlobStore::load(NamespaceRef ns, Id id) {
  std::optional<BlobBytes> blob = co_await try_load(std::move(ns), id);
  if (!blob) co_return Error(fmt::format("blob {} not found", id));
  co_return std::move(*blob);
}

// Loads the blob just to learn whether it exists, so a check costs as much as a `try_load`.
awaitable<bool> BlobStore::contains(NamespaceRef ns, Id id) {
  std::optional<BlobBytes> blob = co_await try_load(std::move(ns), id);
  co_return blob.has_value();
}

awaitable<Status> BlobStore::wait_stored(NamespaceRef, std::vector<Id>) { co_return Status(); }

awaitable<bool> BlobStore::in_cache(NamespaceRef ns, Id id) {
  bool found = co_await contains(std::move(ns), id);
  co_return found;
}

// Wraps the event in a batch of one, while the default `batch_write` calls `write` per event: a
// store must override at least one of the two, or they recurse without end.
awaitable<Status> LogStore::write(NamespaceRef ns, Event event) {
  std::vector<Event> events;
  events.push_back(std::move(event));
  Status s = co_await batch_write(std::move(ns), std::move(events));
  co_return s;
}

// Stops at the first failure without undoing earlier writes: if the second of three events fails,
// the first stays written and the third is not tried. An empty batch succeeds.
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
      // A read error ends the stream just as the end of the log does; the receiver is not told
      // which it was.
      if (!next.ok() || !next->has_value()) co_return;
      // Fails only when the receiver is gone.
      if (!tx.try_send(std::move(**next)).ok()) co_return;
    }
  };
  async_util::spawn(ex, std::move(pump)).detach();
  co_return rx;
}

awaitable<Status> LogStore::flush() { co_return ok_status(); }

// Hashes the namespace's value, not its pointer, to agree with `KeyEq`: equal namespaces behind
// different references must reach the same entry.
size_t InMemoryBlobStore::KeyHash::operator()(const Key& k) const noexcept {
  size_t a = std::hash<Namespace>()(*k.ns);
  size_t b = std::hash<Id>()(k.id);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

bool InMemoryBlobStore::KeyEq::operator()(const Key& a, const Key& b) const noexcept {
  return a.id == b.id && *a.ns == *b.ns;
}

awaitable<Id> InMemoryBlobStore::save(NamespaceRef ns, BlobBytes blob) {
  // Copied first, because `blob` is moved into the map before the id is returned.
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
  // The zero id stands for missing content and is answered without the map, so `contains` is true
  // for it even in an empty store.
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
  // Declared outside the lock's scope so that the bytes are released after the mutex is; an absent
  // key changes nothing.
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

}  // namespace dovranel::db
