// Prints `maindir()` on one line. The main directory depends on where the running executable
// lives, so tests copy this program into a temporary directory and run the copy.
#include <iostream>

#include "config.h"

int main() {
  std::cout << dovranel::config::maindir().native() << "\n";
  return 0;
}
