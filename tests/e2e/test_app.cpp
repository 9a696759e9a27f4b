// The app with commands that only the bridge tests use; never shipped.
#include "core/events.h"
#include "lib/startup.h"

namespace {

// Adds commands that send a call's own input back through the bridge, as a JSON answer, a byte
// listing, channel messages or an event, so that a page can compare what arrives with what it
// sent. main passes this function to ob::run.
void register_test_commands(ob::CommandTable& table) {
  table.add("test_echo", [](ob::Args& a) -> ob::Task<ob::OrderedJson> {
    co_return ob::OrderedJson::parse(a.request().body);
  });
  table.add("test_echo_raw", [](ob::Args& a) -> ob::Task<ob::OrderedJson> {
    const std::string* socket = a.request().header("x-socket");
    ob::OrderedJson bytes = ob::OrderedJson::array();
    // Reading as unsigned char lists high bytes as 128 to 255, not as negative numbers.
    for (unsigned char c : a.request().body) bytes.push_back(c);
    co_return ob::OrderedJson{{"raw", a.request().raw_body}, {"socket", socket ? ob::OrderedJson(*socket) : nullptr},
                              {"bytes", bytes}};
  });
  table.add("test_channel", [](ob::Args& a) -> ob::Task<ob::OrderedJson> {
    auto channel = a.channel("channel");
    std::uint32_t count = a.u32("count");
    std::uint64_t size = a.opt_u64("size").value_or(2);  // bytes per binary message
    for (std::uint32_t i = 0; i < count; ++i) {
      if (i % 2 == 0) {
        channel->send_json(ob::OrderedJson{{"i", i}}.dump());
      } else {
        std::string bytes(size, static_cast<char>(i & 0xff));
        // The second byte carries the index above 255: message 999 starts with 231 and 3. Shorter
        // messages have no second byte to set.
        if (size > 1) bytes[1] = static_cast<char>((i >> 8) & 0xff);
        channel->send_bytes(bytes);
      }
    }
    co_return nullptr;
  });
  table.add("test_emit", [](ob::Args& a) -> ob::Task<ob::OrderedJson> {
    std::string event = a.text("event");
    auto payload = a.opt_json("payload");
    ob::emit_main(event, payload ? *payload : ob::OrderedJson(nullptr));
    co_return nullptr;
  });
}

}  // namespace

int main(int argc, char** argv) { return ob::run(argc, argv, register_test_commands); }
