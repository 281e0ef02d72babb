#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/binding/BindingPropertyModel.h"

namespace Vell {
namespace {

// Random operations on four trees against their models; a difference names the last
// operations that led to it.
TEST(BindingPropertyModelTest, RandomOperationsMatchAModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 random(seed);
    PropertyModel::Driver driver([&](uint32_t bound) { return static_cast<uint32_t>(random() % bound); });
    PropertyModel::Trees trees;
    std::string recent[4];
    for (int step = 0; step < 4000; ++step) {
      recent[step % 4] = driver.Step(trees);
      // The trees a step left alone are looked at now and then, in case it reached them.
      const std::string difference =
          step % 64 == 63 ? PropertyModel::Driver::Check(trees) : driver.CheckLastStep(trees);
      ASSERT_EQ(difference, "") << "seed " << seed << ", step " << step << ", after: " << recent[(step + 1) % 4]
                                << " / " << recent[(step + 2) % 4] << " / " << recent[(step + 3) % 4] << " / "
                                << recent[step % 4];
    }
  }
}

}  // namespace
}  // namespace Vell
