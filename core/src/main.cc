// The dovranel executable: command line, daemon, serving side and receiving side in one.
#include "main_lib.h"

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
  dovranel::main_lib::run_entry(argc, argv, &dovranel::main_lib::run_opt);
}
