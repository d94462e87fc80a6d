// The desktop's commands and supervisor against real node services (the
// `velquin` program): shares made and managed through the desktop, the
// supervisor taking a running service's port over and starting its own child
// on the same home, and a share that travels to a second node, whose download
// is polled to its end and saved where the user chose.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "apps/desktop/commands.hpp"
#include "apps/desktop/supervisor.hpp"
#include "core/store/config.hpp"
#include "tests/support/prerequisite.hpp"
#include "tests/e2e/service_support.hpp"

namespace velquin::desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// A node started apart from the desktop, on the test's ports.
void start_node(e2e::ServiceNode& node, std::vector<std::string> extra = {}) {
  node.prepare();
  // Started later with --home and --daemon only, a node listens where its configuration says.
  auto config = AppConfig::load_or_create(node.home());
  ASSERT_TRUE(config.has_value());
  config->network.default_listen_addr = node.swarm_addr();
  ASSERT_TRUE(config->save().has_value());
  node.start(std::move(extra));
  ASSERT_TRUE(node.wait_ready()) << node.log_text();
}

TEST(DesktopWithRealNodes, SharesAreManagedAndTheSupervisorTakesTheNodeOver) {
  velquin::testing::TempDir dir;
  e2e::ServiceNode a(dir.path(), "a", 4370, 4311);
  start_node(a);
  const CommandContext on_a{a.home(), {}};

  auto status = daemon_status(on_a);
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ((*status)["peer_id"], a.peer_id());
  EXPECT_EQ((*status)["api_addr"], a.api_addr());
  EXPECT_EQ((*status)["version"], "1.1.0");

  auto settings0 = update_settings(on_a, std::nullopt, "light", std::nullopt);
  ASSERT_TRUE(settings0.has_value()) << settings0.error();
  EXPECT_EQ(settings0->dump(), R"({"language":"en","theme":"light","enable_relay":true})");
  auto settings1 = get_settings(on_a);
  ASSERT_TRUE(settings1.has_value()) << settings1.error();
  EXPECT_EQ(*settings1, *settings0);

  const fs::path source = dir / "work" / "notes.txt";
  velquin::testing::spit(source, "notes for the desktop\n");
  auto created = create_share(on_a, source.string());
  ASSERT_TRUE(created.has_value()) << created.error() << a.log_text();
  const std::string share_id = (*created)["share_id"];
  EXPECT_EQ((*created)["cid"].get<std::string>().size(), 64u);
  EXPECT_EQ((*created)["manifest"]["file_size"], 22);
  auto refused = create_share(on_a, "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text.starts_with("Request failed: ")) << refused.error();

  auto own = start_download(on_a, (*created)["cid"], (*created)["access_password"]);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().text, "Request failed: cannot download your own share");

  auto downloaders = list_share_downloaders(on_a, share_id);
  ASSERT_TRUE(downloaders.has_value()) << downloaders.error();
  EXPECT_EQ(downloaders->dump(), "[]");
  EXPECT_EQ(revoke_share(on_a, share_id).value_or(nullptr), true);
  EXPECT_EQ(revoke_share(on_a, share_id).value_or(nullptr), false);
  EXPECT_EQ(reactivate_share(on_a, share_id).value_or(nullptr), true);
  auto reactivate_unknown = reactivate_share(on_a, "0b7f4c1e-3f4a-4b1e-9c2d-5e6f7a8b9c0d");
  ASSERT_FALSE(reactivate_unknown.has_value());
  EXPECT_TRUE(reactivate_unknown.error().text.starts_with("Request failed: ")) << reactivate_unknown.error();
  // An id that tries to climb out of its route stays a share id.
  EXPECT_EQ(delete_share(on_a, "../shutdown").value_or(nullptr), false);
  ASSERT_TRUE(daemon_status(on_a).has_value());
  EXPECT_EQ(delete_share(on_a, share_id).value_or(nullptr), true);
  auto shares = list_shares(on_a);
  ASSERT_TRUE(shares.has_value()) << shares.error();
  EXPECT_EQ(shares->dump(), "[]");

  // The supervisor asks the node to stop, waits for its process to end, and
  // starts its own node on the same home: same identity.
  SupervisorSettings settings;
  settings.home = a.home();
  settings.executable_dir = fs::path(VELQUIN_PROGRAM).parent_path();
  const int sink = ::open((dir / "child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(sink, 0);
  settings.child_stdout = sink;
  settings.child_stderr = sink;
  ManagedDaemonState state;
  auto ready = supervise_node_service(state, settings);
  ASSERT_TRUE(ready.has_value()) << ready.error() << velquin::testing::slurp(dir / "child.log");
  EXPECT_EQ(a.process()->wait_for(0ms), 0) << "the old node ended by itself";
  pid_t child = -1;
  {
    std::lock_guard lock(state.mutex);
    ASSERT_TRUE(state.child.has_value());
    child = state.child->pid();
  }
  auto again = daemon_status(on_a);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)["peer_id"], a.peer_id());
  EXPECT_EQ(get_settings(on_a).value_or(nullptr), *settings0);

  stop_managed_daemon(state);
  EXPECT_FALSE(process_running(child));
  auto after = daemon_status(on_a);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().text, "Velquin daemon is not running or not ready yet.");
  ::close(sink);
}

TEST(DesktopWithRealNodes, DownloadTravelsAndIsSavedWhereTheUserChose) {
  velquin::testing::TempDir dir;
  e2e::ServiceNode a(dir.path(), "a", 4370, 4311);
  e2e::ServiceNode b(dir.path(), "b", 4371, 4312);
  start_node(a);
  start_node(b, {"--bootstrap", a.swarm_addr() + "/p2p/" + a.peer_id()});
  const CommandContext on_a{a.home(), {}};
  const CommandContext on_b{b.home(), {}};

  // Two full chunks and a short one.
  const fs::path source = dir / "work" / "report.bin";
  fs::create_directories(source.parent_path());
  e2e::write_pattern_file(source, 8 * 1024 * 1024 + 4321, 11);
  auto created = create_share(on_a, source.string());
  ASSERT_TRUE(created.has_value()) << created.error() << a.log_text();
  EXPECT_EQ((*created)["manifest"]["chunk_count"], 3);

  auto started = start_download(on_b, (*created)["cid"], (*created)["access_password"]);
  if (!started && started.error().text.find("not available in this node yet") != std::string::npos) {
    VELQUIN_MISSING_PREREQUISITE("the node service cannot fetch manifests yet: " + started.error().text);
  }
  ASSERT_TRUE(started.has_value()) << started.error() << b.log_text();
  const std::int64_t task_id = (*started)["task_id"];

  // The page polls the download list until the task is completed.
  Json task;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    auto list = list_downloads(on_b);
    ASSERT_TRUE(list.has_value()) << list.error();
    for (const auto& t : *list) {
      if (t["task_id"] == task_id) task = t;
    }
    if (task.value("status", "") == "completed") break;
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_EQ(task.value("status", ""), "completed") << task.dump() << b.log_text();

  const fs::path chosen = dir / "saved" / "copy.bin";
  velquin::testing::spit(chosen, "an older file");
  auto saved = save_download_as(on_b, task_id, chosen.string());
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->dump(), "true");
  EXPECT_TRUE(e2e::files_identical(source, chosen));

  auto downloaders = list_share_downloaders(on_a, (*created)["share_id"]);
  ASSERT_TRUE(downloaders.has_value()) << downloaders.error();
  ASSERT_EQ(downloaders->size(), 1u);
  EXPECT_EQ((*downloaders)[0]["peer_id"], b.peer_id());
}

}  // namespace
}  // namespace velquin::desktop
