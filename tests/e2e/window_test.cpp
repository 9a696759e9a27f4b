// The real window under Xvfb, driven through WebKitWebDriver: start-up, navigation guard, bridge, window state.
#include "app_suite.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

using e2e::json;

// Drives the running app from outside and compares what the page, the driver and the desktop
// report with exact expected values. The MainWindow tests work through the fixture's session,
// while the StartUp, Restart and WindowState tests build their own desktop, because they start and
// end the app themselves. A command's outcome comes back from invoke as an object with "ok" or
// "err". Scripts run by execute_async answer by calling done, which the driver appends after the
// given arguments, so its index grows with their number.
class MainWindow : public e2e::AppSuite {};

TEST_F(MainWindow, HasItsTitleSizeAndMinimum) {
  EXPECT_EQ(session->invoke("plugin:window|title"), json({{"ok", "Orbekhost Manager"}}));
  EXPECT_EQ(session->execute("return [window.innerWidth, window.innerHeight];"), json({1320, 860}));
  // The request of 500 by 400 lies below the minimum on both axes, so the inner size read next
  // must have stopped at 940 by 620 or above.
  session->command("POST", session->path("/window/rect"), {{"width", 500}, {"height", 400}});
  json size = session->execute("return [window.innerWidth, window.innerHeight];");
  EXPECT_GE(size[0].get<int>(), 940);
  EXPECT_GE(size[1].get<int>(), 620);
}

TEST_F(MainWindow, StaysOnItsOriginWhenSentOutside) {
  // The address before both attempts is the reference for each later comparison, so it must be
  // read first.
  json before = session->command("GET", session->path("/url"));
  ASSERT_EQ(before.get<std::string>().rfind("app://localhost/", 0), 0u) << before;
  // The answer comes 500 ms after the assignment, which gives a navigation time to take effect
  // before the address is read.
  json href = session->execute_async(
      "const done = arguments[0];"
      "location.href = 'https://example.com/';"
      "setTimeout(() => done(location.href), 500);");
  EXPECT_EQ(href, before);
  // A local address that refuses at once: without the guard the view would show its error page by now.
  json refused = session->execute_async(
      "const done = arguments[1];"
      "location.href = arguments[0];"
      "setTimeout(() => done(location.href), 500);",
      {"https://127.0.0.1:" + std::to_string(e2e::free_port()) + "/"});
  EXPECT_EQ(refused, before);
  EXPECT_EQ(session->command("GET", session->path("/url")), before);
  // An answer from the bridge shows that the page itself is still alive, not just that the address
  // looks unchanged.
  EXPECT_EQ(session->invoke("plugin:app|version"), json({{"ok", "1.0.0-beta.1"}}));
}

TEST_F(MainWindow, FrameworkCommandsUnderThePermissions) {
  EXPECT_EQ(session->invoke("plugin:app|version"), json({{"ok", "1.0.0-beta.1"}}));
  EXPECT_EQ(session->invoke("plugin:app|name"), json({{"ok", "Orbekhost Manager"}}));
  // The umlaut and the sharp s show that text beyond ASCII survives the way to the clipboard and
  // back. The read that follows depends on this write.
  EXPECT_EQ(session->invoke("plugin:clipboard-manager|write_text", {{"label", nullptr}, {"text", "Grüße 42"}}),
            json({{"ok", nullptr}}));
  EXPECT_EQ(session->invoke("plugin:clipboard-manager|read_text"), json({{"ok", "Grüße 42"}}));

  // Each row pairs a command with its exact error text. The plugin commands are refused by
  // permission, while the last name is unknown and must say "not found" instead.
  struct Refusal {
    const char* command;
    const char* text;
  } refusals[] = {
      {"plugin:process|exit", "Command plugin:process|exit not allowed by ACL"},
      {"plugin:clipboard-manager|read_image", "Command plugin:clipboard-manager|read_image not allowed by ACL"},
      {"plugin:dialog|open", "Command plugin:dialog|open not allowed by ACL"},
      {"plugin:opener|open_url", "Command plugin:opener|open_url not allowed by ACL"},
      {"plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"},
      {"no_such_command", "Command no_such_command not found"},
  };
  for (const auto& r : refusals) EXPECT_EQ(session->invoke(r.command), json({{"err", r.text}})) << r.command;
}

TEST_F(MainWindow, CallsWithoutTheInvokeKeyAreRefused) {
  // Two ways in are tried: a message with a wrong key, and a plain fetch that carries no key at
  // all. The message is posted first but awaited last, so both calls are under way together.
  json result = session->execute_async(
      "const done = arguments[0];"
      "(async () => {"
      "  const message = window.webkit.messageHandlers.framework.postMessage("
      "    {cmd: 'test_echo', args: '{}', key: 'guess', headers: '{}'});"
      "  const fetched = await fetch('/__fw/ipc/test_echo_raw', {method: 'POST', body: 'x'});"
      "  return [await message, fetched.status];"
      "})().then(done, e => done({error: String(e)}));");
  // The message handler answers with a string, "err:" followed by the error as quoted JSON, while
  // the fetch shows its refusal as status 403.
  EXPECT_EQ(result, json({"err:\"the caller may not invoke commands\"", 403}));
}

TEST_F(MainWindow, OutsidePageWindowsHaveNoBridge) {
  EXPECT_EQ(session->invoke("test_outside_probe"),
            json({{"ok", {{"native", "undefined"}, {"handlers", "undefined"}, {"appScheme", false}}}}));
  EXPECT_EQ(session->command("GET", session->path("/window/handles")).size(), 1u);
}

TEST_F(MainWindow, ACookieReadOutlivesItsWindowAndTheAppLivesOn) {
  EXPECT_EQ(session->invoke("test_cookies_of_closing_window"), json({{"ok", {{"cookies", 0}, {"error", ""}}}}));
  EXPECT_EQ(session->invoke("test_windows"), json({{"ok", {{"main", true}, {"login", false}}}}));
}

TEST_F(MainWindow, PageCarriesThePolicyWithScriptDigests) {
  // The page fetches its own entry script and computes the digest in the browser, so no hash is
  // written down here and a rebuilt script needs no change to the test.
  json result = session->execute_async(
      "const done = arguments[0];"
      "(async () => {"
      "  const policy = (await fetch('/')).headers.get('content-security-policy');"
      "  const src = document.querySelector('script[type=module]').src;"
      "  const bytes = await (await fetch(src)).arrayBuffer();"
      "  const hash = btoa(String.fromCharCode(...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))));"
      "  return {policy, digest: `'sha256-${hash}'`};"
      "})().then(done, e => done({error: String(e)}));");
  std::string policy = result["policy"].get<std::string>();
  // Every script's digest stands in "script-src", in byte order; the entry's is one of them.
  std::size_t sources = policy.find("script-src 'self' '");
  // The leading space makes the digest match only as a source of its own within the list.
  std::size_t digest = policy.find(" " + result["digest"].get<std::string>());
  EXPECT_NE(sources, std::string::npos) << policy;
  // The digest must stand after the start of "script-src" and before "; style-src". If the latter
  // were absent, find would return npos, the largest value, and this comparison would still hold;
  // the next check catches that case.
  EXPECT_TRUE(digest != std::string::npos && digest > sources && digest < policy.find("; style-src")) << policy;
  EXPECT_NE(policy.find("; style-src 'self' 'unsafe-inline'; "), std::string::npos) << policy;
  // The policy is enforced: an inline script does not run.
  json inline_ran = session->execute_async(
      "const done = arguments[0];"
      "const s = document.createElement('script'); s.textContent = 'window.inlineRan = true;';"
      "document.body.appendChild(s); setTimeout(() => done(window.inlineRan === true), 100);");
  EXPECT_EQ(inline_ran, false);
}

TEST_F(MainWindow, ConcurrentCallsGetTheirOwnAnswers) {
  // All 500 calls start before the first answer is awaited. Promise.all keeps the order of the
  // calls, so answer i must carry i. On success the script returns the count 500, otherwise the
  // whole list, which then appears in the failure message.
  json result = session->execute_async(
      "const done = arguments[0];"
      "const calls = Array.from({length: 500}, (_, i) => window.__framework.invoke('test_echo', {i}));"
      "Promise.all(calls).then(all => done(all.every((v, i) => v.i === i) ? all.length : all), e => done({error: e}));");
  EXPECT_EQ(result, 500);
}

TEST_F(MainWindow, CommandsReachTheDispatcher) {
  // The quote inside the text would break the JSON if it were not escaped on the way, and the
  // number and list show that types survive too.
  json args = {{"text", "a\"b"}, {"n", 7}, {"list", {1, 2, 3}}};
  EXPECT_EQ(session->invoke("test_echo", args), json({{"ok", args}}));
  EXPECT_EQ(session->invoke("test_echo", {{"text", 5}}), json({{"ok", {{"text", 5}}}}));

  // The body holds each byte value from 0 to 255 once, including zero and sequences that are not
  // valid UTF-8, so treating it as text anywhere would change it.
  json raw = session->execute_async(
      "const done = arguments[0];"
      "const bytes = new Uint8Array(256); for (let i = 0; i < 256; i++) bytes[i] = i;"
      "window.__framework.invoke('test_echo_raw', bytes, {headers: {'x-socket': 'sock-1'}})"
      ".then(v => done({ok: v}), e => done({err: e}));");
  json expected_bytes = json::array();
  for (int i = 0; i < 256; ++i) expected_bytes.push_back(i);
  EXPECT_EQ(raw, json({{"ok", {{"raw", true}, {"socket", "sock-1"}, {"bytes", expected_bytes}}}}));
}

TEST_F(MainWindow, ChannelDeliversMixedMessagesInOrder) {
  // Even messages are JSON and odd ones two bytes, low byte first: message 257 must arrive as 1
  // and 1. The script waits for closed() after the command's answer, so that it judges the
  // complete list.
  json result = session->execute_async(
      "const done = arguments[0];"
      "(async () => {"
      "  const f = window.__framework; const seen = [];"
      "  const channel = new f.Channel(m => seen.push(m));"
      "  await f.invoke('test_channel', {channel, count: 1000});"
      "  await channel.closed();"
      "  let bad = -1;"
      "  seen.forEach((m, i) => {"
      "    const ok = i % 2 === 0 ? m && m.i === i"
      "      : m instanceof ArrayBuffer && new Uint8Array(m)[0] === (i & 255) && new Uint8Array(m)[1] === (i >> 8);"
      "    if (!ok && bad < 0) bad = i;"
      "  });"
      "  return {count: seen.length, firstBad: bad};"
      "})().then(done, e => done({error: String(e)}));");
  // A firstBad of -1 means no mismatch; otherwise it is the index of the first wrong message.
  EXPECT_EQ(result, json({{"count", 1000}, {"firstBad", -1}}));

  // Far more than the pipe holds: the writer waits for the page and loses nothing.
  json big = session->execute_async(
      "const done = arguments[0];"
      "(async () => {"
      "  const f = window.__framework; let bytes = 0, messages = 0, bad = -1;"
      "  const channel = new f.Channel(m => {"
      "    if (messages % 2 === 1) {"
      "      const v = new Uint8Array(m); bytes += v.length;"
      "      if ((v[0] !== (messages & 255) || v[v.length - 1] !== (messages & 255)) && bad < 0) bad = messages;"
      "    }"
      "    messages++;"
      "  });"
      "  await f.invoke('test_channel', {channel, count: 64, size: 262144});"
      "  await channel.closed();"
      "  return {messages, bytes, bad};"
      "})().then(done, e => done({error: String(e)}));");
  // Of the 64 messages the 32 odd ones are binary, 262144 bytes each, which makes 8388608 bytes.
  // JSON messages count in "messages" but not in "bytes".
  EXPECT_EQ(big, json({{"messages", 64}, {"bytes", 32 * 262144}, {"bad", -1}}));
}

TEST_F(MainWindow, EventsReachListeners) {
  // The second event has another name and must not reach this listener. The pause of 200 ms lets a
  // late delivery arrive before listening stops.
  json result = session->execute_async(
      "const done = arguments[0];"
      "(async () => {"
      "  const f = window.__framework; const got = [];"
      "  const stop = await f.listen('ping', e => got.push(e.payload));"
      "  await f.invoke('test_emit', {event: 'ping', payload: {n: 1}});"
      "  await f.invoke('test_emit', {event: 'other', payload: 2});"
      "  await new Promise(r => setTimeout(r, 200));"
      "  stop();"
      "  return got;"
      "})().then(done, e => done({error: String(e)}));");
  EXPECT_EQ(result, json::array({{{"n", 1}}}));
}

TEST_F(MainWindow, AFloodOfEventsArrivesInOrderInFewDeliveriesBeforeTheAnswer) {
  json result = session->execute_async(
      "const done = arguments[0];"
      "(async () => {"
      "  const f = window.__framework; const got = []; let deliveries = 0;"
      "  const deliver = window.__frameworkEmit; window.__frameworkEmit = (events) => { deliveries++; deliver(events); };"
      "  const stop = await f.listen('flood', e => got.push(e.payload.n));"
      "  await f.invoke('test_emit', {event: 'flood', count: 1000});"
      "  const before = got.length;"
      "  window.__frameworkEmit = deliver; stop();"
      "  return {before, inOrder: got.every((n, i) => n === i), few: deliveries < 100};"
      "})().then(done, e => done({error: String(e)}));");
  EXPECT_EQ(result, json({{"before", 1000}, {"inOrder", true}, {"few", true}}));
}

TEST_F(MainWindow, SecondStartHandsOverAndEnds) {
  // The second process gets the same desktop environment as the running app, which is how it can
  // find the first one. It must end with 0, and the first must keep its single window and go on
  // answering.
  e2e::Process second({TEST_APP}, desktop->env());
  EXPECT_EQ(second.wait(20000), 0);
  EXPECT_EQ(session->command("GET", session->path("/window/handles")).size(), 1u);
  EXPECT_EQ(session->invoke("plugin:app|version"), json({{"ok", "1.0.0-beta.1"}}));
}

TEST(StartUp, PlainFileWhereTheDataDirectoryBelongsEndsTheStart) {
  e2e::Desktop desktop;
  // The file must be in place before the app starts, since a directory cannot be created at a path
  // that a plain file occupies.
  std::ofstream(desktop.home() / ".local/share/com.orbekhost.manager") << "not a folder";
  e2e::Process app({TEST_APP}, desktop.env());
  int status = app.wait(30000);
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);  // it ended by itself
}

// The pid of the process that holds the single-instance name on the desktop's bus, or 0.
int instance_pid(const e2e::Desktop& desktop) {
  std::string out = e2e::output_of(
      {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
       "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:com.orbekhost.manager"},
      desktop.env());
  auto at = out.find("uint32 ");
  // The offset 7 is the length of "uint32 ", so a reply ending in "uint32 4321" gives 4321. A
  // reply without that word, as when nobody owns the name, gives 0.
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 7);
}

TEST(Restart, ComesBackAsTheSingleInstance) {
  e2e::Desktop desktop;
  int before = 0, after = 0;
  {
    e2e::Session session(desktop, TEST_APP);
    before = instance_pid(desktop);
    ASSERT_GT(before, 0);
    // The old process ends right after the call, so nothing waits for its answer.
    session.execute("setTimeout(() => window.__framework.invoke('plugin:process|restart'), 200); return true;");
    // Polls for up to 200 times 100 ms, about 20 seconds. A pid of 0 means the name is free
    // between the two processes, and the old pid means the first still holds it, so both keep the
    // loop going.
    for (int i = 0; i < 200 && (after == 0 || after == before); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = instance_pid(desktop);
    }
  }
  ASSERT_GT(after, 0);
  EXPECT_NE(after, before);
  // A later start hands over to the restarted instance.
  e2e::Process second({TEST_APP}, desktop.env());
  EXPECT_EQ(second.wait(20000), 0);
  // The same pid after another start shows that the later process did not take over the name.
  EXPECT_EQ(instance_pid(desktop), after);
  // The restarted instance was not started through a Process or Session of this test, so it has to
  // be ended by its pid.
  e2e::stop_pid(after);
}

TEST(WindowState, MainWindowComesBackWithSizeAndMaximized) {
  e2e::Desktop desktop(true);
  {
    e2e::Session first(desktop, TEST_APP);
    // The size is set before maximizing, so that the saved file can be checked for 1000 by 700
    // rather than the maximized size.
    first.command("POST", first.path("/window/rect"), {{"width", 1000}, {"height", 700}});
    first.command("POST", first.path("/window/maximize"), json::object());
    EXPECT_EQ(first.invoke("plugin:window|is_maximized"), json({{"ok", true}}));
  }
  std::ifstream in(desktop.home() / ".config/com.orbekhost.manager/.window-state.json");
  // With false as the last argument a missing or broken file gives a discarded value instead of an
  // exception, and the assertion below then stops the test.
  json saved = json::parse(in, nullptr, false);
  ASSERT_TRUE(saved.is_object()) << saved;
  EXPECT_EQ(saved["main"]["maximized"], true);
  EXPECT_FALSE(saved.contains("login"));

  EXPECT_EQ(saved["main"]["width"], 1000);
  EXPECT_EQ(saved["main"]["height"], 700);

  // The second start restores the normal size underneath the maximized state.
  e2e::Session second(desktop, TEST_APP);
  EXPECT_EQ(second.invoke("plugin:window|is_maximized"), json({{"ok", true}}));
  // A width above 1000 shows that the window really fills more than its normal size and does not
  // merely report being maximized.
  EXPECT_GT(second.command("GET", second.path("/window/rect"))["width"].get<int>(), 1000);
  // Closing comes before the file is read again, because the session would otherwise live until
  // the end of the test.
  second.close();
  std::ifstream again(desktop.home() / ".config/com.orbekhost.manager/.window-state.json");
  json resaved = json::parse(again, nullptr, false);
  // This run was maximized from its start, so a saved width of 1000 shows that the normal size was
  // carried over and not replaced by the maximized one.
  EXPECT_EQ(resaved["main"]["width"], 1000);
  EXPECT_EQ(resaved["main"]["maximized"], true);
}

}  // namespace
