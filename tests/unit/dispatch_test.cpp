/*
 * Runs commands through a CommandTable and compares the text that the caller would receive. A
 * sample table offers small commands that read one kind of argument or fail in one way; the tests
 * send them JSON bodies and check whether the call resolved and with which exact text. Refused
 * arguments and failed commands come back as unresolved outcomes, not as exceptions. The last
 * tests cover calls that overlap in time and bodies nested too deeply to parse.
 */
#include "dispatch/dispatch.h"
#include "support/command_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace ob;
using namespace std::chrono_literals;

namespace {

using test::Outcome;

Outcome call(const CommandTable& table, std::string name, std::string body, bool raw = false) {
  return test::call(table, name, body, raw);
}

// Most commands echo what they read, so the answer shows how an argument was converted. Arguments
// are checked in the order in which a command reads them: a call to fs_list that has neither key
// is refused for "id".
CommandTable sample_table() {
  CommandTable t;
  t.add("fs_list", [](Args& a) -> Task<OrderedJson> {
    auto id = a.text("id");
    auto path = a.text("path");
    co_return OrderedJson{{"id", id}, {"path", path}};
  });
  t.add("term_resize", [](Args& a) -> Task<OrderedJson> {
    // The value is dropped; reading it still refuses a call without an id.
    a.text("id");
    co_return a.u32("cols");
  });
  t.add("pick_file", [](Args& a) -> Task<OrderedJson> {
    auto dir = a.opt_text("directory");
    // An absent directory and an explicit null both end up as a null answer.
    co_return dir ? OrderedJson(*dir) : OrderedJson();
  });
  t.add("term_ack", [](Args& a) -> Task<OrderedJson> { co_return a.u64("bytes"); });
  t.add("fs_write", [](Args& a) -> Task<OrderedJson> {
    auto e = a.opt_i64("expected");
    co_return e ? OrderedJson(*e) : OrderedJson();
  });
  t.add("fs_move", [](Args& a) -> Task<OrderedJson> { co_return a.texts("paths"); });
  t.add("api_request", [](Args& a) -> Task<OrderedJson> {
    auto q = a.opt_string_map("query");
    co_return q ? OrderedJson(*q) : OrderedJson();
  });
  // The keys are out of alphabetical order on purpose, to show that the answer keeps the order of
  // insertion.
  t.add("boot", [](Args&) -> Task<OrderedJson> { co_return OrderedJson{{"b", 1}, {"a", 2}}; });
  t.add("fails", [](Args&) -> Task<OrderedJson> {
    throw AppError::make("not_found");
    // Never reached, but co_return is what makes the lambda a coroutine. Without it the exception
    // would leave the plain function call before any task existed.
    co_return nullptr;
  });
  t.add("throws", [](Args&) -> Task<OrderedJson> {
    throw std::runtime_error("broken invariant");
    co_return nullptr;
  });
  // The byte FF cannot occur in valid UTF-8, so writing this string out strictly would throw.
  t.add("bad_utf8", [](Args&) -> Task<OrderedJson> { co_return OrderedJson("\xFF"); });
  // Its answer written as JSON text by the command itself: passed on as it stands.
  t.add_text("listing", [](Args& a) -> Task<std::string> {
    auto n = a.u32("n");
    if (n == 0) throw AppError::make("not_found");
    co_return R"([{"n":)" + std::to_string(n) + "}]";
  });
  return t;
}

}  // namespace

TEST(Dispatch, ArgumentRefusals) {
  // The expected texts carry their own quotes because a refusal is itself a JSON string.
  // 4294967296 is one above the u32 maximum. Floating point numbers are refused even when whole,
  // and 1e3 is reported as 1000.0. A body that is an array has no keys, so the first one read is
  // named as absent.
  CommandTable t = sample_table();
  struct Case {
    const char* name;
    const char* body;
    const char* rejection;
  } cases[] = {
      {"fs_list", R"({"id":"local"})",
       "\"invalid args `path` for command `fs_list`: command fs_list missing required key path\""},
      {"fs_list", R"({"id":"local","path":5})",
       "\"invalid args `path` for command `fs_list`: invalid type: integer `5`, expected a string\""},
      {"fs_list", "[]", "\"invalid args `id` for command `fs_list`: command fs_list missing required key id\""},
      {"term_resize", R"({"id":"t","cols":-1})",
       "\"invalid args `cols` for command `term_resize`: invalid value: integer `-1`, expected u32\""},
      {"term_resize", R"({"id":"t","cols":4294967296})",
       "\"invalid args `cols` for command `term_resize`: invalid value: integer `4294967296`, expected u32\""},
      {"term_resize", R"({"id":"t","cols":1.0})",
       "\"invalid args `cols` for command `term_resize`: invalid type: floating point `1.0`, expected u32\""},
      {"term_ack", R"({"bytes":1e3})",
       "\"invalid args `bytes` for command `term_ack`: invalid type: floating point `1000.0`, expected u64\""},
      {"fs_move", R"({"paths":["a",1]})",
       "\"invalid args `paths` for command `fs_move`: invalid type: integer `1`, expected a string\""},
      {"api_request", R"({"query":{"a":1}})",
       "\"invalid args `query` for command `api_request`: invalid type: integer `1`, expected a string\""},
  };
  for (const auto& c : cases) {
    Outcome o = call(t, c.name, c.body);
    EXPECT_FALSE(o.resolved) << c.name << " " << c.body;
    EXPECT_EQ(o.text, c.rejection);
  }
}

TEST(Dispatch, AcceptedArgumentsAndAnswers) {
  // The counterpart of the refusals: the largest u32 passes, null counts as absent for optional
  // arguments, and an argument the command does not read, such as x for boot, is ignored.
  CommandTable t = sample_table();
  struct Case {
    const char* name;
    const char* body;
    const char* answer;
  } cases[] = {
      {"term_resize", R"({"id":"t","cols":4294967295})", "4294967295"},
      {"pick_file", "{}", "null"},
      {"pick_file", R"({"directory":null})", "null"},
      {"pick_file", R"({"directory":"/tmp"})", "\"/tmp\""},
      {"fs_write", R"({"expected":-5})", "-5"},
      {"api_request", R"({"query":null})", "null"},
      {"boot", R"({"x":1})", R"({"b":1,"a":2})"},
      {"listing", R"({"n":3})", R"([{"n":3}])"},
  };
  for (const auto& c : cases) {
    Outcome o = call(t, c.name, c.body);
    EXPECT_TRUE(o.resolved) << c.name << " " << c.body << " " << o.text;
    EXPECT_EQ(o.text, c.answer);
  }
}

TEST(Dispatch, BytesPayloadForJsonCommand) {
  // A raw body has no keys to look up, so the first argument read is refused with a message of its
  // own.
  Outcome o = call(sample_table(), "fs_list", "\x01\x02", true);
  EXPECT_EQ(o.text,
            "\"invalid args `id` for command `fs_list`: command fs_list expected a value for key id but the IPC call "
            "used a bytes payload\"");
}

TEST(Dispatch, NamesMatchExactly) {
  CommandTable t = sample_table();
  // Case, a trailing space and a mere prefix each prevent a match. The answer is plain text
  // without JSON quotes, unlike the refusals.
  for (const char* name : {"BOOT", "boot ", "Boot", "bo"}) EXPECT_EQ(call(t, name, "{}").text, "not found") << name;
}

TEST(Dispatch, FailuresSettleTheCall) {
  CommandTable t = sample_table();
  Outcome failed = call(t, "fails", "{}");
  EXPECT_FALSE(failed.resolved);
  // An AppError arrives as its JSON object, while another exception becomes a quoted string that
  // names the command.
  EXPECT_EQ(failed.text, R"({"code":"not_found"})");
  Outcome thrown = call(t, "throws", "{}");
  EXPECT_FALSE(thrown.resolved);
  EXPECT_EQ(thrown.text, "\"command throws failed: broken invariant\"");
  Outcome text_failed = call(t, "listing", R"({"n":0})");
  EXPECT_FALSE(text_failed.resolved);
  EXPECT_EQ(text_failed.text, R"({"code":"not_found"})");
  // Bytes that are not UTF-8 (a name from a server) are replaced, as in events; the answer still arrives.
  Outcome replaced = call(t, "bad_utf8", "{}");
  EXPECT_TRUE(replaced.resolved);
  // The single bad byte turns into U+FFFD, which is three bytes long in UTF-8.
  EXPECT_EQ(replaced.text, "\"\xEF\xBF\xBD\"");
}

TEST(Dispatch, CallsRunConcurrently) {
  // Ten calls that each wait until all ten have started: only concurrent tasks can all finish.
  CommandTable t;
  // Atomic, since the calls may increment and read it from different threads.
  std::atomic<int> arrived{0};
  t.add("term_write", [&](Args&) -> Task<OrderedJson> {
    ++arrived;
    // Waiting on a timer suspends only this coroutine. A blocking sleep would hold its thread and
    // could keep the remaining calls from starting.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (arrived < 10) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return nullptr;
  });
  // Declared after the table and the counter, so it is destroyed first. Futures from std::async
  // wait in their destructor, which keeps both alive until the last call ends.
  std::vector<std::future<Outcome>> futures;
  futures.reserve(10);
  // Each call blocks until its outcome is there, so each needs a thread; launch::async rules out
  // deferred execution, where the first get() would wait for calls that never began.
  for (int i = 0; i < 10; ++i)
    futures.push_back(std::async(std::launch::async, [&t] { return call(t, "term_write", "{}"); }));
  for (auto& f : futures) EXPECT_TRUE(f.get().resolved);
}

// A million nested arrays would end the process in the library's recursive reader (and again when the value is
// written out); such a body is refused like one that does not parse, and the next call is answered.
TEST(Dispatch, DeeplyNestedArgumentsAreRefusedNotRecursedInto) {
  CommandTable t = sample_table();
  std::string deep = R"({"id":"local","path":)" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}";
  Outcome o = call(t, "fs_list", deep);
  EXPECT_FALSE(o.resolved);
  // The body does contain an id, but since it is refused as a whole, the first key read is
  // reported as absent.
  EXPECT_EQ(o.text, "\"invalid args `id` for command `fs_list`: command fs_list missing required key id\"");
  Outcome next = call(t, "fs_list", R"({"id":"local","path":"/"})");
  EXPECT_TRUE(next.resolved) << next.text;
}
