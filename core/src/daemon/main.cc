// The dovranel executable: command line, daemon, serving side and receiving side in one.
#include <malloc.h>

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

int main(int argc, char** argv) {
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
