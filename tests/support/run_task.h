// Runs a task on the run time from a test thread and waits for its result.
#pragma once

#include "core/runtime.h"

namespace ob::test {

template <class T>
T run_task(Task<T> task) {
  return asio::co_spawn(runtime_executor(), std::move(task), asio::use_future).get();
}

}  // namespace ob::test
