// The updater plugin against a local HTTPS feed signed with a key made for the test.
#include "updater/updater_plugin.h"
#include "support/fake_provider.h"
#include "support/minisign_signer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <mutex>

using namespace ob;
using ob::test::read_file;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The plugin needs neither the application nor the calling window.
struct NoApp : fw::App {
  fw::Context ctx;
  const fw::Context& context() const override { return ctx; }
  // Throws so that a command which tried to open a window would not go unnoticed.
  fw::Window& create_window(const fw::WindowConfig&) override { throw std::logic_error("unused"); }
  fw::Window* window(std::string_view) override { return nullptr; }
  void emit_to(std::string_view, std::string_view, const std::string&) override {}
  void exit(int) override {}
  std::optional<std::string> restart() override { return std::nullopt; }
  fs::path data_dir() const override { return {}; }
  fs::path config_dir() const override { return {}; }
};
struct NoWindow : fw::Window {
  std::string name = "main";
  const std::string& label() const override { return name; }
  GtkWindow* gtk() const override { return nullptr; }
  WebKitWebView* view() const override { return nullptr; }
  void present() override {}
  void close() override {}
};

// Records the channel's JSON messages in order of arrival. The lock covers senders on other
// threads; the tests read the list without it, once the command has answered, so each event has to
// be sent before the answer.
struct Events : fw::ChannelSender {
  std::mutex m;
  std::vector<json> seen;
  bool send_json(const std::string& text) override {
    std::lock_guard lock(m);
    seen.push_back(json::parse(text));
    return true;
  }
  bool send_bytes(const std::string&) override { return true; }
};

// Outcome of one command: ok tells whether resolve or reject was called, value is the parsed JSON
// it was given, which for a refusal is the error text.
struct Answer {
  bool ok;
  json value;
};

// One fake server serves the whole suite and is reset before each test, while the folder, the old
// program, the signing key and the plugin are new for each. Tests script the server's replies,
// then send commands through call, or through start when they must go on while a command runs.
class Updater : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake = new test::FakeProvider(); }
  static void TearDownTestSuite() { delete fake; }
  static inline test::FakeProvider* fake = nullptr;

  void SetUp() override {
    // A skip here leaves out the test body but not TearDown, which then finds dir empty and
    // removes nothing.
    if (!test::minisign_available()) GTEST_SKIP() << "minisign is not installed";
    fake->reset();
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/ob-updater.XXXXXX";
    dir = ::mkdtemp(tmpl);
    exe = dir / "orbekhost-manager";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the plugin is made.
    std::ofstream(exe) << "old program";
    settings.endpoint = fake->https_origin() + "/releases/download/latest/latest.json";
    settings.public_key = signer.public_key();
    // A pre-release, so that the plain 1.0.0 counts as higher.
    settings.current_version = "1.0.0-beta.1";
    settings.platform_keys = platform_keys();
    settings.executable = exe;
    // No such file exists unless a test writes it, and without it the program does not count as
    // part of a system package.
    settings.package_files = dir / "package.list";
    plugin = updater_plugin(settings);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Publishes one release for linux-x86_64, so the plugin's platform keys must include that name
  // for an offer to come out. The signature goes in as given: check hands out the offer even when
  // it is worthless, and only download_and_install refuses it.
  void serve_feed(const std::string& version, const std::string& signature) {
    json feed = {
        {"version", version},
        {"notes", "Fixes"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", fake->https_origin() + "/files/new"}, {"signature", signature}}}}}};
    fake->script({{"method", "GET"}, {"path", "/releases/download/latest/latest.json"}, {"body", feed.dump()}});
  }

  Answer call(const std::string& command, json args = json::object()) {
    auto future = start(command, std::move(args));
    // The limit turns a command that never answers into a recorded failure.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }

  // Hands the command to the plugin and answers at once; the answer comes through the future.
  std::future<Answer> start(const std::string& command, json args) {
    // Shared because both callbacks hold it and may run after this function has returned. The
    // plugin must call just one of them, once: a second set_value would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    fw::InvokeRequest request;
    // The request carries the full name with the plugin's prefix, while handle below gets the bare
    // command.
    request.name = "plugin:updater|" + command;
    request.body = args.dump();
    request.resolve = [promise](const std::string& t) { promise->set_value({true, json::parse(t)}); };
    request.reject = [promise](const std::string& t) { promise->set_value({false, json::parse(t)}); };
    // Only this one reference leads to the recorder; another one gets a null channel.
    request.open_channel = [this](const std::string& ref) -> std::shared_ptr<fw::ChannelSender> {
      return ref == "__CHANNEL__:events" ? events : nullptr;
    };
    // Both objects die when start returns, often with the command still running, so the plugin may
    // use them only during handle.
    NoApp app;
    NoWindow window;
    EXPECT_TRUE(plugin->handle(app, window, command, request));
    return promise->get_future();
  }

  test::Signer signer;
  UpdaterSettings settings;
  fs::path dir, exe;
  std::unique_ptr<fw::Plugin> plugin;
  std::shared_ptr<Events> events = std::make_shared<Events>();
};

}  // namespace

TEST_F(Updater, OffersOnlyAHigherVersion) {
  serve_feed("1.0.0-beta.1", "c2ln");
  Answer same = call("check");
  ASSERT_TRUE(same.ok) << same.value;
  // Having no update is a success with a null value, not an error.
  EXPECT_TRUE(same.value.is_null());

  serve_feed("1.0.0", "c2ln");
  Answer newer = call("check");
  ASSERT_TRUE(newer.ok) << newer.value;
  EXPECT_EQ(newer.value["version"], "1.0.0");
  EXPECT_EQ(newer.value["currentVersion"], "1.0.0-beta.1");
  // The rid names this offer in the later install call; 36 is the length of a UUID in text form.
  EXPECT_EQ(newer.value["rid"].get<std::string>().size(), 36u);
}

TEST_F(Updater, InstallsAVerifiedReleaseWithProgress) {
  std::string program(200000, 'n');
  serve_feed("1.0.0", signer.sign(program));
  fake->script({{"method", "GET"}, {"path", "/files/new"}, {"body", program}});
  Answer offer = call("check");
  ASSERT_TRUE(offer.ok) << offer.value;
  Answer done = call("download_and_install", {{"rid", offer.value["rid"]}, {"onEvent", "__CHANNEL__:events"}});
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(read_file(exe), program);

  // Started, at least one Progress and Finished.
  ASSERT_GE(events->seen.size(), 3u);
  EXPECT_EQ(events->seen.front()["event"], "Started");
  std::uint64_t total = events->seen.front()["data"]["contentLength"].get<std::uint64_t>();
  EXPECT_EQ(total, program.size());
  std::uint64_t received = 0;
  // Visits what lies between the first and the last event: with five events, indexes 1 to 3.
  for (std::size_t i = 1; i + 1 < events->seen.size(); ++i) {
    EXPECT_EQ(events->seen[i]["event"], "Progress");
    // chunkLength has to be the size of one chunk, not a running total: totals of 100000 and
    // 200000 would add up to 300000 and break the bound below.
    received += events->seen[i]["data"]["chunkLength"].get<std::uint64_t>();
    EXPECT_LE(received, total);
  }
  EXPECT_EQ(received, total);
  EXPECT_EQ(events->seen.back()["event"], "Finished");
}

TEST_F(Updater, TamperedFileOrSignatureReplacesNothing) {
  std::string program = "the real program";
  std::string signature = signer.sign(program);
  struct Case {
    std::string served;
    std::string signature;
  } cases[] = {
      {"the evil program", signature},
      {program, test::Signer().sign(program)},  // signed with another key
      {program, "bm90IGEgc2lnbmF0dXJl"},
  };
  // In each case check still succeeds and the install is what fails: for other content, for a real
  // signature by a foreign key, and for text that is no signature.
  for (const auto& c : cases) {
    fake->reset();
    serve_feed("2.0.0", c.signature);
    fake->script({{"method", "GET"}, {"path", "/files/new"}, {"body", c.served}});
    Answer offer = call("check");
    ASSERT_TRUE(offer.ok) << offer.value;
    Answer done = call("download_and_install", {{"rid", offer.value["rid"]}, {"onEvent", "__CHANNEL__:events"}});
    EXPECT_FALSE(done.ok);
    EXPECT_TRUE(done.value.is_string());
    EXPECT_EQ(read_file(exe), "old program");
    // The old program is the only entry, so no partial download stays behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

TEST_F(Updater, UnknownOfferAndBrokenFeedAreRefused) {
  // A rid that no check has handed out is refused.
  Answer unknown = call("download_and_install", {{"rid", "nope"}});
  EXPECT_FALSE(unknown.ok);
  fake->script({{"method", "GET"}, {"path", "/releases/download/latest/latest.json"}, {"body", "{"}});
  EXPECT_FALSE(call("check").ok);
  fake->script({{"method", "GET"}, {"path", "/releases/download/latest/latest.json"}, {"status", 404}, {"body", ""}});
  EXPECT_FALSE(call("check").ok);
  // A feed is a few offers: one past a mebibyte is not read on, one nested a million levels deep is not parsed.
  fake->script(
      {{"method", "GET"}, {"path", "/releases/download/latest/latest.json"}, {"body", std::string(2 << 20, ' ')}});
  Answer big = call("check");
  EXPECT_FALSE(big.ok);
  // The body is two mebibytes of spaces, which is no JSON either; this message shows that the size
  // is judged first.
  EXPECT_EQ(big.value, "the update feed is too large");
  fake->script(
      {{"method", "GET"}, {"path", "/releases/download/latest/latest.json"}, {"body", std::string(1'000'000, '[')}});
  // A million brackets stay below the 1048576 bytes of a mebibyte, so this body passes the size
  // limit and it is the parser that has to refuse it.
  Answer deep = call("check");
  EXPECT_FALSE(deep.ok);
  EXPECT_EQ(deep.value, "the update feed is not JSON");
}

TEST_F(Updater, ASecondInstallWhileOneRunsIsRefused) {
  std::string program(1000, 'n');
  serve_feed("1.0.0", signer.sign(program));
  // The download answers late, so the second call arrives while the first one runs.
  fake->script({{"method", "GET"}, {"path", "/files/new"}, {"body", program}, {"delay", 1}});
  Answer offer = call("check");
  ASSERT_TRUE(offer.ok) << offer.value;
  json args = {{"rid", offer.value["rid"]}, {"onEvent", "__CHANNEL__:events"}};
  // Uses start, since call would block until the first install is over.
  auto first = start("download_and_install", args);
  // Polls for up to 3 seconds until the server has seen the file request, which proves that the
  // first install is under way before the second call is made.
  for (int i = 0; i < 300 && fake->requests_to("/files/new").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Answer second = call("download_and_install", args);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, "an update is already being installed");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Answer done = first.get();
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(read_file(exe), program);
  // One request only: the refused call did not download, and the first install completed
  // undisturbed.
  EXPECT_EQ(fake->requests_to("/files/new").size(), 1u);
}

TEST_F(Updater, AProgramOfTheSystemsPackagesIsNotReplacedAndNothingIsDownloaded) {
  // The list has one path per line, here with the running program among them.
  std::ofstream(settings.package_files) << "/.\n/usr\n" << exe.string() << "\n";
  plugin = updater_plugin(settings);
  std::string program = "the new program";
  serve_feed("1.0.0", signer.sign(program));
  fake->script({{"method", "GET"}, {"path", "/files/new"}, {"body", program}});
  Answer offer = call("check");
  ASSERT_TRUE(offer.ok) << offer.value;
  Answer done = call("download_and_install", {{"rid", offer.value["rid"]}, {"onEvent", "__CHANNEL__:events"}});
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.value, "installed by the system's package manager");
  // The refusal comes before any network or channel use: no file request and not even a Started
  // event.
  EXPECT_TRUE(fake->requests_to("/files/new").empty());
  EXPECT_TRUE(events->seen.empty());
  EXPECT_EQ(read_file(exe), "old program");
  // Two entries here, the program and the package list.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}
