// Runs the setup entry once: setup_driver [--force] [--non-interactive]. Prints a last line
// "result: ok user_id=<id> unique_id=<id>" (exit 0) or "result: error: <text>" (exit 1). The
// main directory, web API and home come from the environment (DOVRANEL_DIR, DOVRANEL_API_BASE,
// HOME). Setup moves the running executable into the main directory, so tests run a copy.
#include <cstdio>
#include <string_view>

#include "setup.h"

int main(int argc, char** argv) {
  dovranel::setup::MaybeSetupAndReadConfig entry;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--force") {
      entry.force_setup = true;
    } else if (a == "--non-interactive") {
      entry.non_interactive = true;
    } else {
      std::fprintf(stderr, "usage: %s [--force] [--non-interactive]\n", argv[0]);
      return 2;
    }
  }
  auto r = entry.run();
  if (!r.ok()) {
    std::printf("result: error: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("result: ok user_id=%s unique_id=%s\n", r->config.credentials.user_id.c_str(),
              r->config.unique_id.to_string().c_str());
  return 0;
}
