// Throughput of reading one large file into blobs, next to the pipeline limit measured in the
// same run.
//
//   kvfs_bench [--size-mib N] [--dir DIR]
//
// Makes a file of N MiB (default 1024) under DIR (default $TMPDIR or /tmp), half of every MiB
// random bytes and half repetitive text, and times `Kvfs::read` of it (every chunk compressed,
// hashed into its "b" blob and handed to a push that completes at once), over the compressing
// stack and with the sealing layer on top. The pipeline is the same work without I/O:
// compression, hashing and (for the second stack) sealing of the same 1 MiB chunks back to back
// on one thread; the limit is its time plus that of the read copy: the same file read with
// read(2) in pieces of the stack's chunk size into one reused buffer, in this process, as the
// file's chunk stream reads it (`cat FILE > /dev/null`, timed beside it for comparison, also
// starts a shell and cat and reads in pieces of its own size). Each figure is the best of three
// after a warm-up read, with the file in the page cache, the measurements of a stack
// interleaved; the ratios read / limit and read / pipeline are printed for each stack.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/async_util.h"
#include "bench_util.h"
#include "base/common.h"
#include "protocol/compress.h"
#include "protocol/crypt.h"
#include "storage/fs.h"
#include "base/hash.h"
#include "storage/kvfs.h"

namespace {

using namespace dovranel;
using namespace dovranel::bench;

// Pushes that end at once, with the permits the real supervisor has.
class NullPush final : public kvfs::BlobSyncOps {
 public:
  async_util::awaitable<async_util::JoinHandle<Id>> spawn_push(BlobBytes blob) override {
    async_util::SemaphorePermit permit = co_await permits_.acquire();
    async_util::Executor ex = co_await async_util::current_executor();
    auto task = [id = blob.id, permit = std::move(permit)]() -> async_util::awaitable<Id> {
      co_return id;
    };
    co_return async_util::spawn(ex, std::move(task));
  }
  // Only reads are measured: nothing ever loads.
  std::unique_ptr<kvfs::ChunkLoads> load_ids(std::vector<Id>) override { return nullptr; }

 private:
  async_util::Semaphore permits_{25};
};

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  std::filesystem::path dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") {
      mib = std::stoull(argv[i + 1]);
    } else if (a == "--dir") {
      dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: kvfs_bench [--size-mib N] [--dir DIR]\n");
      return 2;
    }
  }
  std::filesystem::path root = dir / ("kvfs_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  make_data(root / "data", mib);

  auto config = std::make_shared<const Config>();
  fs::FsBuilder builder{root, config, std::make_shared<const std::vector<std::filesystem::path>>(),
                        true, {}};
  fs::FsPtr compressed = builder.build();
  crypt::Key key;
  key.fill(0x5a);
  auto sealer = std::make_shared<const crypt::CryptFs>(key);
  fs::FsPtr sealed = std::make_shared<fs::Decorate<crypt::CryptFs>>(compressed, sealer);

  async_util::Runtime rt;
  auto read_all = [&](fs::FsPtr stack) {
    auto k = kvfs::KvfsArgs{stack, config, std::make_shared<NullPush>()}.create();
    auto body = [k]() -> async_util::awaitable<void> {
      Result<kvfs::ReadOutcome> out = co_await k->read("data", std::nullopt);
      if (!out.ok() || out->bytes.empty()) std::abort();
    };
    rt.block_on(std::move(body));
  };

  // The pipeline limit: the same chunks, in memory, through the same steps back to back.
  std::mt19937_64 gen(42);
  std::vector<Bytes> sample;
  for (int i = 0; i < 64; ++i) sample.push_back(make_chunk(gen));
  compress::SnappyDecorator snappy;
  auto pipeline = [&](bool seal) {
    compress::ChunkBuffer scratch;
    for (uint64_t i = 0; i < mib; ++i) {
      Bytes chunk = snappy.decorate_view(sample[i % sample.size()], "data", i, scratch);
      if (seal) sealer->decorate_chunk(chunk, "data", i);
      chunk.push_back('b');
      Id id = Id::hash(ByteView(chunk));
      if (id.is_zero()) std::abort();
    }
  };

  read_all(compressed);  // warm-up: page cache
  struct Row {
    const char* name;
    fs::FsPtr stack;
    bool seal;
  };
  const Row rows[] = {{"snappy + blake3", compressed, false},
                      {"snappy + blake3 + sealing", sealed, true}};
  std::printf("file of %llu MiB\n", static_cast<unsigned long long>(mib));
  const std::string cat = "cat '" + (root / "data").native() + "' > /dev/null";
  // The read copy: the file in pieces of the chunk size into one buffer, as its stream reads it.
  compress::ChunkBuffer read_buffer(config->file_chunk_size);
  auto read_copy = [&] {
    fs::File in(::open((root / "data").c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.is_open()) std::abort();
    for (;;) {
      Result<size_t> n = in.read_fill_blocking(read_buffer);
      if (!n.ok()) std::abort();
      if (*n == 0) break;
    }
  };
  // On a runtime thread, like the read, so that all run under the same conditions.
  auto on_runtime = [&](const std::function<void()>& f) {
    auto body = [&]() -> async_util::awaitable<void> {
      f();
      co_return;
    };
    rt.block_on(std::move(body));
  };
  for (const Row& r : rows) {
    double read_s = 1e300;
    double pipeline_s = 1e300;
    double copy_s = 1e300;
    double cat_s = 1e300;
    for (int round = 0; round < 3; ++round) {
      keep_best(read_s, [&] { read_all(r.stack); });
      keep_best(pipeline_s, [&] { on_runtime([&] { pipeline(r.seal); }); });
      keep_best(copy_s, [&] { on_runtime(read_copy); });
      keep_best(cat_s, [&] {
        if (std::system(cat.c_str()) != 0) std::abort();
      });
    }
    const double total = static_cast<double>(mib);
    const double limit_s = pipeline_s + copy_s;
    std::printf("%-28s read %8.1f MiB/s   limit %8.1f MiB/s   ratio %.2f   "
                "(pipeline alone %8.1f MiB/s, ratio %.2f; read copy %.0f MiB/s, cat %.0f MiB/s, "
                "ratio to the limit with cat %.2f)\n",
                r.name, total / read_s, total / limit_s, limit_s / read_s, total / pipeline_s,
                pipeline_s / read_s, total / copy_s, total / cat_s, (pipeline_s + cat_s) / read_s);
  }
  std::filesystem::remove_all(root);
  return 0;
}
