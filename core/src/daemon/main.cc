// The dovranel executable: command line, daemon, serving side and receiving side in one.
#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/main_lib.h"

#if defined(__SANITIZE_THREAD__)
#include "tsan_suppressions.h"

// A ThreadSanitizer build carries its settings itself, so that every dovranel process has them:
// also a daemon started with a cleaned environment and the receiving side reached over ssh.
// The suppressions, with their reasons, are those of scripts/tsan.supp. The program ends with
// `_exit` once its work is stored, leaving idle pool threads unjoined on purpose, which is no
// leak.
extern "C" const char* __tsan_default_suppressions() { return dovranel::kTsanSuppressions; }
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif

namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The allocator's per-thread cache holds 7 free blocks of each size by default. The daemon's
// tasks allocate and free small blocks (coroutine frames, shared states, messages) in bursts
// larger than that, often freeing on another thread than the one that allocated: beyond the
// seventh block each call goes to the shared heap under its lock. While small files streamed
// through, malloc and free took about a sixth of the source of truth's samples; with 128 blocks
// per size both daemons used about a seventh less CPU. A thread's cache then holds at most 128
// free blocks of each size up to 1 KiB.
constexpr const char* kTcacheTunable = "glibc.malloc.tcache_count";
constexpr const char* kTcacheCount = "128";

// The cache's size is read from the environment (GLIBC_TUNABLES) when the process starts, and
// nothing can change it later: a process started without it runs itself again, once, with it
// added to what the environment sets already. A setting of the caller's is kept as it is; when
// the program cannot be run again, it goes on as it is. A process with raised privileges (whose
// library drops such settings) is not run again.
void run_again_with_allocator_settings(char** argv) {
  if (::getauxval(AT_SECURE) != 0) return;
  const char* set = std::getenv("GLIBC_TUNABLES");
  if (set != nullptr && std::strstr(set, kTcacheTunable) != nullptr) return;
  const std::string before = set != nullptr ? set : "";
  std::string value = before;
  if (!value.empty()) value += ':';
  value += std::string(kTcacheTunable) + "=" + kTcacheCount;
  if (::setenv("GLIBC_TUNABLES", value.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not run again: the environment the children get stays as it was.
  if (set != nullptr) {
    (void)::setenv("GLIBC_TUNABLES", before.c_str(), 1);
  } else {
    (void)::unsetenv("GLIBC_TUNABLES");
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  run_again_with_allocator_settings(argv);
#endif
  // A transfer allocates and frees buffers of a chunk's size (1 to 2 MiB: chunks read and
  // compressed, blobs assembled from their parts, large frames) at a high rate. By default each
  // such buffer came from fresh pages (mapped for it above the allocator's threshold, or from a
  // heap top given back just before), and faulting those in cost more than the copies into
  // them. They stay in the heap for reuse instead; an unused heap top beyond 64 MiB is still
  // given back. (No effect under a sanitizer's allocator.)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // By default every thread that allocates may get a heap of its own, up to eight per CPU, and
  // the daemon runs dozens (the scheduler's and the blocking pool's): memory freed in one heap
  // is not reused by the others, so what they keep adds up (a quarter of the resident set with
  // 100,000 files carried). Two heaps are shared by all; each thread's small-allocation cache
  // still takes most allocations without the heap's lock.
  mallopt(M_ARENA_MAX, 2);
  dovranel::main_lib::run_entry(argc, argv, &dovranel::main_lib::run_opt);
}
