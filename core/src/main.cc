// The dovranel executable: command line, daemon, serving side and receiving side in one.
#include "main_lib.h"

int main(int argc, char** argv) {
  dovranel::main_lib::run_entry(argc, argv, &dovranel::main_lib::run_opt);
}
