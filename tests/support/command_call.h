// Calls a command through the dispatcher, the way the bridge does, and hands back its settlement.
#pragma once

#include "lib/dispatch.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

namespace ob::test {

struct Outcome {
  bool resolved = false;
  std::string text;  // the answer's JSON text, or the rejection's
};

inline std::future<Outcome> start_call(const CommandTable& table, const std::string& name, const std::string& body) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  fw::InvokeRequest request;
  request.name = name;
  request.body = body;
  request.resolve = [promise](const std::string& t) { promise->set_value({true, t}); };
  request.reject = [promise](const std::string& t) { promise->set_value({false, t}); };
  auto future = promise->get_future();
  if (!dispatch(table, std::move(request))) promise->set_value({false, "unknown command"});
  return future;
}

inline Outcome call(const CommandTable& table, const std::string& name, const std::string& body) {
  auto future = start_call(table, name, body);
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return {false, "no answer"};
  return future.get();
}

}  // namespace ob::test
