// Calls a command through the dispatcher, the same entry point the window's bridge uses, and waits for the answer.
#pragma once

#include "lib/dispatch.h"

#include <chrono>
#include <future>
#include <string>

namespace ob::test {

struct Outcome {
  bool resolved = false;
  std::string text;  // JSON text of the answer or of the rejection
};

inline Outcome call_command(const CommandTable& table, std::string name, std::string body, bool raw = false,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  fw::InvokeRequest request;
  request.name = std::move(name);
  request.body = std::move(body);
  request.raw_body = raw;
  request.headers = std::move(headers);
  request.resolve = [promise](const std::string& t) { promise->set_value({true, t}); };
  request.reject = [promise](const std::string& t) { promise->set_value({false, t}); };
  if (!dispatch(table, std::move(request))) return {false, "not found"};
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
  return future.get();
}

}  // namespace ob::test
