// A suite of end-to-end tests that share one desktop and one start of the test app.
#pragma once

#include "support/webdriver.h"

#include <gtest/gtest.h>

namespace e2e {

class AppSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop = new Desktop();
    session = new Session(*desktop, TEST_APP);
  }
  static void TearDownTestSuite() {
    delete session;
    delete desktop;
  }
  static inline Desktop* desktop = nullptr;
  static inline Session* session = nullptr;
};

}  // namespace e2e
