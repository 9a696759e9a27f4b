// Window tests of the account screens: the fake provider, an unlocked keyring and clicks on real elements.
#pragma once

#include "support/fake_provider.h"
#include "support/ui_suite.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

class HomeSuite : public UiSuite {
 protected:
  // The fake provider first (its CA reaches the app through SSL_CERT_FILE), then the desktop, keyring and app.
  static void start_home(const std::string& binary, const std::function<void(const std::filesystem::path&)>& prepare) {
    fake = new ob::test::FakeProvider();
    ::setenv("ORBEKHOST_API_BASE_URL", (fake->https_origin() + "/api/v1").c_str(), 1);
    ::setenv("ORBEKHOST_SITE_BASE_URL", fake->http_origin().c_str(), 1);
    ::setenv("ORBEKHOST_UPDATE_URL", (fake->https_origin() + "/releases/download/latest/latest.json").c_str(), 1);
    desktop = new Desktop();
    if (prepare) prepare(data_dir());
    start_keyring();
    session = new Session(*desktop, binary);
    wait_for("document.querySelector('.sidebar') && document.documentElement.dataset.theme");
  }
  static void stop_home() {
    delete session;
    session = nullptr;
    keyring.stop();
    delete desktop;
    desktop = nullptr;
    delete fake;
    fake = nullptr;
  }

  static void start_keyring() {
    auto password = desktop->home() / "keyring-password";
    std::ofstream(password) << "e2e-keyring";
    keyring = Process({"sh", "-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets < \"$0\"",
                       password.string()},
                      desktop->env());
    for (int i = 0; i < 200; ++i) {
      std::string answer =
          output_of({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                    desktop->env());
      if (answer.find("true") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("the keyring did not start");
  }

  // The first element the CSS selector or XPath finds, as a WebDriver element id.
  static std::string element(const std::string& using_, const std::string& value) {
    for (int i = 0;; ++i) {
      try {
        json found = session->command("POST", session->path("/element"), {{"using", using_}, {"value", value}});
        return found.begin().value().get<std::string>();
      } catch (const std::exception&) {
        if (i > 100) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  // Clicks the element; one that was drawn anew between finding and clicking is found again.
  static void click_element(const std::string& using_, const std::string& value) {
    for (int i = 0;; ++i) {
      try {
        session->command("POST", session->path("/element/" + element(using_, value) + "/click"));
        return;
      } catch (const std::exception& e) {
        if (i > 20 || std::string(e.what()).find("stale element") == std::string::npos) throw;
      }
    }
  }
  static void click(const std::string& css) { click_element("css selector", css); }
  // A button by its visible text, optionally inside the element that the XPath condition names.
  static void click_button(const std::string& text, const std::string& inside = "") {
    std::string scope = inside.empty() ? "//" : "//*[" + inside + "]//";
    click_element("xpath", scope + "button[normalize-space()='" + text + "']");
  }
  // True once the expression holds (at most 20 s).
  static bool until(const std::string& expression) { return wait_for("!!(" + expression + ")") == true; }
  static void type_into(const std::string& css, const std::string& text) {
    session->command("POST", session->path("/element/" + element("css selector", css) + "/value"), {{"text", text}});
  }

  // The toasts on screen now, by text.
  static json toasts() {
    return session->execute("return [...document.querySelectorAll('.toast-text')].map(e => e.textContent);");
  }

  static json read_store(const std::string& name) {
    std::ifstream in(data_dir() / name);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }
  // Waits (at most 20 s) until the stored file satisfies the check; answers the last content read.
  template <class Check>
  static json wait_for_store(const std::string& name, Check check) {
    json content;
    for (int i = 0; i < 200; ++i) {
      content = read_store(name);
      if (!content.is_discarded() && check(content)) return content;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return content;
  }
  // Waits (at most 20 s) until the fake has seen at least n requests to the path; answers them.
  static json wait_for_requests(const std::string& path, std::size_t n) {
    json seen;
    for (int i = 0; i < 200; ++i) {
      seen = fake->requests_to(path);
      if (seen.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return seen;
  }

  // The update feed that the updater reads (ORBEKHOST_UPDATE_URL names it), offering one release at kRelease.
  static inline const std::string kFeed = "/releases/download/latest/latest.json", kRelease = "/files/release";
  static void serve_feed(const std::string& version, const std::string& signature) {
    fake->unscript(kFeed);
    json feed = {
        {"version", version},
        {"notes", "Fixes"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", fake->https_origin() + kRelease}, {"signature", signature}}}}}};
    fake->script({{"method", "GET"}, {"path", kFeed}, {"times", -1}, {"body", feed.dump()}});
  }
  // Checks from the settings view (its button's text in the page's language) and waits until the check has answered.
  static void manual_check(const std::string& button = "Nach Updates suchen") {
    std::size_t asked = fake->requests_to(kFeed).size();
    click("nav .side-nav button:nth-child(3)");
    click_button(button);
    wait_for_requests(kFeed, asked + 1);
    wait_for(
        "[...document.querySelectorAll('[data-view=settings] button')].some(b =>"
        " b.textContent === '" +
        button + "' && !b.disabled)");
  }

  // A date-time this many days (and hours) from now, as the provider writes it.
  static std::string in_days(double days) {
    auto at = std::chrono::system_clock::now() + std::chrono::seconds(static_cast<long long>(days * 86400));
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return text;
  }

  static inline ob::test::FakeProvider* fake = nullptr;
  static inline Process keyring;
};

}  // namespace e2e
