// Records every event sent to the window for tests; a hook may react to each one (e.g. answer a prompt).
#pragma once

#include "core/events.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ob::test {

class RecordedEvents : public AppHandle {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  // The process's one handle (the cell is write-once).
  static RecordedEvents& install() {
    static std::shared_ptr<RecordedEvents> handle = [] {
      auto h = std::make_shared<RecordedEvents>();
      set_app_handle(h);
      return h;
    }();
    return *handle;
  }

  void emit_to(std::string_view, std::string_view event, const std::string& payload) override {
    std::function<void(const Event&)> hook;
    Event e{std::string(event), payload};
    {
      std::lock_guard lock(m_);
      events_.push_back(e);
      hook = hook_;
    }
    if (hook) hook(e);
  }

  void on_event(std::function<void(const Event&)> hook) {
    std::lock_guard lock(m_);
    hook_ = std::move(hook);
  }
  std::vector<Event> take() {
    std::lock_guard lock(m_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex m_;
  std::vector<Event> events_;
  std::function<void(const Event&)> hook_;
};

}  // namespace ob::test
