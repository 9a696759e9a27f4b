// The test binaries' entry: ends the process without running exit handlers, so that threads still winding down
// (SSH sessions, the run time) never meet libraries that exit handlers have already torn down.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#ifdef OB_LSAN_SUPPRESSIONS
#include <sanitizer/lsan_interface.h>

// The sanitizer build's settings live with the tests, so a plain ctest in that build folder runs them the same way.
// Full allocation stacks: system libraries have no frame pointers, and a suppression must see past them. No strict
// string checks: libssh hands strndup buffers that are not terminated, which strndup allows.
extern "C" const char* __asan_default_options() { return "detect_leaks=1:fast_unwind_on_malloc=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1"; }
extern "C" const char* __lsan_default_options() { return "suppressions=" OB_LSAN_SUPPRESSIONS; }
#endif

namespace {

// A failed ASSERT_* in a helper (a void function, a base SetUp) stops the whole test, not just the helper: the test
// never goes on with a half-made fixture. Only on the test's own thread; elsewhere it leaves the function as usual.
class StopTestOnFatalFailure : public ::testing::EmptyTestEventListener {
 public:
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.fatally_failed() && std::this_thread::get_id() == test_thread_)
      throw ::testing::AssertionException(result);
  }

 private:
  std::thread::id test_thread_ = std::this_thread::get_id();
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new StopTestOnFatalFailure);
  int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
#ifdef OB_LSAN_SUPPRESSIONS
  __lsan_do_leak_check();  // the exit handlers that would check are skipped below
#endif
  std::_Exit(status);
}
