// Calls a command through the dispatcher, the way the bridge does, and hands back its settlement.
#pragma once

#include "dispatch/dispatch.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ob::test {

// Turns the dispatcher's resolve and reject callbacks into a future that a test can wait on.
// start_call builds the request and hands back the future; call adds a wait of at most 30 seconds.
// An unknown command or a timeout gives an unresolved Outcome with a fixed text.
struct Outcome {
  bool resolved = false;
  std::string text;  // the answer's JSON text, or the rejection's
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline std::future<Outcome> start_call(const CommandTable& table, const std::string& name, const std::string& body,
                                       bool raw = false, Headers headers = {}) {
  // Shared by both callbacks, so an answer that comes after call has given up still finds a live
  // promise.
  auto promise = std::make_shared<std::promise<Outcome>>();
  fw::InvokeRequest request;
  request.name = name;
  request.body = body;
  request.raw_body = raw;
  request.headers = std::move(headers);
  request.resolve = [promise](const std::string& t) { promise->set_value({true, t}); };
  request.reject = [promise](const std::string& t) { promise->set_value({false, t}); };
  auto future = promise->get_future();
  // Relies on dispatch having called neither callback when it returns false, since setting a
  // promise twice throws.
  if (!dispatch(table, std::move(request))) promise->set_value({false, "not found"});
  return future;
}

inline Outcome call(const CommandTable& table, const std::string& name, const std::string& body, bool raw = false,
                    Headers headers = {}) {
  auto future = start_call(table, name, body, raw, std::move(headers));
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
  return future.get();
}

}  // namespace ob::test
