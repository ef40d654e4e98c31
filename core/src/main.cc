// The dovranel executable: command line, daemon, serving side and receiving side in one.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "dovranel: the command line is not built yet\n");
  return 1;
}
