#include "binding/BindingProperty.h"

#include <gtest/gtest.h>

namespace Vell {
namespace {

TEST(BindingPropertyTest, Placeholder) {
  BindingProperty v;
  v["b"] = 1;
  EXPECT_EQ(v.Size(), 1u);
}

}  // namespace
}  // namespace Vell
