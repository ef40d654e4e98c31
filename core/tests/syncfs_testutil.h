// Doubles shared by the engine's tests: the root's client and blob-sync operations over one
// blob store.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async_util.h"
#include "storage/db.h"
#include "storage/fs.h"
#include "storage/kvfs.h"
#include "engine/syncfs.h"

namespace dovranel::syncfs {

using async_util::awaitable;

// A stack that forwards every operation to `inner`; tests override what they observe or break.
// `create_new` is left to `fs::Fs`'s own form, which goes through the operations here.
class ForwardingFs : public fs::Fs {
 public:
  explicit ForwardingFs(fs::FsPtr inner) : inner_(std::move(inner)) {}
  awaitable<Result<fs::Metadata>> metadata(Path path) const override {
    return inner_->metadata(std::move(path));
  }
  awaitable<Result<std::unique_ptr<fs::ChunkRead>>> open(Path path) const override {
    return inner_->open(std::move(path));
  }
  awaitable<std::unique_ptr<fs::ChunkWrite>> write(Path path, fs::File file) const override {
    return inner_->write(std::move(path), std::move(file));
  }
  awaitable<Status> rename_or_delete(Path from, Path path) const override {
    return inner_->rename_or_delete(std::move(from), std::move(path));
  }
  awaitable<Result<async_util::Receiver<fs::WatchEvent>>> watch() const override {
    return inner_->watch();
  }
  awaitable<Status> create_dir(Path path) const override { return inner_->create_dir(path); }
  awaitable<Status> create_dir_all(Path path) const override {
    return inner_->create_dir_all(path);
  }
  awaitable<Status> remove_dir(Path path) const override { return inner_->remove_dir(path); }
  awaitable<Status> remove_file(Path path) const override { return inner_->remove_file(path); }
  awaitable<Result<std::vector<Path>>> read_dir(Path path) const override {
    return inner_->read_dir(path);
  }
  awaitable<Result<Path>> read_link(Path path) const override { return inner_->read_link(path); }
  awaitable<Status> create_link(Path path, Path target) const override {
    return inner_->create_link(path, target);
  }
  awaitable<Status> rename_or_delete_batched(Path from, Path path,
                                             fs::DirSyncs& syncs) const override {
    return inner_->rename_or_delete_batched(std::move(from), std::move(path), syncs);
  }
  awaitable<Status> create_dir_batched(Path path, fs::DirSyncs& syncs) const override {
    return inner_->create_dir_batched(std::move(path), syncs);
  }
  awaitable<Status> create_dir_all_batched(Path path, fs::DirSyncs& syncs) const override {
    return inner_->create_dir_all_batched(std::move(path), syncs);
  }
  awaitable<Status> remove_dir_batched(Path path, fs::DirSyncs& syncs) const override {
    return inner_->remove_dir_batched(std::move(path), syncs);
  }
  awaitable<Status> remove_file_batched(Path path, fs::DirSyncs& syncs) const override {
    return inner_->remove_file_batched(std::move(path), syncs);
  }
  awaitable<Status> create_link_batched(Path path, Path target, fs::DirSyncs& syncs) const override {
    return inner_->create_link_batched(std::move(path), std::move(target), syncs);
  }
  awaitable<Status> rename_beside(Path path, Path name) const override {
    return inner_->rename_beside(path, name);
  }
  Bytes path_to_bytes(const Path& path) const override { return inner_->path_to_bytes(path); }
  Result<Path> bytes_to_path(ByteView bytes) const override { return inner_->bytes_to_path(bytes); }
  std::unique_ptr<fs::Walk> walk(const Path& path) const override { return inner_->walk(path); }
  bool is_encrypted() const override { return inner_->is_encrypted(); }
  bool excludes(const Path& path) const override { return inner_->excludes(path); }

 protected:
  fs::FsPtr inner_;
};

// The root's client as the engine sees it: records every delivered change; while holding, a
// delivery completes only once the test acknowledges it.
class FakeClient final : public EventClient {
 public:
  awaitable<Status> deliver_event(EventKind kind, Uuid uuid) override {
    // As the root's client counts what it delivers in the root's journal.
    if (journal_) {
      const Write& w = std::get<Write>(kind.value);
      (void)journal_->update(persist::journal_write(persist::journal_key(w.path, w.after)));
    }
    {
      std::lock_guard g(mu_);
      events_.push_back(std::get<Write>(kind.value));
      uuids_.push_back(uuid);
      states_[uuid] = events_.back().after;
    }
    arrived_.notify_one();
    if (holding_.load()) {
      async_util::SemaphorePermit p = co_await acks_.acquire();
      p.forget();
    }
    co_return Status();
  }
  std::optional<uint64_t> taken_from(const Uuid& uuid) const override {
    std::lock_guard g(mu_);
    auto state = states_.find(uuid);
    if (state != states_.end()) {
      auto own = taken_from_state_.find(state->second);
      if (own != taken_from_state_.end()) return own->second;
    }
    return taken_from_;
  }
  // What `taken_from` answers from now on for every event (0, anywhere, at first), or for the
  // events that lead to `after`.
  void set_taken_from(std::optional<uint64_t> from) {
    std::lock_guard g(mu_);
    taken_from_ = from;
    taken_from_state_.clear();
  }
  void set_taken_from(const Id& after, std::optional<uint64_t> from) {
    std::lock_guard g(mu_);
    taken_from_state_[after] = from;
  }
  // What the engine told of the entries of merged changelists (`entry_decided`), in order.
  struct Decided {
    Id path;
    uint64_t end;
    bool replaced;
    friend bool operator==(const Decided&, const Decided&) = default;
  };
  void entry_decided(const Id& path_id, uint64_t end, bool replaced) override {
    std::lock_guard g(mu_);
    decided_.push_back(Decided{path_id, end, replaced});
  }
  std::vector<Decided> decided() const {
    std::lock_guard g(mu_);
    return decided_;
  }
  void hold() { holding_ = true; }
  // Counts each delivery in `state`'s journal from now on (never counted down).
  void journal_into(persist::PersistHandle state) { journal_ = std::move(state); }
  void ack() { acks_.add_permits(1); }
  std::vector<Write> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  // The uuid of each of `events()`.
  std::vector<Uuid> uuids() const {
    std::lock_guard g(mu_);
    return uuids_;
  }
  awaitable<void> wait_events(size_t n) {
    for (;;) {
      {
        std::lock_guard g(mu_);
        if (events_.size() >= n) co_return;
      }
      co_await arrived_.notified();
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<Write> events_;
  std::vector<Uuid> uuids_;
  std::optional<uint64_t> taken_from_ = 0;  // Guarded by mu_, and so are the two below.
  std::map<Uuid, Id> states_;
  std::map<Id, std::optional<uint64_t>> taken_from_state_;
  std::vector<Decided> decided_;
  async_util::Notify arrived_;
  std::atomic<bool> holding_{false};
  async_util::Semaphore acks_{0};
  std::optional<persist::PersistHandle> journal_;
};

// Blob-sync operations over one blob store: a push saves the chunk, a load takes it from there.
class StoreOps final : public kvfs::BlobSyncOps {
 public:
  // One blob at a time from the store, as it is asked for.
  class Loads final : public kvfs::ChunkLoads {
   public:
    Loads(std::shared_ptr<db::InMemoryBlobStore> store, db::NamespaceRef ns, std::vector<Id> ids)
        : store_(std::move(store)), ns_(std::move(ns)), ids_(std::move(ids)) {}
    awaitable<Result<std::optional<kvfs::LoadedBlob>>> next() override {
      if (next_ == ids_.size()) co_return std::optional<kvfs::LoadedBlob>();
      Result<BlobBytes> b = co_await store_->load(ns_, ids_[next_++]);
      if (!b.ok()) co_return b.error();
      kvfs::LoadedBlob loaded{std::move(*b), {}};
      co_return std::optional<kvfs::LoadedBlob>(std::move(loaded));
    }

   private:
    std::shared_ptr<db::InMemoryBlobStore> store_;
    db::NamespaceRef ns_;
    std::vector<Id> ids_;
    size_t next_ = 0;
  };

  StoreOps(std::shared_ptr<db::InMemoryBlobStore> store, db::NamespaceRef ns)
      : store_(std::move(store)), ns_(std::move(ns)) {}
  awaitable<async_util::JoinHandle<Id>> spawn_push(BlobBytes blob) override {
    Id id = co_await store_->save(ns_, std::move(blob));
    async_util::Executor ex = co_await async_util::current_executor();
    auto done = [id]() -> awaitable<Id> { co_return id; };
    co_return async_util::spawn(ex, std::move(done));
  }
  std::unique_ptr<kvfs::ChunkLoads> load_ids(std::vector<Id> ids) override {
    return std::make_unique<Loads>(store_, ns_, std::move(ids));
  }

 private:
  std::shared_ptr<db::InMemoryBlobStore> store_;
  db::NamespaceRef ns_;
};

// Engine inputs over `f` with its own tree-as-blobs layer; timed by `clock`.
inline FsSyncArgs test_args(db::NamespaceRef ns, fs::FsPtr f, std::shared_ptr<db::BlobStore> store,
                            std::shared_ptr<const Config> config, ClientOverlord client,
                            std::shared_ptr<kvfs::BlobSyncOps> ops, std::shared_ptr<RootState> root,
                            async_util::Clock* clock) {
  FsSyncArgs a;
  a.ns = std::move(ns);
  a.fs = f;
  a.blob_store = std::move(store);
  a.kvfs = kvfs::KvfsArgs{f, config, std::move(ops), clock}.create();
  a.config = std::move(config);
  a.client = std::move(client);
  a.root = std::move(root);
  a.clock = clock;
  return a;
}

}  // namespace dovranel::syncfs
