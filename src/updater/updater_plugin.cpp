// The updater plugin: the feed over the program's HTTP client, signatures checked before anything is replaced.
#include "updater/updater_plugin.h"

#include "api/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "updater.h"

#include <atomic>
#include <map>
#include <mutex>

namespace ob {

namespace {

// Serves two page commands. The check fetches the feed, picks an offer for the current version and
// platform keys and stores it in offers_ under a fresh id; download_and_install takes that id
// back, so a check has to find an offer first. Both run as spawned coroutines that resolve the
// request themselves, while run turns an escaping exception into a rejection. An install keeps a
// fixed order: take the process-wide slot, find the offer, test that the executable may be
// replaced, download within the size limit, verify the signature, replace the file.
constexpr const char* package_kind = "bin";
// A feed lists a few offers; anything near this size is not one.
constexpr std::size_t feed_limit = 1 << 20;

// The replace handler swaps invalid UTF-8 for U+FFFD; the default strict handler would throw, here
// from inside the failure path, before the page is answered.
std::string json_string(const std::string& s) { return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace); }

class Updater final : public fw::Plugin {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "updater"; }

  bool handle(fw::App&, fw::Window&, std::string_view command, fw::InvokeRequest& request) override {
    // Shared because the request outlives this call: the coroutine keeps one reference to resolve
    // it, the failure handler in run another to reject it.
    auto call = std::make_shared<fw::InvokeRequest>(std::move(request));
    if (command == "check") {
      run(call, check(call));
      return true;
    }
    if (command == "download_and_install") {
      run(call, download_and_install(call));
      return true;
    }
    return false;
  }

 private:
  // The framework's errors reach the page as plain texts.
  void run(std::shared_ptr<fw::InvokeRequest> call, Task<void> task) {
    // rethrow_exception needs a non-null pointer, so this handler relies on being called only for
    // a task that failed.
    spawn(std::move(task), [call](std::exception_ptr error) {
      std::string text = "the update failed";
      try {
        std::rethrow_exception(error);
      } catch (const AppError& e) {
        text = e.message ? *e.message : e.code;
      } catch (const std::exception& e) {
        text = e.what();
      } catch (...) {
      }
      call->reject(json_string(text));
    });
  }

  Task<std::unique_ptr<http::Response>> fetch(const std::string& url, std::optional<http::Duration> timeout) {
    if (!url.starts_with("https://")) throw std::runtime_error("updates are only fetched over HTTPS");
    http::Request request;
    request.method = "GET";
    request.url = url;
    request.timeout = timeout;
    auto response = co_await http::http_client().send(std::move(request));
    if (response->status() != 200)
      throw std::runtime_error("the update server answered with status " + std::to_string(response->status()));
    co_return response;
  }

  Task<void> check(std::shared_ptr<fw::InvokeRequest> call) {
    auto response = co_await fetch(settings_.endpoint, settings_.check_timeout);
    std::string body;
    try {
      body = co_await response->read_all(feed_limit);
    } catch (const AppError& e) {
      if (e.code != "too_large") throw;
      throw std::runtime_error("the update feed is too large");
    }
    Json feed = parse_lenient<Json>(body);
    if (feed.is_discarded()) throw std::runtime_error("the update feed is not JSON");
    auto offer = fw::updater::choose_offer(feed, settings_.current_version, settings_.platform_keys);
    if (!offer) {
      call->resolve("null");
      co_return;
    }
    // The page gets this id and display fields only; the package URL and signature stay in
    // offers_, so an install uses what the feed said, not what the page sends.
    std::string rid = new_uuid();
    {
      std::lock_guard lock(mutex_);
      offers_[rid] = *offer;
    }
    OrderedJson out = OrderedJson::object();
    out["rid"] = rid;
    out["version"] = offer->version;
    out["currentVersion"] = offer->current_version;
    out["date"] = offer->pub_date;
    out["body"] = offer->notes;
    call->resolve(to_json_text(out));
  }

  // Two installs would write the same file beside the executable and rename it over the running program. The mark is
  // the process's, not the plugin's: an install that ends in a restart outlives the plugin object.
  struct InstallSlot {
    static inline std::atomic<bool> taken{false};
    bool held = !taken.exchange(true);
    ~InstallSlot() {
      // A refused call also destroys its slot; without the test it would release the mark of the
      // install still running.
      if (held) taken = false;
    }
  };

  Task<void> download_and_install(std::shared_ptr<fw::InvokeRequest> call) {
    InstallSlot slot;
    if (!slot.held) throw std::runtime_error("an update is already being installed");
    Json args = parse_lenient<Json>(call->body);
    std::string rid =
        args.is_object() && args.contains("rid") && args["rid"].is_string() ? args["rid"].get<std::string>() : "";
    std::shared_ptr<fw::ChannelSender> events;
    if (args.is_object() && args.contains("onEvent") && args["onEvent"].is_string() && call->open_channel)
      events = call->open_channel(args["onEvent"].get<std::string>());
    std::optional<fw::updater::Offer> offer;
    {
      std::lock_guard lock(mutex_);
      // Copied out, so the lock is not held across the awaits below, and left in the map, so a
      // failed install can be tried again with the same id.
      if (auto it = offers_.find(rid); it != offers_.end()) offer = it->second;
    }
    if (!offer) throw std::runtime_error("no such update; check for updates first");
    // Done before the download, so an executable that may not be replaced costs no transfer.
    co_await run_blocking([executable = settings_.executable, package_files = settings_.package_files] {
      fw::updater::check_replaceable(executable, package_files);
    });
    auto send = [&](const OrderedJson& message) {
      if (events) events->send_json(to_json_text(message));
    };

    auto response = co_await fetch(offer->url, std::nullopt);
    auto length = response->content_length();
    if (length && *length > settings_.max_download_bytes) throw std::runtime_error("the update is too large");
    send({{"event", "Started"}, {"data", {{"contentLength", length ? OrderedJson(*length) : OrderedJson()}}}});
    std::string bytes;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      std::size_t n = co_await response->read_some(buffer.data(), buffer.size());
      if (n == 0) break;
      // The announced length may be absent or wrong, so the bytes received are counted too, before
      // they are appended.
      if (bytes.size() + n > settings_.max_download_bytes) throw std::runtime_error("the update is too large");
      bytes.append(buffer.data(), n);
      send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
    }
    // Finished marks the end of the body only; the length and signature are still unchecked, and
    // success is reported by resolve.
    send({{"event", "Finished"}});
    if (length && bytes.size() != *length) throw std::runtime_error("the update download was cut short");

    auto install = [settings = settings_, signature = offer->signature, bytes = std::move(bytes)] {
      // An exception here skips the install, so the executable is replaced only after verification
      // has returned.
      fw::updater::verify_minisign(settings.public_key, signature, bytes);
      fw::updater::install_executable(settings.executable, bytes);
    };
    co_await run_blocking(std::move(install));
    call->resolve("null");
  }

  UpdaterSettings settings_;
  std::mutex mutex_;
  std::map<std::string, fw::updater::Offer> offers_;
};

}  // namespace

std::vector<std::string> platform_keys() { return {std::string("linux-x86_64-") + package_kind, "linux-x86_64"}; }

std::unique_ptr<fw::Plugin> updater_plugin(UpdaterSettings settings) {
  return std::make_unique<Updater>(std::move(settings));
}

}  // namespace ob
