// The downloads' owner (Downloads) through the live server: the identifier rules, the
// reservation that makes two overlapping starts one transfer, the outcome of
// a failed transfer (also when the disk is too full to record it), a wrong
// password, and DELETE of a running download.
//
// The swarm task is stood in for by a port that hands out a real manifest
// (made on another home) and holds each answer until the test releases it:
// the only way to hold two starts inside the same window every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "apps/daemon/api/api_handlers.hpp"
#include "apps/daemon/api/api_test_support.hpp"
#include "apps/daemon/node/owners/downloads_test_peer.hpp"
#include "base/log.hpp"
#include "core/share/share_pipeline.hpp"
#include "tests/support/disk_fill.hpp"
#include "tests/support/test_home.hpp"

namespace velquin::daemon::testing {
namespace {

using Json = nlohmann::ordered_json;

struct Remote {
  std::string cid;
  ShareManifest manifest;
  std::string password;
};

Remote remote_share(const std::filesystem::path& dir) {
  velquin::testing::spit(dir / "remote.bin", std::string(100000, 'r'));
  velquin::testing::TempHome other;
  SharePool pool(SharePoolOptions{.workers = 1});
  auto prepared = prepare_share(other.rt(), (dir / "remote.bin").string());
  EXPECT_TRUE(prepared) << prepared.error().full();
  auto finalized = finalize_share_blocking(std::move(*prepared), pool);
  EXPECT_TRUE(finalized) << finalized.error().full();
  auto created = activate_share(other.rt(), std::move(*finalized));
  EXPECT_TRUE(created) << created.error().full();
  return Remote{created->cid, created->manifest, created->access_password};
}

template <class F>
void on_loop(LiveServer& srv, F f) {
  std::promise<void> done;
  asio::post(srv.io, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// Waits until `pred()` (run on the event loop) holds, up to thirty seconds.
template <class F>
bool eventually(LiveServer& srv, F pred) {
  for (int i = 0; i < 600; ++i) {
    bool ok = false;
    on_loop(srv, [&] { ok = pred(); });
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string start_body(const std::string& cid, const std::string& password) {
  return Json{{"cid", cid}, {"password", password}}.dump();
}

TEST(ApiDownloadTest, OverlappingStartsOfOneCidMakeOneTransfer) {
  // Owned by the server's state alone, so that its timers go before the event loop.
  auto owned = std::make_shared<GatedPort>();
  GatedPort* port = owned.get();
  LiveServerOptions opts;
  opts.port = std::move(owned);
  LiveServer srv(std::move(opts));
  const Remote remote = remote_share(srv.dir.path());
  port->manifest = remote.manifest;

  // The second start comes while the first one's manifest fetch is held; its
  // cid differs only by the blanks around it (the same cid once trimmed).
  auto first = std::async(std::launch::async, [&] {
    return srv.call(make_request("POST", "/v1/downloads", start_body(remote.cid, remote.password)));
  });
  ASSERT_TRUE(eventually(srv, [&] { return port->fetches == 1; }));
  // The test holds the download map's lock while the second start is sent: a
  // start asks for that lock before anything else, and once it waits there,
  // letting go hands the lock to it (a free lock would be taken back here).
  std::optional<AsyncMutex::Guard> map_lock;
  on_loop(srv, [&] { map_lock = DownloadsTestPeer::cids(*srv.state.downloads).mutex.try_lock(); });
  ASSERT_TRUE(map_lock);
  auto second = std::async(std::launch::async, [&] {
    return srv.call(make_request("POST", "/v1/downloads", start_body("\t" + remote.cid + " \n", remote.password)));
  });
  const bool reached = eventually(srv, [&] {
    map_lock->release();
    map_lock = DownloadsTestPeer::cids(*srv.state.downloads).mutex.try_lock();
    return !map_lock;
  });
  // The second start has the lock now and will find the first one's
  // reservation before the first can settle it; only then does the first go on.
  on_loop(srv, [&] {
    map_lock.reset();
    port->open(port->fetch_gate, srv.io.get_executor());
  });
  ASSERT_TRUE(reached) << "the second start never reached the download map";

  const HttpReply a = first.get();
  const HttpReply b = second.get();
  ASSERT_EQ(a.status, 200u) << a.body;
  ASSERT_EQ(b.status, 200u) << b.body;
  const Json ja = Json::parse(a.body), jb = Json::parse(b.body);
  EXPECT_EQ(ja["status"], "downloading");
  EXPECT_EQ(jb["status"], "already_downloading");
  EXPECT_EQ(ja["task_id"], jb["task_id"]);
  on_loop(srv, [&] {
    EXPECT_EQ(port->fetches, 1) << "the second start waited for the first instead of fetching the manifest";
    EXPECT_EQ(port->runs, 1) << "one transfer";
  });
  const std::string task = "/v1/downloads/" + std::to_string(ja["task_id"].get<std::int64_t>());
  EXPECT_NE(srv.get(task).body.find(R"("status":"downloading")"), std::string::npos);

  // The transfer fails: the task is paused with the reason, and the cid is free again.
  on_loop(srv, [&] { port->open(port->run_gate, srv.io.get_executor()); });
  ASSERT_TRUE(eventually(
      srv, [&] { return port->runs_ended == 1 && DownloadsTestPeer::cids(*srv.state.downloads).entries.empty(); }));
  const HttpReply paused = srv.get(task);
  EXPECT_NE(paused.body.find(R"("status":"paused")"), std::string::npos) << paused.body;
  EXPECT_NE(paused.body.find(R"("last_error":"download failed: no provider found")"), std::string::npos) << paused.body;
  const HttpReply again = srv.call(make_request("POST", "/v1/downloads", start_body(remote.cid, remote.password)));
  EXPECT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(Json::parse(again.body)["status"], "downloading");
  EXPECT_EQ(Json::parse(again.body)["task_id"], ja["task_id"]) << "the unfinished task is reused";
  on_loop(srv, [&] { EXPECT_EQ(port->runs, 2); });
}

TEST(ApiDownloadTest, WrongPasswordAndDeleteOfARunningDownload) {
  // Owned by the server's state alone, so that its timers go before the event loop.
  auto owned = std::make_shared<GatedPort>();
  GatedPort* port = owned.get();
  LiveServerOptions opts;
  opts.port = std::move(owned);
  LiveServer srv(std::move(opts));
  const Remote remote = remote_share(srv.dir.path());
  port->manifest = remote.manifest;
  on_loop(srv, [&] { port->open(port->fetch_gate, srv.io.get_executor()); });

  const HttpReply wrong = srv.call(make_request("POST", "/v1/downloads", start_body(remote.cid, "not it")));
  EXPECT_EQ(wrong.status, 400u);
  EXPECT_EQ(wrong.body, R"({"error":"password rejected"})");
  const HttpReply listed = srv.get("/v1/downloads");
  EXPECT_NE(listed.body.find(R"("status":"waiting_password")"), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find(R"("last_error":"password rejected")"), std::string::npos) << listed.body;
  on_loop(srv, [&] {
    EXPECT_EQ(port->runs, 0);
    EXPECT_TRUE(DownloadsTestPeer::cids(*srv.state.downloads).entries.empty());
  });

  const HttpReply started = srv.call(make_request("POST", "/v1/downloads", start_body(remote.cid, remote.password)));
  ASSERT_EQ(started.status, 200u) << started.body;
  const auto task_id = Json::parse(started.body)["task_id"].get<std::int64_t>();
  ASSERT_TRUE(eventually(srv, [&] { return port->runs == 1; }));
  const std::string task = "/v1/downloads/" + std::to_string(task_id);
  const HttpReply deleted = srv.call(make_request("DELETE", task));
  EXPECT_EQ(deleted.body, R"({"task_id":)" + std::to_string(task_id) + R"(,"deleted":true})");
  EXPECT_TRUE(eventually(srv, [&] { return port->runs_ended == 1; })) << "the transfer's wait was aborted";
  on_loop(srv, [&] { EXPECT_TRUE(DownloadsTestPeer::cids(*srv.state.downloads).entries.empty()); });
  EXPECT_EQ(srv.get(task).body, R"({"error":"download task )" + std::to_string(task_id) + R"( not found"})");
}

// Another program fills the home's disk to its last byte while a transfer
// runs: the transfer fails for want of room, and the database cannot take the
// pause either. What the user sees says at once that nothing runs (the task
// and the list show "paused" with the transfer's reason, not a "downloading"
// for ever), the log says that the pause could not be written, and once the
// disk has room again the pause is written. A later start takes the task up
// again, and drops any pause still held for it, so that none is written over
// the transfer it begins.
TEST(ApiDownloadTest, APauseTheFullDiskRefusesIsShownAtOnceAndWrittenOnceThereIsRoom) {
  velquin::testing::TempDir outer;
  const std::filesystem::path home = outer.path() / "home";
  // Before the server's threads: they must see the mount.
  TmpfsMount disk(home, 8ull << 20);
  ASSERT_TRUE(disk.mounted());
  // Owned by the server's state alone, so that its timers go before the event loop.
  auto owned = std::make_shared<GatedPort>();
  GatedPort* port = owned.get();
  const std::string no_room = "insufficient disk space: 0 B available, need at least 14.0 MB";
  port->transfer = fail(no_room);
  LiveServerOptions opts;
  opts.port = std::move(owned);
  opts.home = home;
  LiveServer srv(std::move(opts));
  ASSERT_NE(srv.port, 0);
  const Remote remote = remote_share(srv.dir.path());
  port->manifest = remote.manifest;
  on_loop(srv, [&] { port->open(port->fetch_gate, srv.io.get_executor()); });

  std::mutex m;
  std::vector<std::string> lines;
  log_set_sink([&](std::string_view line) {
    std::lock_guard lock(m);
    if (line.find("velquin::downloads:") != std::string_view::npos) lines.emplace_back(line);
  });
  struct Unsink {
    ~Unsink() { log_set_sink(nullptr); }
  } unsink;
  const auto logged = [&](const std::string& text) {
    std::lock_guard lock(m);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  };

  // The target folder is off the small disk: the start finds room there.
  const std::string body =
      Json{{"cid", remote.cid}, {"password", remote.password}, {"target_dir", (srv.dir.path() / "inbox").string()}}
          .dump();
  const HttpReply started = srv.call(make_request("POST", "/v1/downloads", body));
  ASSERT_EQ(started.status, 200u) << started.body;
  const auto task_id = Json::parse(started.body)["task_id"].get<std::int64_t>();
  const std::string id = std::to_string(task_id);
  ASSERT_TRUE(eventually(srv, [&] { return port->runs == 1; }));
  std::string error;
  const std::filesystem::path filler = velquin::testing::fill_disk(home, &error);
  ASSERT_FALSE(filler.empty()) << error;
  on_loop(srv, [&] { port->open(port->run_gate, srv.io.get_executor()); });
  ASSERT_TRUE(eventually(srv, [&] { return logged("download_pause_record_failed task_id=" + id); }))
      << "the full disk took the pause: the test did not fill it";

  const auto stored = [&] {
    return srv.with_runtime([&](AppRuntime& rt) { return rt.get_download_task_details(task_id); });
  };
  auto row = stored();
  ASSERT_TRUE(row) << row.error().full();
  EXPECT_EQ(row->status, DownloadState::Downloading) << "the row is as the transfer left it";
  const std::string reason = "download failed: " + no_room;
  const std::string shown = R"("status":"paused")";
  const std::string why = R"("last_error":")" + reason + R"(")";
  const HttpReply one = srv.get("/v1/downloads/" + id);
  EXPECT_NE(one.body.find(shown), std::string::npos) << one.body;
  EXPECT_NE(one.body.find(why), std::string::npos) << one.body;
  const HttpReply all = srv.get("/v1/downloads");
  EXPECT_NE(all.body.find(shown), std::string::npos) << all.body;
  EXPECT_NE(all.body.find(why), std::string::npos) << all.body;
  EXPECT_TRUE(logged("database or disk is full"));
  EXPECT_FALSE(logged("download_paused")) << "the reason is the task's last error, not a log line";

  std::filesystem::remove(filler);
  const auto written = [&] {
    auto r = stored();
    return r && r->status == DownloadState::Paused;
  };
  for (int i = 0; i < 600 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  row = stored();
  ASSERT_TRUE(row) << row.error().full();
  EXPECT_EQ(row->status, DownloadState::Paused) << "the pause is written once the disk has room";
  EXPECT_EQ(row->last_error, std::optional<std::string>(reason));
  EXPECT_FALSE(logged("download_pause_recorded"));

  // A pause still held when the task starts again (the disk had room for the
  // start a moment before the pause's next try) is dropped by the start.
  std::uint64_t generation = 0;
  on_loop(srv, [&] {
    generation = DownloadsTestPeer::unrecorded(*srv.state.downloads).hold(task_id, "download failed: earlier");
    port->transfer = fail("no provider found");
  });
  const HttpReply again = srv.call(make_request("POST", "/v1/downloads", body));
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(Json::parse(again.body)["task_id"], task_id) << "the unfinished task is reused";
  on_loop(srv, [&] {
    EXPECT_EQ(DownloadsTestPeer::unrecorded(*srv.state.downloads).held(task_id, generation), std::nullopt);
    EXPECT_EQ(port->runs, 2);
  });
}

// A start that takes up a paused task reads what is missing and makes the
// task "downloading" in one step. When the database refuses a write there
// (here: the chunk rows of a temporary file that is gone, as when a person
// removed it to make room), the start answers the failure and the task stays
// as it was: never "downloading" with no transfer running. Once the write is
// taken, a start goes on with the same task.
TEST(ApiDownloadTest, AStartThatFailsLeavesTheTaskAsItWasAndOneThatMarksItBeginsTheTransfer) {
  // Owned by the server's state alone, so that its timers go before the event loop.
  auto owned = std::make_shared<GatedPort>();
  GatedPort* port = owned.get();
  LiveServerOptions opts;
  opts.port = std::move(owned);
  LiveServer srv(std::move(opts));
  const Remote remote = remote_share(srv.dir.path());
  port->manifest = remote.manifest;
  on_loop(srv, [&] {
    port->open(port->fetch_gate, srv.io.get_executor());
    port->open(port->run_gate, srv.io.get_executor());
  });
  const std::string body = start_body(remote.cid, remote.password);

  const HttpReply first = srv.call(make_request("POST", "/v1/downloads", body));
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto task_id = Json::parse(first.body)["task_id"].get<std::int64_t>();
  const auto stored = [&] {
    return srv.with_runtime([&](AppRuntime& rt) { return rt.get_download_task_details(task_id); });
  };
  ASSERT_TRUE(eventually(srv, [&] { return port->runs_ended == 1; }));
  auto paused = [&] {
    auto row = stored();
    return row && row->status == DownloadState::Paused;
  };
  for (int i = 0; i < 600 && !paused(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto row = stored();
  ASSERT_TRUE(row) << row.error().full();
  ASSERT_EQ(row->status, DownloadState::Paused);
  const std::optional<std::string> reason = row->last_error;

  // A chunk recorded whose temporary file is gone, and a database that
  // refuses to let its row go.
  auto refuse = srv.with_runtime([&](AppRuntime& rt) -> Result<void> {
    const auto& db = rt.database.connection;
    VQ_TRY(db.execute(
        "INSERT INTO download_chunks (task_id, chunk_index, completed, updated_at_unix) VALUES (?1, 0, 1, 0)",
        task_id));
    VQ_TRY(
        db.execute("CREATE TEMP TRIGGER refuse_chunk_delete BEFORE DELETE ON main.download_chunks "
                   "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    return {};
  });
  ASSERT_TRUE(refuse) << refuse.error().full();

  const HttpReply refused = srv.call(make_request("POST", "/v1/downloads", body));
  EXPECT_NE(refused.status, 200u) << refused.body;
  EXPECT_NE(refused.body.find("database or disk is full"), std::string::npos) << refused.body;
  row = stored();
  ASSERT_TRUE(row) << row.error().full();
  EXPECT_EQ(row->status, DownloadState::Paused) << "nothing runs: the task stays as it was";
  EXPECT_EQ(row->last_error, reason);
  const HttpReply listed = srv.get("/v1/downloads");
  EXPECT_NE(listed.body.find(R"("status":"paused")"), std::string::npos) << listed.body;
  on_loop(srv, [&] {
    EXPECT_EQ(port->runs, 1);
    EXPECT_TRUE(DownloadsTestPeer::cids(*srv.state.downloads).entries.empty());
  });

  auto allow = srv.with_runtime([](AppRuntime& rt) -> Result<void> {
    VQ_TRY(rt.database.connection.execute("DROP TRIGGER temp.refuse_chunk_delete"));
    return {};
  });
  ASSERT_TRUE(allow) << allow.error().full();
  const HttpReply again = srv.call(make_request("POST", "/v1/downloads", body));
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(Json::parse(again.body)["task_id"], task_id) << "the paused task goes on";
  EXPECT_EQ(Json::parse(again.body)["status"], "downloading");
  EXPECT_TRUE(eventually(srv, [&] { return port->runs == 2; })) << "the start that answered the task began it";
}

TEST(ApiDownloadTest, IdentifierRules) {
  // What a start makes of the cid it is given ("" when it answers "invalid CID").
  const std::string hex64(64, 'a');
  const struct {
    const char* why;
    std::string given;
    std::string cid;
  } cases[] = {
      {"plain", hex64, hex64},
      {"blanks and a line break around", " \t" + hex64 + "\r\n", hex64},
      {"no-break space and ideographic space (U+00A0, U+3000)", "\xc2\xa0" + hex64 + "\xe3\x80\x80", hex64},
      {"upper case made lower", std::string(64, 'F'), std::string(64, 'f')},
      {"mixed case made lower", "A0b1" + std::string(60, 'C'), "a0b1" + std::string(60, 'c')},
      {"63 digits", std::string(63, 'a'), ""},
      {"65 digits", std::string(65, 'a'), ""},
      {"one letter past f", std::string(63, 'a') + "g", ""},
      {"one letter past F", std::string(63, 'A') + "G", ""},
      {"inner blank", std::string(32, 'a') + " " + std::string(31, 'a'), ""},
      {"zero-width space is not white space (U+200B)", "\xe2\x80\x8b" + hex64, ""},
      {"only blanks", " \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DownloadsTestPeer::start_cid(c.given), c.cid) << c.why;
}

}  // namespace
}  // namespace velquin::daemon::testing
