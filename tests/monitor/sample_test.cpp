// "monitor_sample" against the private sshd: a real sample of this Linux machine, and its refusals.
#include "monitor/monitor.h"
#include "ssh_conn/conn_test_util.h"

using namespace ob;
using namespace ob::test;

namespace {

// The server is a member, so it exists before SetUp trusts it and saves it as host "h", the id
// used in the requests. Key login lets the command connect without asking for a password.
class Sample : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    trust(sshd);
    save({host("h", sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""})});
    register_monitor_commands(table);
  }
  Sshd sshd;
  CommandTable table;
};

}  // namespace

TEST_F(Sample, RealSampleOfTheServer) {
  auto o = call(table, "monitor_sample", R"({"target":{"type":"host","id":"h"}})");
  ASSERT_TRUE(o.resolved) << o.text;
  // OrderedJson keeps the members in the order they were sent; plain nlohmann::json would sort
  // them and hide a changed order.
  auto j = OrderedJson::parse(o.text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "kernel", "hostname", "cores", "cpuTotal", "cpuIdle", "memTotal",
                                            "memAvailable", "swapTotal", "swapFree", "load", "uptime", "netRx",
                                            "netTx", "disks", "processes"}));
  EXPECT_EQ(j["kernel"].get<std::string>().substr(0, 6), "Linux ");
  EXPECT_GT(j["cores"].get<std::uint32_t>(), 0u);
  // The values vary with the machine, so only relations are checked: the total includes idle time
  // and must exceed it.
  EXPECT_GT(j["cpuTotal"].get<std::uint64_t>(), j["cpuIdle"].get<std::uint64_t>());
  EXPECT_GT(j["memTotal"].get<std::uint64_t>(), 0u);
  EXPECT_GT(j["uptime"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(j["disks"].empty());
  EXPECT_GE(j["processes"].size(), 1u);
  EXPECT_LE(j["processes"].size(), process_limit);
}

TEST_F(Sample, Refusals) {
  struct Case {
    std::string body, text;
  };
  std::vector<Case> cases{
      {R"({"target":{"type":"local"}})", R"({"code":"not_ssh"})"},
      {R"({"target":{"type":"host","id":"gone"}})", R"({"code":"host_missing"})"},
      {R"({})", "\"invalid args `target`"},
  };
  for (const auto& c : cases) {
    // Only the start of the answer is compared, because the message about the missing target goes
    // on after the quoted part.
    auto o = call(table, "monitor_sample", c.body);
    EXPECT_FALSE(o.resolved);
    EXPECT_EQ(o.text.substr(0, c.text.size()), c.text) << o.text;
  }
}
