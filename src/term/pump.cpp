// The output pump of one terminal: batches the channel's output to the page and waits for its acknowledgements.
#include "term/terminals.h"

#include "core/json.h"

#include <optional>

namespace ob {

namespace {

using Kind = ssh::ChannelMessage::Kind;

bool is_output(const ssh::ChannelMessage& m) { return m.kind == Kind::data || m.kind == Kind::extended; }

}  // namespace

Task<void> term_reader(std::string id, std::shared_ptr<ssh::Channel> channel, std::shared_ptr<TermSession> term,
                       std::shared_ptr<fw::ChannelSender> out) {
  std::optional<std::uint32_t> status;
  std::optional<ssh::ChannelMessage> held;
  for (;;) {
    ssh::ChannelMessage m = held ? std::move(*std::exchange(held, std::nullopt)) : co_await channel->receive();
    if (m.kind == Kind::close || m.kind == Kind::end) break;
    if (m.kind == Kind::exit_status) status = m.value;
    if (!is_output(m)) continue;

    std::string batch = std::move(m.bytes);
    while (batch.size() <= batch_limit) {
      std::optional<ssh::ChannelMessage> next = channel->try_receive();
      if (!next) {
        if (batch.size() < small_batch) break;
        // A pause rather than a receive raced against a timer: a message that arrives as the timer fires
        // must not be lost in between.
        co_await sleep_for(batch_wait);
        next = channel->try_receive();
        if (!next) break;
      }
      if (!is_output(*next)) {
        held = std::move(next);
        break;
      }
      batch += next->bytes;
    }

    term->unacked.fetch_add(batch.size());
    out->send_bytes(batch);  // a page that is gone is not our end: the channel decides that
    // A wake-up given after the check is kept, so the wait below returns at once.
    while (term->unacked.load() > output_window && !term->closed) co_await term->wakeup.wait();
  }
  remove_terminal(id);
  OrderedJson exit = OrderedJson::object();
  exit["exit"] = status ? OrderedJson(*status) : OrderedJson(nullptr);
  out->send_json(to_json_text(exit));
}

}  // namespace ob
