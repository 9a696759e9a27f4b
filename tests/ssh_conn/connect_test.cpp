// The connection cache, target resolution and jump chains against a real sshd.
#include "conn_test_util.h"

#include "support/scripted_sshd.h"

#include <signal.h>

#include <thread>

using namespace ob;
using namespace ob::test;
using namespace std::chrono_literals;

namespace {

class Connect : public ConnTest {};

Task<std::string> echo(std::shared_ptr<SshConnection> c, std::string text) {
  auto out = co_await exec_command(std::move(c), "echo " + text, 20s);
  co_return out.stdout_text;
}

// Waits (bounded) until the sshd serves no connection any more.
bool all_connections_end(const Sshd& sshd) {
  for (int i = 0; i < 250; ++i) {
    if (sshd.connection_pids().empty()) return true;
    std::this_thread::sleep_for(40ms);
  }
  return false;
}

}  // namespace

TEST_F(Connect, ConcurrentConnectsShareOneLoginAndHostSaveStartsAnew) {
  Sshd sshd({.pam_users = {{"alice", "wonderland"}}});
  trust(sshd);
  save({host("h1", sshd, "alice")});
  keyring->set("host:h1", "wonderland");
  // The peer's own readiness check is a TCP connection too; let it be logged before counting.
  for (int i = 0; i < 250 && count_lines(sshd.log(), "kex_exchange_identification") == 0; ++i)
    std::this_thread::sleep_for(20ms);

  auto a = asio::co_spawn(runtime_executor(), ssh_connect(host_target("h1")), asio::use_future);
  auto b = asio::co_spawn(runtime_executor(), ssh_connect(host_target("h1")), asio::use_future);
  auto first = a.get();
  auto second = b.get();
  EXPECT_EQ(first, second);
  EXPECT_EQ(logged_lines(sshd, "Accepted password for alice", 1), 1u);
  std::string log = sshd.log();
  EXPECT_EQ(count_lines(log, "Connection from 127.0.0.1") - count_lines(log, "kex_exchange_identification"), 1u);
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(first->spec.label, "Host h1");
  EXPECT_EQ(first->spec.account, "host:h1");

  CommandTable table;
  register_store_commands(table);
  register_ssh_commands(table);
  Host changed = host("h1", sshd, "alice");
  changed.name = "Renamed";
  auto saved = call(table, "host_save", OrderedJson{{"host", to_json(changed)}}.dump());
  ASSERT_TRUE(saved.resolved) << saved.text;

  auto third = run_task(ssh_connect(host_target("h1")));
  EXPECT_NE(third, first);
  EXPECT_EQ(third->spec.label, "Renamed");
  EXPECT_EQ(logged_lines(sshd, "Accepted password for alice", 2), 2u);
  // The old connection keeps serving its holders.
  EXPECT_TRUE(first->open());
  EXPECT_EQ(run_task(echo(first, "old")), "old\n");
  EXPECT_EQ(run_task(echo(third, "new")), "new\n");
}

TEST_F(Connect, AConnectionNoLongerOpenIsReplaced) {
  Sshd sshd;
  trust(sshd);
  save({host("k", sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""})});
  auto first = run_task(ssh_connect(host_target("k")));
  // The server ends the connection while a holder keeps it.
  sshd.signal_connections(SIGTERM);
  for (int i = 0; i < 250 && first->open(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(first->open());
  auto second = run_task(ssh_connect(host_target("k")));
  EXPECT_NE(first, second);
  EXPECT_FALSE(first->open());
  EXPECT_TRUE(second->open());
}

TEST_F(Connect, TargetsThatAreNotSshOrNotSaved) {
  Host ftp;
  ftp.id = "f";
  ftp.protocol = Protocol::ftp;
  ftp.host = "127.0.0.1";
  Host dangling;
  dangling.id = "d";
  dangling.host = "127.0.0.1";
  dangling.jump = "nowhere";
  save({ftp, dangling});
  struct Case {
    Target target;
    std::string code;
  };
  std::vector<Case> cases{
      {host_target("f"), "not_ssh"},
      {Target{Target::Kind::instance, "i1"}, "not_ssh"},
      {Target{Target::Kind::local, ""}, "not_ssh"},
      {host_target("missing"), "host_missing"},
      {host_target("d"), "host_missing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { run_task(ssh_connect(c.target)); }), c.code) << to_json(c.target).dump();
}

TEST_F(Connect, SavedHostResolvesWithDefaultPort) {
  Host h;
  h.id = "p0";
  h.name = "Zero";
  h.host = " example.invalid";
  h.user = "";
  h.start_dir = "/srv";
  h.startup = "uptime";
  h.jump = "j";
  save({h});
  ConnectSpec spec = run_task(resolve_target(host_target("p0")));
  EXPECT_EQ(spec.port, 22);
  EXPECT_EQ(spec.host, " example.invalid");
  EXPECT_EQ(spec.user, "");
  EXPECT_EQ(spec.label, "Zero");
  EXPECT_EQ(spec.start_dir, "/srv");
  EXPECT_EQ(spec.startup, "uptime");
  EXPECT_EQ(spec.jump, "j");
  EXPECT_EQ(spec.account, "host:p0");
  EXPECT_FALSE(spec.kvm_id);
}

TEST_F(Connect, ClosedPortIsRefused) {
  std::uint16_t port;
  {
    Sshd probe;
    port = probe.port();
  }
  Host h;
  h.id = "c";
  h.host = "127.0.0.1";
  h.port = port;
  save({h});
  EXPECT_EQ(error_of([&] { run_task(ssh_connect(host_target("c"))); }), "refused");
}

TEST_F(Connect, ThreeJumpHostsCarryACommandAndGoWithTheirLastHolder) {
  Sshd sshd;
  trust(sshd);
  save({hop("t", sshd, "j1"), hop("j1", sshd, "j2"), hop("j2", sshd, "j3"), hop("j3", sshd, std::nullopt)});
  {
    auto target = run_task(ssh_connect(host_target("t")));
    EXPECT_EQ(run_task(echo(target, "through")), "through\n");
    EXPECT_EQ(logged_lines(sshd, "Accepted publickey", 4), 4u);
    ASSERT_TRUE(target->jump_connection);
    EXPECT_EQ(target->jump_connection->spec.label, "Host j1");
  }
  // The cache keeps no connection alive: the target and its three jump hosts all end.
  EXPECT_TRUE(all_connections_end(sshd));
}

TEST_F(Connect, ASilentTargetDoesNotKeepItsJumpHostOnceItsLastHolderLetsGo) {
  Sshd jump_sshd, target_sshd;
  trust(jump_sshd);
  trust(target_sshd);
  save({hop("t", target_sshd, "j"), hop("j", jump_sshd, std::nullopt)});
  std::weak_ptr<ssh::Session> jump_session;
  {
    auto target = run_task(ssh_connect(host_target("t")));
    jump_session = target->jump_connection->handle;
    // The target neither answers nor closes its end of the forwarded connection any more.
    target_sshd.signal_connections(SIGSTOP);
  }
  EXPECT_TRUE(all_connections_end(jump_sshd));
  for (int i = 0; i < 250 && !jump_session.expired(); ++i) std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(jump_session.expired());
  target_sshd.signal_connections(SIGCONT);
}

TEST_F(Connect, LongChainsAndCyclesAreJumpLoops) {
  Sshd sshd;
  trust(sshd);
  save({hop("t", sshd, "j1"), hop("j1", sshd, "j2"), hop("j2", sshd, "j3"), hop("j3", sshd, "j4"),
        hop("j4", sshd, std::nullopt), hop("self", sshd, "self"), hop("a", sshd, "b"), hop("b", sshd, "a"),
        hop("x", sshd, "a")});
  for (std::string id : {"t", "self", "a", "b", "x"})
    EXPECT_EQ(error_of([&] { run_task(ssh_connect(host_target(id))); }), "jump_loop") << id;
  // Both ends of a cycle at once: neither waits for the other's lock.
  auto one = asio::co_spawn(runtime_executor(), ssh_connect(host_target("a")), asio::use_future);
  auto two = asio::co_spawn(runtime_executor(), ssh_connect(host_target("b")), asio::use_future);
  std::string both;
  for (auto* f : {&one, &two}) both += error_of([&] { f->get(); }) + " ";
  EXPECT_EQ(both, "jump_loop jump_loop ");
  EXPECT_EQ(count_lines(sshd.log(), "Accepted"), 0u);
}

TEST_F(Connect, RefusedHostKeyIsTheCheckersError) {
  Sshd sshd;
  save({host("u", sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""})});
  EXPECT_EQ(error_of([&] { run_task(ssh_connect(host_target("u"))); }), "cancelled");
  ASSERT_EQ(prompts().size(), 1u);
  EXPECT_EQ(prompts()[0]["kind"], "hostKey");
  EXPECT_EQ(count_lines(sshd.log(), "Accepted"), 0u);
}

TEST_F(Connect, AnAbandonedConnectLetsGoOfTheTarget) {
  Sshd sshd({.pam_users = {{"alice", "wonderland"}}});
  trust(sshd);
  save({host("h", sshd, "alice")});
  silent = true;
  // Long enough to reach the password question on a loaded machine; the connect is abandoned while it waits there.
  auto abandoned = run_task(with_timeout(ssh_connect(host_target("h")), 5s));
  EXPECT_FALSE(abandoned);
  silent = false;
  bool withdrawn = false;
  for (const auto& e : events.take()) withdrawn = withdrawn || e.name == "prompt-gone";
  EXPECT_TRUE(withdrawn);
  answer_with({typed("wonderland")});
  EXPECT_TRUE(run_task(ssh_connect(host_target("h")))->open());
  EXPECT_EQ(prompts().size(), 2u);
}

// A server that stops answering after the key exchange holds its target only for the step limit: the frozen login
// ends with "timeout", another host logs in meanwhile, and the connect of the same target that waited behind it
// logs in afterwards.
TEST_F(Connect, AFrozenLoginEndsWithTimeoutAndFreesItsTarget) {
  std::filesystem::path mark = file("frozen");
  ScriptedSshd frozen({"--freeze-first-login", mark.string()});
  Sshd sshd;
  trust(frozen.port());
  trust(sshd);
  Host f = host("f", sshd, "u");
  f.port = frozen.port();
  save({f, host("k", sshd, current_user(), Auth{Auth::Type::keyFile, fixture("user_ed25519").string(), ""})});
  keyring->set("host:f", "pw");

  // A short bound for the frozen login only: it is read when the session starts, before the server stops.
  set_auth_step_limit(2s);
  auto first = asio::co_spawn(runtime_executor(), ssh_connect(host_target("f")), asio::use_future);
  for (int i = 0; i < 500 && !std::filesystem::exists(mark); ++i) std::this_thread::sleep_for(20ms);
  set_auth_step_limit(ssh::SessionSettings{}.auth_step_limit);
  ASSERT_TRUE(std::filesystem::exists(mark));
  // Queued behind the frozen login, which holds the target's lock now.
  auto second = asio::co_spawn(runtime_executor(), ssh_connect(host_target("f")), asio::use_future);
  EXPECT_EQ(run_task(echo(run_task(ssh_connect(host_target("k"))), "meanwhile")), "meanwhile\n");
  EXPECT_EQ(error_of([&] { first.get(); }), "timeout");
  auto connection = second.get();
  EXPECT_EQ(run_task(exec_command(connection, "anything", 20s)).stdout_text, "served\n");
}
