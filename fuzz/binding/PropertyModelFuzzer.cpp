// Drives the value tree and its model in standard containers through the operations the
// input bytes choose (the same driver the unit test runs from a seeded generator), and
// stops with the difference as soon as a tree no longer matches its model.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/binding/BindingPropertyModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t position = 0;
  // One byte per choice below 256, two above; past the end every choice is 0, which
  // ends the walk down a path and the run.
  auto choose = [&](uint32_t bound) -> uint32_t {
    uint32_t bits = 0;
    for (uint32_t i = 0, width = bound > 256 ? 2 : 1; i < width && position < size; ++i) {
      bits = (bits << 8) | data[position++];
    }
    return bits % bound;
  };
  Vell::PropertyModel::Driver driver(choose);
  Vell::PropertyModel::Trees trees;
  std::string last;
  auto stopOn = [&](const std::string& difference) {
    if (difference.empty()) return;
    std::fprintf(stderr, "%s\nafter: %s\n", difference.c_str(), last.c_str());
    std::abort();
  };
  while (position < size) {
    last = driver.Step(trees);
    stopOn(driver.CheckLastStep(trees));
  }
  stopOn(Vell::PropertyModel::Driver::Check(trees));
  return 0;
}
