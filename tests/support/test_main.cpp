// The test binaries' entry: ends the process without running exit handlers, so that threads still winding down
// (SSH sessions, the run time) never meet libraries that exit handlers have already torn down.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  std::_Exit(status);
}
