// The storage interfaces: `BlobStore` (blobs per namespace), `LogStore` (each namespace's journal
// of events) and `LogReader` (one walk over a journal), with their default operations,
// `InMemoryBlobStore` (every blob kept until removed), and `HoldingBlobStore`, the blob store
// every synchronised root of a client keeps its blobs in (a blob kept while someone holds it).
//
// The implementations over key-value stores and the write-behind layers live in module
// `db_server`; they replace some operations and keep the defaults of the others.
//
// Values:
//  - A namespace is a `NamespaceRef` (shared, immutable); two handles name the same namespace
//    when their `user_id` and `folder` are equal, whether or not they point to the same object.
//  - A blob is a `BlobBytes` (common.h): its shared bytes and its `Id`. Saving or loading a blob
//    shares the bytes; it never copies them.
//
// Thread rules: stores are used through shared handles from many tasks on any executor at once;
// every operation may run beside any other. A `LogReader` is used by one task at a time.
//
// Cancellation: an operation abandoned at its await (its task cancelled) has either happened or
// not, as a whole: `InMemoryBlobStore` and `HoldingBlobStore` complete every map operation
// without suspending, so a cancelled `save` either stored the blob or did not start. The default `batch_write` stops
// between events; the events written before the cancellation stay written. `streaming_read`
// returns before its reading task starts; cancelling the caller afterwards does not stop that
// task, dropping the receiver does (see there).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/async_util.h"
#include "base/common.h"
#include "base/hash.h"
#include "shared.h"

namespace dovranel::db {

using async_util::awaitable;

// The shared handle by which stores receive a namespace.
using NamespaceRef = std::shared_ptr<const Namespace>;

// The waiting flag of `LogReader::next`.
enum class Block {
  // At the current end of the journal, answer that there is no further event.
  No = 0,
  // At the current end of the journal, wait until a further event exists.
  Yes = 1,
};

// A hold on one blob of a store that drops blobs (`HoldingBlobStore`): while the hold or a copy
// of it lives, the blob stays in the store once it is there (saved before or after the hold was
// taken). Copies share the one hold; an empty hold holds nothing.
class BlobHold {
 public:
  BlobHold() = default;
  explicit BlobHold(std::shared_ptr<const void> token) : token_(std::move(token)) {}
  // Lets go of the blob now rather than when the last copy goes.
  void release() { token_.reset(); }
  bool holding() const { return token_ != nullptr; }

 private:
  std::shared_ptr<const void> token_;
};

// Blobs, per namespace, under their `Id`.
class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // Stores `blob` under (ns, blob.id), replacing what was stored there; returns `blob.id`.
  // Reports no failure.
  virtual awaitable<Id> save(NamespaceRef ns, BlobBytes blob) = 0;

  // The blob stored under (ns, id), or nothing. Reports no failure.
  virtual awaitable<std::optional<BlobBytes>> try_load(NamespaceRef ns, Id id) = 0;

  // Default: `try_load`; a missing blob fails with "blob <id> not found" (the short form of
  // the `Id`, 6 hex digits).
  virtual awaitable<Result<BlobBytes>> load(NamespaceRef ns, Id id);

  // Default: whether `try_load` gives a blob.
  virtual awaitable<bool> contains(NamespaceRef ns, Id id);

  // Default: `contains`. A store with a cache in front of slower storage answers from the cache
  // alone.
  virtual awaitable<bool> in_cache(NamespaceRef ns, Id id);

  // Completes once those of the blobs `ids` of `ns` that this store was given are kept for good
  // (they survive a crash of the process). Default: at once, for a store whose `save` is done
  // when it returns. Anything that tells a peer that a blob is here, or commits an event that
  // names it, waits for this first.
  virtual awaitable<Status> wait_stored(NamespaceRef ns, std::vector<Id> ids);

  // Keeps the blob (ns, id) in the store while the returned hold lives. Never suspends.
  // Default: an empty hold, for stores that keep every blob anyway.
  virtual BlobHold hold(NamespaceRef ns, Id id);

  // Whether a blob saved here may be gone later without anyone removing it (then a peer that
  // was once told this end has a blob may be wrong about it now). Default: false.
  virtual bool drops_blobs() const;
};

// One walk over a namespace's journal, from its first event on. Used by one task at a time.
class LogReader {
 public:
  virtual ~LogReader() = default;

  // The next event; nothing at the current end of the journal (only with `Block::No`); or an
  // error of the store. Whether a call after an error can go on is the implementation's rule.
  virtual awaitable<Result<std::optional<Event>>> next(Block block) = 0;
};

// The receiving end `LogStore::streaming_read` returns: the events of a journal in order, then
// the end of the stream.
using EventReceiver = async_util::Receiver<Event>;

// Each namespace's journal. An implementation must replace at least one of `write` and
// `batch_write`: each default is written in terms of the other.
class LogStore {
 public:
  virtual ~LogStore() = default;

  // Appends `event` (the store keeps its own copy). Default: `batch_write` of that one event.
  virtual awaitable<Status> write(NamespaceRef ns, Event event);

  // Appends `events` in order. Default: `write` of each event in order; the first failure ends
  // the call and is returned, and the events after it are not written (the caller cannot tell
  // how many were).
  virtual awaitable<Status> batch_write(NamespaceRef ns, std::vector<Event> events);

  // A reader placed before the first event of the namespace's journal, or an error.
  virtual awaitable<Result<std::unique_ptr<LogReader>>> read(NamespaceRef ns) = 0;

  // Default: awaits `read`, then returns at once the receiving end of an unbounded channel
  // that a detached task (on a strand of its own over the caller's executor) fills from the
  // reader with `next(Block::Yes)`.
  // The stream ends, without reporting or logging why, when `read` failed, when `next` fails or
  // answers nothing, or when the receiver has been dropped and the next event arrives (the task
  // then drops the reader too). Over a store whose readers cannot wait, the first `next` fails
  // and the stream ends at once.
  virtual awaitable<EventReceiver> streaming_read(NamespaceRef ns);

  // Waits until everything written so far is stored. Default: success at once.
  virtual awaitable<Status> flush();
  // Waits until everything written so far to `ns` is stored. Default: `flush()`.
  virtual awaitable<Status> flush(NamespaceRef ns);
};

// A `BlobStore` in memory: a hash map keyed by namespace (by value) and `Id`. Keeps blobs until
// they are replaced or removed, or the store goes away.
class InMemoryBlobStore final : public BlobStore {
 public:
  InMemoryBlobStore() = default;
  InMemoryBlobStore(const InMemoryBlobStore&) = delete;
  InMemoryBlobStore& operator=(const InMemoryBlobStore&) = delete;

  // Stores the blob under (ns, blob.id), dropping a blob stored earlier under that key.
  awaitable<Id> save(NamespaceRef ns, BlobBytes blob) override;

  // For the all-zero `Id`: the absent-path blob (the single byte "-"), whatever the map holds.
  // Otherwise the stored blob (sharing its bytes), or nothing.
  awaitable<std::optional<BlobBytes>> try_load(NamespaceRef ns, Id id) override;

  // Removes the blob under (ns, id) if there is one.
  awaitable<void> remove(NamespaceRef ns, Id id);

 private:
  struct Key {
    NamespaceRef ns;
    Id id;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  struct KeyEq {
    bool operator()(const Key& a, const Key& b) const noexcept;
  };

  // Held only for one map operation, never across an await.
  std::mutex mutex_;
  std::unordered_map<Key, BlobBytes, KeyHash, KeyEq> blobs_;  // Guarded by mutex_.
};

// A `BlobStore` in memory that keeps only what is needed: a blob stays while a hold on it lives
// (`hold`: an event still to be acknowledged, an entry being written, a load under way), and
// beyond that only among the latest blobs saved or let go, whose bytes (plus `kEntryOverhead`
// each) are kept within `cache_bytes`; older ones are dropped, oldest first. What was dropped is
// fetched again from wherever it came from when it is needed again.
class HoldingBlobStore final : public BlobStore {
 public:
  // Counted for every blob kept without a hold, on top of its bytes, so that a flood of tiny
  // blobs stays bounded too: what its entry takes beside them (the map's node with its bucket,
  // its place in the list of the latest, its buffer's own allocation), about 330 bytes.
  static constexpr uint64_t kEntryOverhead = 320;

  explicit HoldingBlobStore(uint64_t cache_bytes);
  ~HoldingBlobStore() override;
  HoldingBlobStore(const HoldingBlobStore&) = delete;
  HoldingBlobStore& operator=(const HoldingBlobStore&) = delete;

  // Stores the blob under (ns, blob.id), replacing a blob stored there; without a hold on it, it
  // joins the latest blobs (and may push the oldest out, or itself when it alone exceeds the
  // bound).
  awaitable<Id> save(NamespaceRef ns, BlobBytes blob) override;

  // As `InMemoryBlobStore::try_load`: the all-zero `Id` is the absent-path blob "-".
  awaitable<std::optional<BlobBytes>> try_load(NamespaceRef ns, Id id) override;

  // Holds count per (ns, id); the blob joins the latest blobs when the last hold goes. A hold
  // that outlives the store does nothing. The all-zero `Id` gives an empty hold.
  BlobHold hold(NamespaceRef ns, Id id) override;

  bool drops_blobs() const override { return true; }

  // What the store keeps now.
  struct Usage {
    uint64_t blobs = 0;       // Blobs in memory.
    uint64_t bytes = 0;       // Their bytes.
    uint64_t held_blobs = 0;  // Of those, blobs with a hold on them.
    uint64_t held_bytes = 0;  // And their bytes.
    uint64_t holds = 0;       // The (ns, id) held, stored or not.
  };
  Usage usage() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace dovranel::db
