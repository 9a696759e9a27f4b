/*
 * Checks how a question to the user is raised as an event, answered by id and turned into a result
 * or an error code. The asking coroutine runs to its end in the test while a handler on the
 * recorded events plays the page and answers from inside the "prompt" event. The recorder and the
 * prompt timeout outlive a single test, so the fixture resets both first. Later tests cover
 * withdrawal by "prompt-gone", the forms an answer may take and the labels of interactive fields.
 */
#include "prompt/prompt.h"

#include "support/command_call.h"
#include "support/recorded_events.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

using namespace ob;
using namespace ob::test;
using namespace std::chrono_literals;

namespace {

// Works for "prompt" events only: the payload of "prompt-gone" is a bare JSON string without an
// "id" member, which is why handlers check the event's name first.
std::string id_of(const RecordedEvents::Event& e) { return OrderedJson::parse(e.payload)["id"].get<std::string>(); }

// In payload terms: what "password", host "h", user "u", retry false, canRemember true.
SecretPrompt secret() { return SecretPrompt{"password", "h", "u", false, true}; }

class Prompts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops events left over from an earlier test, which would spoil the counts below.
    events.take();
    // Removes the previous test's handler, which may hold references to locals that are gone by
    // now.
    events.on_event(nullptr);
    register_prompt_commands(table);
    // Far longer than any test waits; it also undoes the 200 ms that one test sets.
    set_prompt_timeout(110s);
  }
  RecordedEvents& events = RecordedEvents::install();
  CommandTable table;

  // Folds a result into one string: the values {"pw"} with remember give "answer pw, remember", no
  // values and no remember give "answer ", and a thrown AppError gives its bare code.
  std::string outcome_of(Task<Answer> ask) {
    try {
      Answer a = run_task(std::move(ask));
      std::string values;
      for (const auto& v : a.values) values += v + ",";
      return "answer " + values + (a.remember ? " remember" : "");
    } catch (const AppError& e) {
      return e.code;
    }
  }
};

}  // namespace

TEST_F(Prompts, AnAnswerGivenBeforeTheWaitIsDeliveredAndASecondIsIgnored) {
  events.on_event([&](const RecordedEvents::Event& e) {
    if (e.name != "prompt") return;
    EXPECT_TRUE(call(table, "prompt_answer",
                     R"({"id":")" + id_of(e) + R"(","answer":{"accept":true,"values":["pw"],"remember":true}})")
                    .resolved);
    // A second answer to the same id resolves with null like the first, yet the outcome below
    // still carries the first one's value.
    auto second = call(table, "prompt_answer", R"({"id":")" + id_of(e) + R"(","answer":{"accept":false}})");
    EXPECT_TRUE(second.resolved);
    EXPECT_EQ(second.text, "null");
  });
  EXPECT_EQ(outcome_of(ask_prompt(secret())), "answer pw, remember");
  auto seen = events.take();
  ASSERT_EQ(seen.size(), 1u);  // no "prompt-gone" after an answer
  // The id differs from run to run, so it is taken from the event itself. The rest is compared as
  // text, which also fixes the order of the keys.
  EXPECT_EQ(seen[0].payload,
            R"({"id":")" + id_of(seen[0]) +
                R"(","kind":"secret","what":"password","host":"h","user":"u","retry":false,"canRemember":true})");
}

TEST_F(Prompts, RefusalAndTimeOutGiveCancelledAndOnlyTheTimeOutIsWithdrawn) {
  events.on_event([&](const RecordedEvents::Event& e) {
    // The refusal carries a value on purpose: the asker must get "cancelled" and not "x".
    if (e.name == "prompt") answer_prompt(id_of(e), Answer{false, {"x"}, false});
  });
  EXPECT_EQ(outcome_of(ask_prompt(secret())), "cancelled");
  EXPECT_EQ(events.take().size(), 1u);

  events.on_event(nullptr);
  set_prompt_timeout(200ms);
  EXPECT_EQ(outcome_of(ask_prompt(HostKeyPrompt{"10.0.0.5", 22, "ssh-ed25519", "SHA256:x", std::nullopt})),
            "cancelled");
  auto seen = events.take();
  // The prompt and its withdrawal; after the refusal above there was only the prompt, as the page
  // had closed the matter itself.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].name, "prompt");
  EXPECT_NE(seen[0].payload.find(R"("previous":null)"), std::string::npos);
  EXPECT_EQ(seen[1].name, "prompt-gone");
  EXPECT_EQ(seen[1].payload, "\"" + id_of(seen[0]) + "\"");
}

TEST_F(Prompts, AnswerArgumentsAreReadBeforeTheCommandRuns) {
  std::string id;
  events.on_event([&](const RecordedEvents::Event& e) {
    if (e.name != "prompt") return;
    id = id_of(e);
    // A string where a boolean belongs fails while the arguments are read, so the prompt itself is
    // not touched.
    auto refused = call(table, "prompt_answer", R"({"id":")" + id + R"(","answer":{"accept":"yes"}})");
    EXPECT_FALSE(refused.resolved);
    EXPECT_NE(refused.text.find("invalid args `answer` for command `prompt_answer`"), std::string::npos);
    // Still pending: the array form with defaults answers it.
    EXPECT_TRUE(call(table, "prompt_answer", R"({"id":")" + id + R"(","answer":[true]})").resolved);
  });
  EXPECT_EQ(outcome_of(ask_prompt(secret())), "answer ");
  // An id that no prompt has is ignored without an error, and an empty answer object is readable
  // because its members have defaults.
  EXPECT_TRUE(call(table, "prompt_answer", R"({"id":"invented","answer":{}})").resolved);
}

TEST_F(Prompts, AnAskerThatStopsWaitingWithdrawsItsPrompt) {
  // The outer limit of 100 ms ends the wait long before the fixture's 110 s, so the withdrawal
  // comes from the abandoned task and not from the prompt's own timeout.
  bool finished = run_task(with_timeout(ask_prompt(secret()), std::chrono::milliseconds(100))).has_value();
  EXPECT_FALSE(finished);
  auto seen = events.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].name, "prompt-gone");
  EXPECT_EQ(seen[1].payload, "\"" + id_of(seen[0]) + "\"");
}

TEST(PromptForms, AnswerReadingAndInteractiveLabels) {
  struct Case {
    const char* json;
    bool readable;
  };
  // Unknown keys of an object are ignored, but an array with a fourth element is refused, and so
  // is null in place of a boolean.
  for (const auto& c : std::vector<Case>{{R"({"accept":true})", true},
                                         {R"({"accept":true,"other":5})", true},
                                         {R"([true,["a"],false])", true},
                                         {R"([true,["a"],false,1])", false},
                                         {R"({"values":[1]})", false},
                                         {R"({"remember":null})", false},
                                         {R"("yes")", false}}) {
    OrderedJson v = OrderedJson::parse(c.json);
    bool ok = true;
    try {
      answer_from_value(JsonCursor(v));
    } catch (const JsonError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.readable) << c.json;
  }
  // Blanks at the ends go first, then the closing colons: "  Code:: " becomes "Code", while "Pass
  // word :" keeps the blank that stood before its colon.
  auto fields = interactive_fields(
      {{"Password: ", false}, {"Verification code:", true}, {"  Code:: ", false}, {"Pass word :", false}});
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].label, "Password");
  EXPECT_FALSE(fields[0].echo);
  EXPECT_EQ(fields[1].label, "Verification code");
  EXPECT_TRUE(fields[1].echo);
  EXPECT_EQ(fields[2].label, "Code");
  EXPECT_EQ(fields[3].label, "Pass word ");
  EXPECT_EQ(
      to_json_text(prompt_payload("i", InteractivePrompt{"h", "u", "", "t", {fields[0]}})),
      R"({"id":"i","kind":"interactive","host":"h","user":"u","title":"","text":"t","fields":[{"label":"Password","echo":false}]})");
}
