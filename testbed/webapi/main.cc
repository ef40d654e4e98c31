// Runs the web API stand-in until interrupted: testbed_webapi_server [TOKEN=USER_ID ...]
// Prints the base address on the first line of standard output.
#include <csignal>
#include <cstdio>
#include <string>

#include "webapi.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  dovranel::testbed::WebApiStandIn api;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "usage: %s [TOKEN=USER_ID ...]\n", argv[0]);
      return 1;
    }
    api.add_token(arg.substr(0, eq), arg.substr(eq + 1));
  }
  std::printf("%s\n", api.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
