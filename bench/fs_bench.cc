// Throughput of a root's file-system stack on one large file, next to `cat` and `cp` of the same
// file and to the stack's own limit, all in the same run.
//
//   fs_bench [--size-mib N] [--dir DIR]
//
// Makes a file of N MiB (default 1024) under DIR (default $TMPDIR or /tmp), half of every chunk
// random bytes and half repetitive text so that compression has real work, and times:
//   read:  every chunk of the file through the stack (open, next_chunk to the end), against
//          `cat FILE > /dev/null` and against the read limit: cat's time plus the decorators'
//          work on the same chunks in memory (compress, and seal);
//   write: the same chunks read through the stack and written back through it into a staging
//          file flushed and moved into place over the earlier copy, its directory flushed
//          (what applying a remote change does), against `cp FILE COPY` with the copy flushed
//          (`sync --data COPY`), against the same copy made as durably as ours (copied to a new
//          name, flushed, moved over COPY, the directory flushed), and against the write limit
//          of each: its time plus the decorators' work both ways in memory (compress and
//          uncompress, and seal and open);
// once for the compressing stack and once with the sealing layer over it. The rounds are
// interleaved (cat, cp, the in-memory work and each stack's read and write, three times over),
// so each pair meets the same state of the machine and of the page cache; each figure is the
// best of its three, after one warm-up read, with the file in the page cache.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/async_util.h"
#include "protocol/compress.h"
#include "bench_util.h"
#include "protocol/crypt.h"
#include "storage/fs.h"

namespace {

using namespace dovranel;
using namespace dovranel::bench;

void run_shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

async_util::awaitable<void> read_through(const fs::Fs& stack) {
  auto r = co_await stack.open("data");
  if (!r.ok()) throw std::runtime_error(r.error().text());
  for (;;) {
    auto c = co_await (*r)->next_chunk();
    if (!c.ok()) throw std::runtime_error(c.error().text());
    if (!c->has_value()) co_return;
  }
}

async_util::awaitable<void> copy_through(const fs::Fs& stack) {
  auto staged = co_await fs::make_staging_file(false);
  if (!staged.ok()) throw std::runtime_error(staged.error().text());
  auto sink = co_await stack.write("copy", staged->take_file());
  auto r = co_await stack.open("data");
  if (!r.ok()) throw std::runtime_error(r.error().text());
  for (;;) {
    auto c = co_await (*r)->next_chunk();
    if (!c.ok()) throw std::runtime_error(c.error().text());
    if (!c->has_value()) break;
    Status w = co_await sink->write_chunk(ByteView(**c));
    if (!w.ok()) throw std::runtime_error(w.error().text());
  }
  Status f = co_await sink->flush();
  if (!f.ok()) throw std::runtime_error(f.error().text());
  Status m = co_await stack.rename_or_delete(staged->path(), "copy");
  if (!m.ok()) throw std::runtime_error(m.error().text());
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t mib = 1024;
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = tmp ? tmp : "/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") {
      mib = std::stoull(argv[i + 1]);
    } else if (a == "--dir") {
      base = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: fs_bench [--size-mib N] [--dir DIR]\n");
      return 2;
    }
  }
  std::string tmpl = (base / "fs_bench-XXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  std::filesystem::path root = tmpl;
  make_data(root / "data", mib);
  const std::string data = (root / "data").native();
  const std::string copy = (root / "copy").native();

  auto config = std::make_shared<const Config>();
  fs::FsBuilder builder{root, config, nullptr, true, {}};
  fs::FsPtr compressed = builder.build();
  fs::FsPtr sealed = std::make_shared<const fs::Decorate<crypt::CryptFs>>(
      compressed, std::make_shared<const crypt::CryptFs>(crypt::sha256(as_bytes("benchmark"))));

  // The decorators' work on the same chunks in memory, through the forms the stack uses.
  std::mt19937_64 gen(42);
  std::vector<Bytes> sample;
  for (int i = 0; i < 64; ++i) sample.push_back(make_chunk(gen));
  compress::SnappyDecorator snappy;
  crypt::CryptFs sealer(crypt::sha256(as_bytes("benchmark")));
  auto in_memory = [&](bool seal, bool back) {
    compress::ChunkBuffer scratch;
    compress::ChunkBuffer opened;
    compress::ChunkBuffer plain;
    for (uint64_t i = 0; i < mib; ++i) {
      Bytes chunk = snappy.decorate_view(sample[i % sample.size()], "data", i, scratch);
      if (seal) sealer.decorate_chunk(chunk, "data", i);
      if (!back) continue;
      ByteView compressed = chunk;
      if (seal) {
        if (!sealer.undecorate_into(chunk, opened).ok()) std::abort();
        compressed = opened;
      }
      if (!snappy.undecorate_into(compressed, plain).ok()) std::abort();
    }
  };

  async_util::Runtime rt;
  run_shell("cat '" + data + "' > /dev/null");  // warm the page cache
  struct Stack {
    const char* name;
    const fs::Fs* fs;
    bool sealed;
    double read = 1e300, write = 1e300, work_read = 1e300, work_write = 1e300;
  };
  Stack stacks[] = {{"compressed", compressed.get(), false},
                    {"compressed+sealed", sealed.get(), true}};
  double cat_s = 1e300;
  double cp_s = 1e300;
  double cp_moved_s = 1e300;
  const std::string staged = (root / "copy.new").native();
  for (int round = 0; round < 3; ++round) {
    keep_best(cat_s, [&] { run_shell("cat '" + data + "' > /dev/null"); });
    // Our write flushes the file before it moves into place, so cp's copy is flushed too.
    keep_best(cp_s, [&] {
      run_shell("cp '" + data + "' '" + copy + "' && sync --data '" + copy + "'");
    });
    // The same durability as ours: a new file, flushed, moved over the earlier copy, and the
    // directory flushed so that the move itself is kept.
    keep_best(cp_moved_s, [&] {
      run_shell("cp '" + data + "' '" + staged + "' && sync --data '" + staged + "' && mv '" +
                staged + "' '" + copy + "' && sync '" + root.native() + "'");
    });
    for (Stack& s : stacks) {
      keep_best(s.work_read, [&] { in_memory(s.sealed, false); });
      keep_best(s.work_write, [&] { in_memory(s.sealed, true); });
      auto read = [&]() -> async_util::awaitable<void> { return read_through(*s.fs); };
      keep_best(s.read, [&] { rt.block_on(read); });
      auto write = [&]() -> async_util::awaitable<void> { return copy_through(*s.fs); };
      keep_best(s.write, [&] { rt.block_on(write); });
    }
  }

  const double total = static_cast<double>(mib);
  std::printf("%-34s %9.0f MiB/s\n", "cat FILE > /dev/null", total / cat_s);
  std::printf("%-34s %9.0f MiB/s\n", "cp FILE COPY; sync --data COPY", total / cp_s);
  std::printf("%-34s %9.0f MiB/s\n", "the same, moved into place as ours", total / cp_moved_s);
  for (const Stack& s : stacks) {
    const double read_limit = cat_s + s.work_read;
    const double write_limit = cp_s + s.work_write;
    const double moved_limit = cp_moved_s + s.work_write;
    std::printf("read  %-28s %9.0f MiB/s   limit %6.0f MiB/s   ratio to limit %.2f   to cat %.2f\n",
                s.name, total / s.read, total / read_limit, read_limit / s.read,
                cat_s / s.read);
    std::printf("write %-28s %9.0f MiB/s   limit %6.0f MiB/s   ratio to limit %.2f   to cp  %.2f\n",
                s.name, total / s.write, total / write_limit, write_limit / s.write,
                cp_s / s.write);
    std::printf("      %-28s %9s         moved as ours %6.0f MiB/s   ratio to limit %.2f   to cp  %.2f\n",
                "", "", total / moved_limit, moved_limit / s.write, cp_moved_s / s.write);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
