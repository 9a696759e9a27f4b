// A store used before the setup step is a broken invariant, not a user error.
#include "core/events.h"
#include "store/store.h"

#include <gtest/gtest.h>

using namespace ob;

TEST(StoreWithoutDataDir, EveryOperationEndsTheTask) {
  ASSERT_EQ(data_dir(), nullptr);
  auto text_of = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const AppError&) {
      return "AppError";
    } catch (const std::logic_error& e) {
      return e.what();
    }
    return "nothing";
  };
  EXPECT_EQ(text_of([] { load_hosts(); }), "store::init fehlt");
  EXPECT_EQ(text_of([] { load_settings(); }), "store::init fehlt");
  EXPECT_EQ(text_of([] { store_save(default_settings()); }), "store::init fehlt");
  EXPECT_EQ(text_of([] {
              StoreGuard held = lock_store();
              write_known_hosts(held, {});
            }),
            "store::init fehlt");
  // The lock was let go each time.
  EXPECT_TRUE(lock_store().owns_lock());
}
