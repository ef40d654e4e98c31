// Tree-layer helpers shared by the storage tests and benchmarks.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/async_util.h"
#include "storage/kvfs.h"

namespace dovranel::testutil {

// Blob exchange for trees of single-chunk files only: a push ends at once, and no chunk is ever
// loaded (a load fails).
class NoChunks final : public kvfs::BlobSyncOps {
 public:
  async_util::awaitable<async_util::JoinHandle<Id>> spawn_push(BlobBytes blob) override {
    async_util::Executor ex = co_await async_util::current_executor();
    auto task = [id = blob.id]() -> async_util::awaitable<Id> { co_return id; };
    co_return async_util::spawn(ex, std::move(task));
  }
  std::unique_ptr<kvfs::ChunkLoads> load_ids(std::vector<Id>) override {
    struct None final : kvfs::ChunkLoads {
      async_util::awaitable<Result<std::optional<kvfs::LoadedBlob>>> next() override {
        co_return Error("no chunks here");
      }
    };
    return std::make_unique<None>();
  }
};

}  // namespace dovranel::testutil
