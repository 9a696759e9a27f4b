// A suite of tests on the real window: one desktop and one app start, with helpers to wait, type and take pictures.
#pragma once

#include "support/webdriver.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

class UiSuite : public ::testing::Test {
 protected:
  // Starts the app on a fresh desktop; `prepare` may write store files into the data folder first.
  static void start_app(const std::function<void(const std::filesystem::path& data_dir)>& prepare = {},
                        bool window_manager = false) {
    desktop = new Desktop(window_manager);
    if (prepare) prepare(data_dir());
    session = new Session(*desktop, TEST_APP);
    wait_for("document.querySelector('.sidebar') && document.documentElement.dataset.theme");
  }
  static void stop_app() {
    delete session;
    delete desktop;
    session = nullptr;
    desktop = nullptr;
  }
  static void TearDownTestSuite() { stop_app(); }

  static std::filesystem::path data_dir() { return desktop->home() / ".local/share/com.orbekhost.manager"; }

  static void write_json(const std::filesystem::path& file, const json& value) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << value.dump(2);
  }

  static json settings(const std::string& theme, const std::string& language) {
    return {{"theme", theme},        {"language", language}, {"parallel", 3}, {"fontSize", 14},
            {"copyOnSelect", false}, {"showHidden", true},   {"localDir", ""}};
  }

  // Polls the expression in the page until it is truthy (at most 20 s) and answers its value (null when it never was).
  static json wait_for(const std::string& expression) {
    // A page that is being loaded again answers with an error; the next try reaches the new page.
    for (int attempt = 0;; ++attempt) {
      try {
        return poll(expression);
      } catch (const std::exception&) {
        if (attempt > 50) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  static json poll(const std::string& expression) {
    return session->execute_async(
        "const done = arguments[arguments.length - 1]; const until = Date.now() + 20000;"
        "(function poll() {"
        "  let v = null; try { v = (" +
        expression +
        "); } catch (e) {}"
        "  if (v || Date.now() > until) return done(v || null);"
        "  setTimeout(poll, 50);"
        "})();");
  }

  // Presses keys together (modifiers first) and lets them go in reverse order.
  static void chord(const std::vector<std::string>& keys) {
    json actions = json::array();
    for (const auto& k : keys) actions.push_back({{"type", "keyDown"}, {"value", k}});
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) actions.push_back({{"type", "keyUp"}, {"value", *it}});
    session->command("POST", session->path("/actions"),
                     {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}});
  }
  static void press(const std::string& key) { chord({key}); }

  // Saves a picture of the window as SCREENSHOT_DIR/<name>.png.
  static void screenshot(const std::string& name) {
    // Fonts loaded and two frames drawn, so the picture shows the page as the user sees it.
    // WebKit takes the picture after the next frame that paints something. A window painted without compositing
    // (no graphics card) paints nothing while the page is still, and the picture would never come: an invisible
    // pixel changes every frame until the picture is taken (at most 30 s).
    session->execute_async(
        "const done = arguments[arguments.length - 1], until = performance.now() + 30000;"
        "const pixel = window.__shotPixel = document.createElement('div');"
        "pixel.style.cssText = 'position: fixed; left: 0; top: 0; width: 1px; height: 1px; pointer-events: none';"
        "document.body.append(pixel);"
        "(function change(on, now) { if (now > until) pixel.remove(); if (!pixel.isConnected) return;"
        "  pixel.style.background = on ? 'rgba(0, 0, 1, 0)' : 'rgba(0, 0, 0, 0)';"
        "  requestAnimationFrame((t) => change(!on, t)); })(true, 0);"
        "document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));");
    std::string b64 = session->command("GET", session->path("/screenshot")).get<std::string>();
    session->execute("window.__shotPixel.remove();");
    std::vector<unsigned char> png(b64.size());
    int n =
        EVP_DecodeBlock(png.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GT(n, 8);
    while (!b64.empty() && b64.back() == '=') b64.pop_back(), --n;
    std::filesystem::create_directories(SCREENSHOT_DIR);
    std::ofstream(std::filesystem::path(SCREENSHOT_DIR) / (name + ".png"), std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), n);
    EXPECT_EQ(png[1], 'P');
  }

  // Loads the page again and waits until the new page holds `expression`. The old page carries a mark, so a
  // condition that was already true before the reload is not taken for the new page.
  static json reload_until(const std::string& expression) {
    session->execute("window.__oldPage = true; location.reload();");
    return wait_for("!window.__oldPage && (" + expression + ")");
  }

  // Stores new settings and loads the page again; the front end boots afresh from the files.
  static void reload_with(const std::string& theme, const std::string& language) {
    write_json(data_dir() / "settings.json", settings(theme, language));
    reload_until("document.documentElement.dataset.theme === '" + theme +
                 "' && document.querySelector('.sidebar') && "
                 "document.documentElement.lang === '" +
                 language + "'");
  }

  static inline Desktop* desktop = nullptr;
  static inline Session* session = nullptr;
};

// WebDriver key values.
inline const std::string kEscape = "\xEE\x80\x8C", kEnter = "\xEE\x80\x87", kTab = "\xEE\x80\x84",
                         kControl = "\xEE\x80\x89", kShift = "\xEE\x80\x88";

}  // namespace e2e
