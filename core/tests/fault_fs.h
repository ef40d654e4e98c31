// A file-system stack that fails on cue, for tests of what the layers above do with failures a
// real disk does not produce on demand (EIO mid-write, a full disk, a failed rename).
//
// `FaultFs` forwards every operation to the stack it wraps, except that an operation named by
// `fail` fails, before reaching the inner stack, with the error `Error::from_errno(errno)` (so
// with the kind the real tree gives that errno), as many times as asked. It counts how often a
// fault fired, so a test can show that the failure it meant really happened.
//
// Thread rules: every member may be used from any thread; faults may be changed while
// operations run.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "storage/fs.h"
#include "shared.h"

namespace dovranel::testutil {

// The operations of `fs::Fs` that can fail (`WriteChunk` and `Flush` are those of the chunk
// sink that `Fs::write` returns).
enum class FsOp {
  Metadata,
  Open,
  WriteChunk,
  Flush,
  RenameOrDelete,
  CreateDir,
  CreateDirAll,
  RemoveDir,
  RemoveFile,
  ReadDir,
  ReadLink,
  CreateLink,
};

class FaultFs final : public fs::Fs {
 public:
  using Path = fs::Path;
  template <class T>
  using awaitable = async_util::awaitable<T>;

  explicit FaultFs(fs::FsPtr inner) : inner_(std::move(inner)) {}

  // From now on the next `times` calls of `op` (every call when `times` is negative) fail with
  // `errno_value`. Replaces an earlier fault.
  void fail(FsOp op, int errno_value, int times = 1) {
    std::lock_guard g(mu_);
    fault_ = Fault{op, errno_value, times};
  }
  // No more faults.
  void clear() {
    std::lock_guard g(mu_);
    fault_.reset();
  }
  // How many calls have failed by a fault so far.
  int fired() const { return fired_.load(); }
  // Runs `action` once, just before the next call of `op` is forwarded. Replaces an earlier one.
  void before(FsOp op, std::function<void()> action) {
    std::lock_guard g(mu_);
    action_ = Action{op, std::move(action)};
  }

  awaitable<Result<fs::Metadata>> metadata(Path path) const override {
    if (auto e = fire(FsOp::Metadata)) co_return *e;
    co_return co_await inner_->metadata(std::move(path));
  }
  awaitable<Result<std::unique_ptr<fs::ChunkRead>>> open(Path path) const override {
    if (auto e = fire(FsOp::Open)) co_return *e;
    co_return co_await inner_->open(std::move(path));
  }
  awaitable<std::unique_ptr<fs::ChunkWrite>> write(Path path, fs::File file) const override {
    std::unique_ptr<fs::ChunkWrite> inner = co_await inner_->write(std::move(path), std::move(file));
    std::unique_ptr<fs::ChunkWrite> sink = std::make_unique<Sink>(this, std::move(inner));
    co_return sink;
  }
  awaitable<Status> rename_or_delete(Path from, Path path) const override {
    if (auto e = fire(FsOp::RenameOrDelete)) co_return *e;
    co_return co_await inner_->rename_or_delete(std::move(from), std::move(path));
  }
  awaitable<Result<async_util::Receiver<fs::WatchEvent>>> watch() const override {
    return inner_->watch();
  }
  awaitable<Status> create_dir(Path path) const override {
    if (auto e = fire(FsOp::CreateDir)) co_return *e;
    co_return co_await inner_->create_dir(std::move(path));
  }
  awaitable<Status> create_dir_all(Path path) const override {
    if (auto e = fire(FsOp::CreateDirAll)) co_return *e;
    co_return co_await inner_->create_dir_all(std::move(path));
  }
  awaitable<Status> remove_dir(Path path) const override {
    if (auto e = fire(FsOp::RemoveDir)) co_return *e;
    co_return co_await inner_->remove_dir(std::move(path));
  }
  awaitable<Status> remove_file(Path path) const override {
    if (auto e = fire(FsOp::RemoveFile)) co_return *e;
    co_return co_await inner_->remove_file(std::move(path));
  }
  awaitable<Result<std::vector<Path>>> read_dir(Path path) const override {
    if (auto e = fire(FsOp::ReadDir)) co_return *e;
    co_return co_await inner_->read_dir(std::move(path));
  }
  awaitable<Result<Path>> read_link(Path path) const override {
    if (auto e = fire(FsOp::ReadLink)) co_return *e;
    co_return co_await inner_->read_link(std::move(path));
  }
  awaitable<Status> create_link(Path path, Path target) const override {
    if (auto e = fire(FsOp::CreateLink)) co_return *e;
    co_return co_await inner_->create_link(std::move(path), std::move(target));
  }
  Bytes path_to_bytes(const Path& path) const override { return inner_->path_to_bytes(path); }
  Result<Path> bytes_to_path(ByteView bytes) const override {
    return inner_->bytes_to_path(bytes);
  }
  std::unique_ptr<fs::Walk> walk(const Path& path) const override { return inner_->walk(path); }
  bool is_encrypted() const override { return inner_->is_encrypted(); }
  bool excludes(const Path& path) const override { return inner_->excludes(path); }

 private:
  struct Fault {
    FsOp op;
    int errno_value;
    int left;
  };
  struct Action {
    FsOp op;
    std::function<void()> run;
  };

  class Sink final : public fs::ChunkWrite {
   public:
    Sink(const FaultFs* owner, std::unique_ptr<fs::ChunkWrite> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    awaitable<Status> write_chunk(ByteView chunk) override {
      if (auto e = owner_->fire(FsOp::WriteChunk)) co_return *e;
      co_return co_await inner_->write_chunk(chunk);
    }
    awaitable<Status> flush() override {
      if (auto e = owner_->fire(FsOp::Flush)) co_return *e;
      co_return co_await inner_->flush();
    }

   private:
    const FaultFs* owner_;
    std::unique_ptr<fs::ChunkWrite> inner_;
  };

  // The injected error when a fault of `op` is due (and counts it), else nothing.
  std::optional<Error> fire(FsOp op) const {
    std::function<void()> act;
    {
      std::lock_guard g(mu_);
      if (action_ && action_->op == op) act = std::exchange(action_, std::nullopt)->run;
    }
    if (act) act();
    std::lock_guard g(mu_);
    if (!fault_ || fault_->op != op || fault_->left == 0) return std::nullopt;
    if (fault_->left > 0) --fault_->left;
    ++fired_;
    return Error::from_errno(fault_->errno_value);
  }

  fs::FsPtr inner_;
  mutable std::mutex mu_;
  mutable std::optional<Fault> fault_;
  mutable std::optional<Action> action_;
  mutable std::atomic<int> fired_{0};
};

}  // namespace dovranel::testutil
