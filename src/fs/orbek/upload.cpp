// Streaming an upload: a feeder reads the source into a bounded channel whose other end is the request body.
#include "fs/orbek/orbek_fs.h"

#include "core/error_map.h"

#include <algorithm>
#include <cstring>
#include <variant>

namespace ob {

namespace {

using namespace asio::experimental::awaitable_operators;

// A chunk of the file, the end of the body, or the error that must make the body fail instead of ending short.
struct BodyEnd {};
using BodyMessage = std::variant<BodyEnd, std::vector<char>, AppError>;
using BodyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, BodyMessage)>;

// Four queued chunks are the only back-pressure between the source and the network.
constexpr std::size_t channel_capacity = 4;

class ChannelSource final : public http::ByteSource {
 public:
  explicit ChannelSource(std::shared_ptr<BodyChannel> channel) : channel_(std::move(channel)) {}

  Task<std::size_t> read(char* buffer, std::size_t size) override {
    while (offset_ == chunk_.size()) {
      if (ended_) co_return 0;
      auto [ec, message] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec || std::holds_alternative<BodyEnd>(message)) {
        ended_ = true;
        co_return 0;
      }
      if (auto* error = std::get_if<AppError>(&message)) throw *error;
      chunk_ = std::move(std::get<std::vector<char>>(message));
      offset_ = 0;
    }
    std::size_t n = std::min(size, chunk_.size() - offset_);
    std::memcpy(buffer, chunk_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

 private:
  std::shared_ptr<BodyChannel> channel_;
  std::vector<char> chunk_;
  std::size_t offset_ = 0;
  bool ended_ = false;
};

struct Fed {
  std::uint64_t total = 0;
  std::optional<AppError> error;
};

// False when the receiving side is gone.
Task<bool> put(BodyChannel& channel, BodyMessage message) {
  auto [ec] = co_await channel.async_send(boost::system::error_code{}, std::move(message),
                                          asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

Task<void> feed_upload_body(ByteReader& source, BodyChannel& channel, Fed& fed) {
  for (;;) {
    // A fresh buffer each time: the full one travels through the channel without a copy.
    std::vector<char> buffer(copy_buffer_size);
    std::size_t n = 0;
    try {
      n = co_await source.read(buffer);
    } catch (const IoError& e) {
      fed.error = map_io_error(e);
    } catch (const AppError& e) {
      fed.error = e;
    }
    if (fed.error) {
      co_await put(channel, AppError::with_source("io", "abgebrochen"));
      co_return;
    }
    if (n == 0) break;
    fed.total += n;
    buffer.resize(n);
    if (!co_await put(channel, std::move(buffer))) co_return;
  }
  co_await put(channel, BodyEnd{});
}

}  // namespace

Task<std::uint64_t> upload_stream(ApiRequest request, ByteReader& source, std::uint64_t size) {
  auto channel = std::make_shared<BodyChannel>(co_await asio::this_coro::executor, channel_capacity);
  request.body = http::StreamBody{std::make_shared<ChannelSource>(channel), size};
  Fed fed;
  std::optional<AppError> request_error;
  auto send = [&]() -> Task<void> {
    try {
      co_await api_send(std::move(request));
    } catch (const AppError& e) {
      request_error = e;
    }
    // Whatever the feeder still queues has nowhere to go.
    channel->close();
  };
  // Also reached from commands, which do not run on a strand.
  co_await on_own_strand(send() && feed_upload_body(source, *channel, fed));
  if (fed.error) throw *fed.error;
  if (request_error) throw *request_error;
  // The body stopped at the announced size; whatever the source had beyond it never reached the file.
  if (fed.total > size) throw AppError::with_source("io", "the source is longer than its announced size");
  co_return fed.total;
}

}  // namespace ob
