// Node services run as processes and driven by the program's own client:
// a share travels from one service to another, and the ways a service stops.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "apps/daemon/cli/api_client.hpp"
#include "tests/e2e/service_support.hpp"

namespace velquin::e2e {
namespace {

using namespace std::chrono_literals;

class ServiceRun : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(ServiceRun, ShareTravelsBetweenTwoServicesAndRevocationStopsIt) {
  ServiceNode a(dir.path(), "a", 4370, 4311);
  ServiceNode b(dir.path(), "b", 4371, 4312);
  a.prepare();
  b.prepare();
  a.start();
  ASSERT_TRUE(a.wait_ready()) << a.log_text();
  b.start({"--bootstrap", a.swarm_addr() + "/p2p/" + a.peer_id()});
  ASSERT_TRUE(b.wait_ready()) << b.log_text();
  EXPECT_NE(b.log_text().find("bootstrap_peer_added peer_id=" + a.peer_id()), std::string::npos);

  // 10 MiB and a bit: three chunks, the last one short. Given relative to the client's directory.
  const auto work = dir.path() / "work";
  std::filesystem::create_directories(work);
  write_pattern_file(work / "report.bin", 10 * 1024 * 1024 + 12345, 7);
  const RunResult created = a.client({"--create-share", "report.bin"}, work);
  ASSERT_EQ(created.status, 0) << created.err << a.log_text();
  auto share = kv_lines(created.out);
  ASSERT_EQ(share.size(), 4u) << created.out;
  EXPECT_EQ(share["cid"].size(), 64u);

  const RunResult listed = a.client({"--list-shares"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "share_id=" + share["share_id"] + " cid=" + share["cid"] +
                            " status=active file_size=10498105 path=" +
                            std::filesystem::canonical(work / "report.bin").string() + "\n");

  const RunResult own = a.client({"--start-download", share["cid"], "--password", share["password"]});
  EXPECT_EQ(own.status, 1);
  EXPECT_EQ(own.err, "Error: api request failed (400 Bad Request): cannot download your own share\n");

  const RunResult wrong = b.client({"--start-download", share["cid"], "--password", "not-the-password"});
  EXPECT_EQ(wrong.status, 1);
  // The provider checks the password's hash before it gives the manifest away.
  EXPECT_EQ(wrong.err, "Error: api request failed (400 Bad Request): remote manifest error: authentication failed\n")
      << b.log_text();

  std::filesystem::create_directories(work / "inbox");
  const RunResult started =
      b.client({"--start-download", share["cid"], "--password", share["password"], "--target-dir", "inbox"}, work);
  ASSERT_EQ(started.status, 0) << started.err << b.log_text();
  auto task = kv_lines(started.out);
  EXPECT_EQ(task["status"], "downloading") << "the first start of this cid: " << started.out;
  EXPECT_EQ(task["cid"], share["cid"]);

  auto done = wait_for_status(b, task["task_id"], "completed", 120s);
  EXPECT_EQ(done["progress"], "100.0%");
  EXPECT_EQ(done["chunks"], "3/3");
  EXPECT_TRUE(done["file"].ends_with("report.bin")) << done["file"];
  EXPECT_EQ(done["last_error"], "-");

  const RunResult inspected = b.client({"--inspect-download", task["task_id"]});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  auto details = kv_lines(inspected.out);
  EXPECT_EQ(details["status"], "completed");
  // The target directory was taken relative to the client, not to the service.
  EXPECT_EQ(details["final"], (work / "inbox" / done["file"]).string());
  EXPECT_TRUE(files_identical(work / "report.bin", details["final"]));
  EXPECT_EQ(details["missing_chunks"], "-");

  const RunResult verified = b.client({"--verify-download", task["task_id"]});
  ASSERT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, "task_id " + task["task_id"] + "\ncid " + share["cid"] +
                              "\nstatus completed\nfile_exists true\nfile_size_matches true\n"
                              "expected_file_size 10498105\nactual_file_size 10498105\ncompleted_chunks 3\n"
                              "expected_chunks 3\n");

  const RunResult manifest = b.client({"--get-manifest", share["cid"]});
  ASSERT_EQ(manifest.status, 0) << manifest.err;
  EXPECT_NE(manifest.out.find("\nfile_size 10498105 chunk_count 3\n"), std::string::npos) << manifest.out;

  const RunResult revoked = a.client({"--revoke-share", share["share_id"]});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "revoked true\n");
  EXPECT_EQ(a.client({"--revoke-share", share["share_id"]}).out, "revoked false\n");

  const RunResult again = b.client(
      {"--start-download", share["cid"], "--password", share["password"], "--target-dir", (work / "inbox2").string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "Error: api request failed (400 Bad Request): remote manifest error: share not found or not active\n")
      << b.log_text();

  const RunResult deleted = a.client({"--delete-share", share["share_id"]});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "deleted true\n");
  EXPECT_EQ(a.client({"--list-shares"}).out, "");
}

TEST_F(ServiceRun, ThreeWaysToStop) {
  ServiceNode a(dir.path(), "a", 4370, 4311);
  a.prepare();
  const struct {
    const char* why;
    int signal;  // 0: POST /v1/shutdown
    const char* event;
  } kWays[] = {
      {"shutdown route", 0, "INFO velquin: api_server_stopped"},
      {"SIGINT", SIGINT, "WARN velquin: shutdown_signal_received"},
      {"SIGTERM", SIGTERM, "WARN velquin: shutdown_signal_received"},
  };
  for (const auto& way : kWays) {
    std::filesystem::remove(a.log());
    a.start();
    ASSERT_TRUE(a.wait_ready()) << way.why << a.log_text();
    if (way.signal == 0) {
      auto client = daemon::ApiClient::create(a.api_addr(), HomeLayout::make(a.home()));
      auto r = client.send("POST", "/v1/shutdown", std::nullopt);
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, R"({"shutting_down":true})");
    } else {
      a.process()->signal(way.signal);
    }
    const auto status = a.process()->wait_for(30s);
    ASSERT_TRUE(status) << way.why << ": still running\n" << a.log_text();
    EXPECT_EQ(*status, 0) << way.why << "\n" << a.log_text();
    const std::string log = a.log_text();
    EXPECT_NE(log.find(way.event), std::string::npos) << way.why << "\n" << log;
    EXPECT_LT(log.find("daemon_starting listen_addr=/ip4/127.0.0.1/tcp/4311 api_listen_addr=127.0.0.1:4370 "
                       "bootstrap_retry_secs=120"),
              log.find(way.event))
        << log;
    // Nothing answers any more.
    EXPECT_EQ(a.client({"--status"}).status, 1);
  }
}

// A stop (either signal, or POST /v1/shutdown) while a 4 GiB file is being
// shared ends the service at once instead of after the share's whole pass,
// and the half-made share is recorded as a failed share: "error", with
// "share cancelled: the service stopped" in last_error, and the chunk files
// its pass wrote removed. After a restart it is still so. (The file is sparse: reading it costs
// nothing, the chunks are real.)
TEST_F(ServiceRun, AStopDuringALargeShareEndsAtOnceAndTheShareFails) {
  constexpr std::uint64_t kSize = 4ull << 30;
  ServiceNode a(dir.path(), "a", 4370, 4311);
  a.prepare();
  const auto source = dir.path() / "four-gib.bin";
  { std::ofstream(source, std::ios::binary); }
  std::filesystem::resize_file(source, kSize);

  const struct {
    const char* why;
    int signal;  // 0: POST /v1/shutdown
    const char* event;
  } kWays[] = {
      {"SIGTERM", SIGTERM, "WARN velquin: shutdown_signal_received"},
      {"SIGINT", SIGINT, "WARN velquin: shutdown_signal_received"},
      {"shutdown route", 0, "INFO velquin: api_server_stopped"},
  };
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.why);
    std::filesystem::remove(a.log());
    a.start();
    ASSERT_TRUE(a.wait_ready()) << a.log_text();
    auto client = daemon::ApiClient::create(a.api_addr(), HomeLayout::make(a.home()));
    RunResult created;
    std::thread sharing([&] { created = a.client({"--create-share", source.string()}); });

    // Stop once the pass has written chunks.
    std::string share_id;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (share_id.empty() && std::chrono::steady_clock::now() < until) {
      auto r = client.send("GET", "/v1/shares", std::nullopt);
      ASSERT_TRUE(r) << r.error().full();
      const auto shares = nlohmann::json::parse(r->body);
      for (const auto& sh : shares) {
        if (sh["status"] == "preparing" && sh["processed_chunks"].get<std::uint64_t>() > 0) share_id = sh["share_id"];
      }
      if (share_id.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(share_id.empty()) << "the share never began its pass\n" << a.log_text();

    const auto asked = std::chrono::steady_clock::now();
    if (way.signal == 0) {
      auto r = client.send("POST", "/v1/shutdown", std::nullopt);
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(r->status, 200);
    } else {
      a.process()->signal(way.signal);
    }
    const auto status = a.process()->wait_for(60s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    sharing.join();
    std::printf("%s: the service ended %.2f s after it was asked to stop\n", way.why, took);
    ASSERT_TRUE(status) << "still running\n" << a.log_text();
    EXPECT_EQ(*status, 0) << a.log_text();
    EXPECT_NE(a.log_text().find(way.event), std::string::npos) << a.log_text();
    // A generous bound for a loaded machine; the share's state below shows
    // that the pass did not run to its end.
    EXPECT_LT(took, 15.0);
    EXPECT_NE(created.status, 0) << "the share's request cannot have succeeded: " << created.out;

    // After a restart: a failed share, without the files of its pass.
    a.start();
    ASSERT_TRUE(a.wait_ready()) << a.log_text();
    auto after =
        daemon::ApiClient::create(a.api_addr(), HomeLayout::make(a.home())).send("GET", "/v1/shares", std::nullopt);
    ASSERT_TRUE(after) << after.error().full();
    nlohmann::json share;
    for (const auto& sh : nlohmann::json::parse(after->body)) {
      if (sh["share_id"] == share_id) share = sh;
    }
    ASSERT_FALSE(share.is_null()) << after->body;
    EXPECT_EQ(share["status"], "error");
    EXPECT_EQ(share["last_error"], "share cancelled: the service stopped");
    EXPECT_FALSE(std::filesystem::exists(a.home() / "chunks" / share_id))
        << "the cancelled pass's chunk files are removed";
    auto deleted = daemon::ApiClient::create(a.api_addr(), HomeLayout::make(a.home()))
                       .send("POST", "/v1/shares/" + share_id, std::string(R"({"action":"delete"})"));
    ASSERT_TRUE(deleted) << deleted.error().full();
    EXPECT_EQ(deleted->status, 200) << deleted->body;
    EXPECT_FALSE(std::filesystem::exists(a.home() / "chunks" / share_id));
    a.process()->signal(SIGTERM);
    ASSERT_TRUE(a.process()->wait_for(30s));
  }
}

TEST_F(ServiceRun, StartUpFailuresEndWithStatusOne) {
  ServiceNode a(dir.path(), "a", 4370, 4311);
  a.prepare();

  // A bootstrap address without a peer id: before "daemon_starting", nothing listens.
  a.start({"--bootstrap", "/ip4/127.0.0.1/tcp/4999"});
  auto status = a.process()->wait_for(30s);
  ASSERT_TRUE(status) << a.log_text();
  EXPECT_EQ(*status, 1);
  std::string log = a.log_text();
  EXPECT_NE(log.find("Error: bootstrap address must include /p2p/<peer_id>\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("daemon_starting"), std::string::npos) << log;

  // A second service on the same home is refused; one on another home but the
  // same API address fails when its server cannot bind.
  a.start();
  ASSERT_TRUE(a.wait_ready()) << a.log_text();
  {
    Background twin(VELQUIN_PROGRAM, {"--home", a.home().string(), "--daemon", "--listen-addr", "/ip4/127.0.0.1/tcp/0"},
                    dir.path() / "twin.log");
    auto twin_status = twin.wait_for(30s);
    ASSERT_TRUE(twin_status);
    EXPECT_EQ(*twin_status, 1);
    EXPECT_NE(testing::slurp(dir.path() / "twin.log").find("Error: another velquin node service is already running"),
              std::string::npos);
  }
  {
    ServiceNode c(dir.path(), "c", 4370, 4313);
    const RunResult made = c.client({});
    ASSERT_EQ(made.status, 0);
    c.start();
    auto c_status = c.process()->wait_for(30s);
    ASSERT_TRUE(c_status) << c.log_text();
    EXPECT_EQ(*c_status, 1);
    EXPECT_NE(c.log_text().find("Error: "), std::string::npos);
  }
  // The first service still answers.
  EXPECT_EQ(a.client({"--status"}).status, 0);
  a.process()->signal(SIGINT);
  EXPECT_EQ(a.process()->wait_for(30s), 0);
}

}  // namespace
}  // namespace velquin::e2e
