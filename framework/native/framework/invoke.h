// What the bridge hands to the application's command handler: one call from the page, answered exactly once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fw {

// The sending end of a page-side Channel. Messages arrive in the order sent; false once the page is gone.
class ChannelSender {
 public:
  virtual ~ChannelSender() = default;
  virtual bool send_json(const std::string& json_text) = 0;
  virtual bool send_bytes(const std::string& bytes) = 0;
  // Calls `ready` (from any thread) once less than `bytes` of what was sent still waits for the page, or the page is
  // gone; at once when that holds already. A producer that nothing else slows down (a console socket) waits for it
  // and stops reading its source meanwhile. `ready` must not call back into the sender.
  virtual void when_below(std::size_t bytes, std::function<void()> ready) {
    (void)bytes;
    ready();
  }
};

struct InvokeRequest {
  std::string name;
  bool raw_body = false;  // true: body holds raw bytes instead of the JSON text of the argument object
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // Exactly one of these is called, once. Both take JSON text.
  std::function<void(const std::string&)> resolve;
  std::function<void(const std::string&)> reject;
  // Turns a channel reference written by the page into its sending end; null when the text is no reference.
  std::function<std::shared_ptr<ChannelSender>(const std::string& reference)> open_channel;

  const std::string* header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers)
      if (k == lower_name) return &v;
    return nullptr;
  }
};

// The application's hook: true when it took the call, false for a name it does not know.
using InvokeHandler = std::function<bool(InvokeRequest)>;

}  // namespace fw
