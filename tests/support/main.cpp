// The main of every unit-test binary: a helper role when the binary was
// started as one (--helper=<role>, see helper.h), the tests otherwise.
#include <gtest/gtest.h>

#include "support/helper.h"

int main(int argc, char** argv) {
  lktest::RunHelperRole(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
