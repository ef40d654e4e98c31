// Throughput of a root's file-system stack on one large file, next to `cat` and `cp` of the same
// file in the same run.
//
//   fs_bench [--size-mib N] [--dir DIR]
//
// Makes a file of N MiB (default 1024) under DIR (default $TMPDIR or /tmp), half of every chunk
// random bytes and half repetitive text so that compression has real work, and times:
//   read:  every chunk of the file through the stack (open, next_chunk to the end), against
//          `cat FILE > /dev/null`;
//   write: the same chunks read through the stack and written back through it into a staging
//          file moved into place (what applying a remote change does), against `cp FILE COPY`.
// once for the compressing stack and once with the sealing layer over it. Every timing is the
// best of three after one warm-up read, with the file in the page cache.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "async_util.h"
#include "bench_util.h"
#include "crypt.h"
#include "fs.h"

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

  async_util::Runtime rt;
  run_shell("cat '" + data + "' > /dev/null");  // warm the page cache
  double cat_s = best_of_3([&] { run_shell("cat '" + data + "' > /dev/null"); });
  double cp_s = best_of_3([&] { run_shell("cp '" + data + "' '" + copy + "'"); });

  const double total = static_cast<double>(mib);
  std::printf("%-34s %9.0f MiB/s\n", "cat FILE > /dev/null", total / cat_s);
  std::printf("%-34s %9.0f MiB/s\n", "cp FILE COPY", total / cp_s);
  struct Stack {
    const char* name;
    const fs::Fs* fs;
  };
  for (Stack s : {Stack{"compressed", compressed.get()}, Stack{"compressed+sealed", sealed.get()}}) {
    auto read = [&] {
      auto f = [&]() -> async_util::awaitable<void> { return read_through(*s.fs); };
      rt.block_on(f);
    };
    auto write = [&] {
      auto f = [&]() -> async_util::awaitable<void> { return copy_through(*s.fs); };
      rt.block_on(f);
    };
    double r = best_of_3(read);
    double w = best_of_3(write);
    std::printf("read  %-28s %9.0f MiB/s   ratio to cat %.2f\n", s.name, total / r, cat_s / r);
    std::printf("write %-28s %9.0f MiB/s   ratio to cp  %.2f\n", s.name, total / w, cp_s / w);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
