// Provider targets: KVM machines and instances' SFTP access resolved through the fake provider.
#include "conn_test_util.h"

#include "api/api_client.h"
#include "keys/key_store.h"
#include "support/fake_provider.h"

using namespace ob;
using namespace ob::test;
using nlohmann::json;

namespace {

// Fixture that points the API client at one in-process fake HTTP provider and signs in before each
// test. A test scripts the provider's replies with answer(), and resolve() then turns a target
// into a single comparable string: the fields of the resolved spec joined by "|", or the code of
// the AppError that refused it.
class Provider : public ConnTest {
 protected:
  static FakeProvider& fake() {
    static FakeProvider provider;
    return provider;
  }

  void SetUp() override {
    ConnTest::SetUp();
    // Tests share one process, so the fake's scripts and the client's cached token are cleared
    // first; sign_in() comes last because it registers its token with the fake.
    fake().reset();
    clear_token_cache();
    ::setenv("ORBEKHOST_API_BASE_URL", (fake().http_origin() + "/api/v1").c_str(), 1);
    sign_in();
  }

  // Both sides must know the same token: the keyring holds it as the session and the fake accepts
  // it for a refresh.
  void sign_in() {
    keyring->set("session", "r1");
    fake().add_refresh_token("r1");
  }

  void answer(const std::string& path, json body, int status = 200) {
    fake().script(
        {{"method", "GET"}, {"path", "/api/v1" + path}, {"status", status}, {"body", std::move(body)}, {"times", -1}});
  }

  // An absent account or kvm_id prints as "-", and an auth type other than appKey prints as
  // "password".
  static std::string describe(const ConnectSpec& s) {
    std::string auth = s.auth.type == Auth::Type::appKey ? "appKey:" + s.auth.id : "password";
    return s.label + "|" + s.host + "|" + std::to_string(s.port) + "|" + s.user + "|" + auth + "|" +
           s.account.value_or("-") + "|" + s.kvm_id.value_or("-");
  }

  std::string resolve(Target target) {
    try {
      return describe(run_task(resolve_target(std::move(target))));
    } catch (const AppError& e) {
      return e.code;
    }
  }
};

}  // namespace

TEST_F(Provider, ResolutionTable) {
  // k5 has saved settings whose address, port and user win over the API's 192.0.2.5.
  Host saved;
  saved.id = "kvm:k5";
  saved.host = "10.0.0.9";
  saved.user = "admin";
  saved.port = 2222;
  Host unused;
  unused.id = "kvm:k6";
  unused.host = "10.0.0.9";
  save({saved, unused});
  answer("/kvm/k1", {{"name", "alpha"}, {"ipv4_address", "192.0.2.1"}, {"ipv6_address", "2001:db8::1"}});
  // An empty IPv4 address falls through to IPv6. The empty name is kept as the label, while k5's
  // numeric name gives way to "vServer".
  answer("/kvm/k2", {{"name", ""}, {"ipv4_address", ""}, {"ipv6_address", "2001:db8::2"}});
  answer("/kvm/k3", {{"ipv4_address", nullptr}, {"ipv6_address", nullptr}});
  answer("/kvm/k4", {{"ipv4_address", ""}, {"ipv6_address", ""}});
  answer("/kvm/k5", {{"name", 5}, {"ipv4_address", "192.0.2.5"}});
  answer("/kvm/k6", json::object());
  answer("/kvm/gone", {{"error", {{"code", "not_found"}, {"message", "no machine"}}}}, 404);
  answer("/instances/i1/sftp", {{"host", "sftp.example"}, {"available", true}});
  // Only a JSON boolean counts as available; the string "true" is refused although host and port
  // are present.
  answer("/instances/i2/sftp", {{"host", "sftp.example"}, {"available", "true"}, {"port", 2022}});
  answer("/instances/i3/sftp", {{"host", ""}, {"available", true}});
  // The table expects port 70000 back as 4464 (70000 - 65536), whereas i5's -1 becomes the default
  // 22 and its numeric username becomes empty.
  answer("/instances/i4/sftp", {{"host", "s"}, {"available", true}, {"port", 70000}, {"username", "u4"}});
  answer("/instances/i5/sftp", {{"host", "s"}, {"available", true}, {"port", -1}, {"username", 7}});
  struct Case {
    Target target;
    std::string expected;
  };
  using K = Target::Kind;
  std::string app = std::string("appKey:") + APP_KEY_ID;
  std::vector<Case> cases{
      {{K::kvm, "k1"}, "alpha|192.0.2.1|22|root|password|host:kvm:k1|k1"},
      {{K::kvm, "k2"}, "|2001:db8::2|22|root|password|host:kvm:k2|k2"},
      {{K::kvm, "k3"}, "no_address"},
      {{K::kvm, "k4"}, "no_address"},
      {{K::kvm, "k5"}, "vServer|10.0.0.9|2222|admin|password|host:kvm:k5|k5"},
      {{K::kvm, "k6"}, "no_address"},  // saved settings do not stand in for the address
      {{K::kvm, "gone"}, "not_found"},
      {{K::kvm, "a/b"}, "invalid_id"},
      {{K::instanceSftp, "i1"}, "SFTP|sftp.example|22||" + app + "|-|-"},
      {{K::instanceSftp, "i2"}, "sftp_unavailable"},
      {{K::instanceSftp, "i3"}, "sftp_unavailable"},
      {{K::instanceSftp, "i4"}, "SFTP|s|4464|u4|" + app + "|-|-"},
      {{K::instanceSftp, "i5"}, "SFTP|s|22||" + app + "|-|-"},
      {{K::instanceSftp, "../x"}, "invalid_id"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.target), c.expected) << to_json(c.target).dump();
  // An id containing a slash must be refused before a request leaves the client.
  EXPECT_TRUE(fake().requests_to("/api/v1/kvm/a/b").empty());
}

TEST_F(Provider, KvmCredentialsLogInOnlyWhenTheirUserMatches) {
  Sshd sshd({.pam_users = {{"alice", "wonderland"}}});
  trust(sshd);
  Host saved;
  saved.id = "kvm:m1";
  // The saved record has no host, so the address comes from the API while user and port come from
  // here.
  saved.user = "alice";
  saved.port = sshd.port();
  save({saved});
  struct Case {
    json credentials;
    int status;
    // Expected prompts, and also the expected number of remembered passwords, since only a typed
    // one is stored.
    std::size_t prompts;
  };
  std::vector<Case> cases{
      {{{"user", "alice"}, {"password", "wonderland"}}, 200, 0},
      {{{"password", "wonderland"}}, 200, 1},  // the user "root" is not the login's user
      {{{"error", {{"code", "signed_out"}, {"message", "no session"}}}}, 401, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials.dump());
    fake().reset();
    sign_in();
    answer("/kvm/m1", {{"name", "vm"}, {"ipv4_address", "127.0.0.1"}});
    answer("/kvm/m1/credentials", c.credentials, c.status);
    answer_with({typed("wonderland", true)});
    // The prompt log grows over the rounds, so only the difference belongs to this one.
    auto before = prompts().size();
    auto connection = run_task(ssh_connect(Target{Target::Kind::kvm, "m1"}));
    EXPECT_EQ(connection->spec.label, "vm");
    EXPECT_EQ(prompts().size() - before, c.prompts);
    // Provided passwords are never remembered; a typed one with "remember" is.
    EXPECT_EQ(keyring->snapshot().count("host:kvm:m1"), c.prompts);
    // A remembered password or a connection left open would let the next round succeed without its
    // prompt.
    keyring->remove("host:kvm:m1");
    forget_connection(Target{Target::Kind::kvm, "m1"});
  }
}
