// Holds a product's lock file as the running product does, for the uninstall tests.
//   vell_product_lock_holder <lock file>
// Prints "locked" once the exclusive lock is held, then holds it until it is killed.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/platform/FileLockByPath.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vell_product_lock_holder <lock file>\n");
    return 2;
  }
  std::unique_ptr<Vell::FileLock> lock = Vell::FileLockAtPath::LockExclusive(argv[1]);
  std::printf("locked\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
