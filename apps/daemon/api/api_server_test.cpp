// The control interface against a live server on a temporary home: every
// route's answers as one table, the request checks as one table, the drain.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>

#include "apps/daemon/api/api_handlers.hpp"
#include "apps/daemon/api/api_test_support.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "core/download/download_records.hpp"
#include "core/share/share_pipeline.hpp"
#include "tests/support/prerequisite.hpp"
#include "tests/support/test_home.hpp"

namespace velquin::daemon::testing {
namespace {

using Json = nlohmann::ordered_json;

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again and the loop ends.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A share made on another node's home, as a peer would hold it.
struct RemoteShare {
  std::string cid;
  ShareManifest manifest;
  // The access password the other node gave its share, which a download start must present to be
  // accepted.
  std::string password;
};

// Uses a home of its own, so the identifier is not one of the server's own shares and the server
// treats it as a peer's. The steps are the ones a share goes through: prepare, finalize on a
// one-worker pool, activate.
RemoteShare make_remote_share(const std::filesystem::path& file) {
  velquin::testing::TempHome other;
  SharePool pool(SharePoolOptions{.workers = 1});
  auto prepared = prepare_share(other.rt(), file.string());
  EXPECT_TRUE(prepared) << prepared.error().full();
  auto finalized = finalize_share_blocking(std::move(*prepared), pool);
  EXPECT_TRUE(finalized) << finalized.error().full();
  auto created = activate_share(other.rt(), std::move(*finalized));
  EXPECT_TRUE(created) << created.error().full();
  return RemoteShare{created->cid, created->manifest, created->access_password};
}

// How a row's expected body is compared.
enum class Match { Exact, Prefix, Regex };

struct Row {
  const char* why;
  const char* method;
  std::string target;
  std::string body;
  unsigned status;
  bool json;  // content type application/json, else text/plain
  Match match;
  // Placeholders such as {share_id} are filled in before the comparison; for Match::Regex the
  // filled text is the pattern.
  std::string want;
};

TEST(ApiServerTest, EveryRouteAnswersAsItsTableSays) {
  LiveServer srv;
  ASSERT_NE(srv.port, 0);
  velquin::testing::spit(srv.dir.path() / "hello.txt", std::string(5000000, 'h'));  // two chunks
  velquin::testing::spit(srv.dir.path() / "remote.txt", "from a peer");
  const RemoteShare remote = make_remote_share(srv.dir.path() / "remote.txt");

  // The share everything below acts on, made through the API.
  const std::string hello = (srv.dir.path() / "hello.txt").string();
  // The share is made through the API rather than on the runtime, so the create reply itself is
  // checked, down to its member order.
  auto created = srv.call(make_request("POST", "/v1/shares", Json{{"path", hello}}.dump()));
  ASSERT_EQ(created.status, 200u) << created.body;
  const Json share = Json::parse(created.body);
  const std::string share_id = share["share_id"];
  const std::string cid = share["cid"];
  // ordered_json keeps the members in the order they were received, so this compares the wire
  // order of the create reply, not just the set of names.
  std::vector<std::string> keys;
  for (auto it = share.begin(); it != share.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"share_id", "cid", "access_password", "source_path", "manifest_path",
                                            "manifest"}));

  // A download task of the remote share, as a start leaves it when the password is still to come.
  const auto task_id = srv.with_runtime([&](AppRuntime& rt) {
    auto prepared = prepare_download_from_manifest(rt, remote.cid, remote.manifest, std::nullopt);
    EXPECT_TRUE(prepared) << prepared.error().full();
    return prepared->task_id;
  });
  // Sixty-four characters pass the identifier check that "abc" fails, yet name no share of this
  // node, so rows with it reach later steps.
  const std::string other_cid(64, 'a');

  // The rows run in order on shared state, and later rows rely on earlier ones. The settings rows
  // chain: "light" from one row stays under the array form. The share is revoked twice (true, then
  // false), its manifest is missing while revoked, and it is reactivated twice. The download task
  // is deleted before "deleted task is gone", and the share is deleted last, before the empty
  // list. Moving a row changes what the rows after it see.
  const std::vector<Row> rows = {
      {"status", "GET", "/v1/status", "", 200, true, Match::Exact,
       R"({"peer_id":"{peer_id}","role":"relay","listen_addr":"/ip4/127.0.0.1/tcp/0","api_addr":"127.0.0.1:0","bootstrap_retry_secs":120,"version":"1.1.0"})"},
      {"settings as configured", "GET", "/v1/settings", "", 200, true, Match::Exact,
       R"({"language":"en","theme":"dark","enable_relay":true})"},
      {"empty update changes nothing", "PUT", "/v1/settings", "{}", 200, true, Match::Exact,
       R"({"language":"en","theme":"dark","enable_relay":true})"},
      {"null member is not given", "PUT", "/v1/settings", R"({"language":null,"theme":"light"})", 200, true,
       Match::Exact, R"({"language":"en","theme":"light","enable_relay":true})"},
      {"array form of three", "PUT", "/v1/settings", R"(["",null,false])", 200, true, Match::Exact,
       R"({"language":"","theme":"light","enable_relay":false})"},
      {"array form of two is refused", "PUT", "/v1/settings", R"(["de","x"])", 422, false, Match::Prefix,
       "request body does not match the expected record: invalid length 2, expected struct UpdateSettingsRequest "
       "with 3 elements"},
      {"wrong member type", "PUT", "/v1/settings", R"({"enable_relay":"yes"})", 422, false, Match::Prefix,
       "request body does not match the expected record: `enable_relay`: invalid type: string \"yes\""},
      {"swarm info without a swarm", "GET", "/v1/swarm/info", "", 500, true, Match::Exact,
       R"({"error":"swarm command channel closed"})"},
      {"disconnect without a swarm", "POST", "/v1/swarm/disconnect", R"({"peer_id":"x"})", 400, true, Match::Exact,
       R"({"error":"swarm command channel closed"})"},
      {"disconnect without peer_id", "POST", "/v1/swarm/disconnect", "{}", 422, false, Match::Prefix,
       "request body does not match the expected record: missing field `peer_id`"},
      {"shares listed", "GET", "/v1/shares", "", 200, true, Match::Regex,
       R"(\[\{"share_id":"{share_id}","cid":"{cid}","status":"active",.*\}\])"},
      {"share of a missing file", "POST", "/v1/shares", R"({"path":"/nonexistent/file"})", 400, true, Match::Exact,
       R"({"error":"failed to canonicalize source path /nonexistent/file"})"},
      {"share of a directory", "POST", "/v1/shares", R"(["{dir}"])", 400, true, Match::Exact,
       R"({"error":"source path is not a file: {dir}"})"},
      {"share path relative", "POST", "/v1/shares", R"({"path":"hello.txt"})", 400, true, Match::Exact,
       R"({"error":"share path must be absolute: hello.txt"})"},
      {"key differing in case is unknown", "POST", "/v1/shares", R"({"Path":"/x"})", 422, false, Match::Prefix,
       "request body does not match the expected record: missing field `path`"},
      {"key given twice", "POST", "/v1/shares", R"({"path":"/x","path":"/x"})", 422, false, Match::Prefix,
       "request body does not match the expected record: duplicate field `path`"},
      {"body not JSON", "POST", "/v1/shares", "{", 400, false, Match::Prefix, "request body is not valid JSON: "},
      {"action in another case", "POST", "/v1/shares/{share_id}", R"({"action":"Revoke"})", 400, true, Match::Exact,
       R"({"error":"unsupported share action: Revoke"})"},
      {"action with a blank", "POST", "/v1/shares/{share_id}", R"({"action":"revoke "})", 400, true, Match::Exact,
       R"({"error":"unsupported share action: revoke "})"},
      {"revoke (array form)", "POST", "/v1/shares/{share_id}", R"(["revoke"])", 200, true, Match::Exact,
       R"({"share_id":"{share_id}","action":"revoke","revoked":true})"},
      {"revoke again", "POST", "/v1/shares/{share_id}", R"({"action":"revoke","extra":[1,{"a":null}]})", 200, true,
       Match::Exact, R"({"share_id":"{share_id}","action":"revoke","revoked":false})"},
      {"manifest of a revoked share never cached", "GET", "/v1/manifests/{cid}", "", 400, true, Match::Exact,
       R"({"error":"no manifest found for cid {cid}"})"},
      {"reactivate", "POST", "/v1/shares/{share_id}", R"({"action":"reactivate"})", 200, true, Match::Exact,
       R"({"share_id":"{share_id}","action":"reactivate","reactivated":true})"},
      {"reactivate an active share", "POST", "/v1/shares/{share_id}", R"({"action":"reactivate"})", 200, true,
       Match::Exact, R"({"share_id":"{share_id}","action":"reactivate","reactivated":false})"},
      {"reactivate no share", "POST", "/v1/shares/no-such-share", R"({"action":"reactivate"})", 400, true, Match::Exact,
       R"({"error":"cannot reactivate: share data has been deleted"})"},
      {"delete no share", "POST", "/v1/shares/no%20such", R"({"action":"delete"})", 200, true, Match::Exact,
       R"({"share_id":"no such","action":"delete","deleted":false})"},
      {"downloaders of a share", "GET", "/v1/shares/{share_id}/downloaders", "", 200, true, Match::Exact, "[]"},
      {"downloaders of no share", "GET", "/v1/shares/nothing/downloaders", "", 200, true, Match::Exact, "[]"},
      {"manifest of an active share", "GET", "/v1/manifests/{cid}", "", 200, true, Match::Regex,
       R"(\{"cid":"{cid}","share_id":"{share_id}","manifest":\{.*"chunk_count":2,.*\},"manifest_path":".*"\})"},
      {"manifest unknown", "GET", "/v1/manifests/abc", "", 400, true, Match::Exact,
       R"({"error":"no manifest found for cid abc"})"},
      {"downloads listed", "GET", "/v1/downloads", "", 200, true, Match::Regex,
       R"(\[\{"task_id":{task_id},"cid":"{remote_cid}","status":"waiting_password",.*\}\])"},
      {"download task", "GET", "/v1/downloads/{task_id}", "", 200, true, Match::Regex,
       R"(\{"task_id":{task_id},"cid":"{remote_cid}","status":"waiting_password","chunk_count":1,"completed_chunks":0,"temp_file_path":".*","final_file_path":".*","last_error":null,"progress_percent":0.0,"missing_chunks":\[0\]\})"},
      {"download task unknown", "GET", "/v1/downloads/999", "", 400, true, Match::Exact,
       R"({"error":"download task 999 not found"})"},
      {"download id not an integer", "GET", "/v1/downloads/abc", "", 400, false, Match::Prefix,
       "invalid download task id in path: abc"},
      {"download id past 64 bits", "GET", "/v1/downloads/9223372036854775808", "", 400, false, Match::Prefix,
       "invalid download task id in path"},
      {"path segment not decodable", "GET", "/v1/manifests/%zz", "", 400, false, Match::Prefix,
       "invalid percent-encoding in path segment"},
      {"verify unknown", "POST", "/v1/downloads/999/verify", "", 400, true, Match::Exact,
       R"({"error":"download task 999 not found"})"},
      {"delete unknown", "DELETE", "/v1/downloads/999", "", 200, true, Match::Exact,
       R"({"task_id":999,"deleted":false})"},
      {"start: identifier too short", "POST", "/v1/downloads", R"({"cid":"abc","password":"p"})", 400, true,
       Match::Exact, R"({"error":"invalid CID"})"},
      {"start: identifier of one's own share", "POST", "/v1/downloads",
       R"({"cid":" {cid}\n","password":"p","target_dir":null})", 400, true, Match::Exact,
       R"({"error":"cannot download your own share"})"},
      {"start: relative target", "POST", "/v1/downloads", R"({"cid":"{other_cid}","password":"p","target_dir":"x"})",
       400, true, Match::Exact, R"({"error":"target directory must be absolute: x"})"},
      {"start: no swarm", "POST", "/v1/downloads", R"(["{other_cid}","p"])", 400, true, Match::Exact,
       R"({"error":"swarm command channel closed"})"},
      {"start: no password", "POST", "/v1/downloads", R"({"cid":"{other_cid}"})", 422, false, Match::Prefix,
       "request body does not match the expected record: missing field `password`"},
      {"start: no JSON content type", "POST", "/v1/downloads", "", 415, false, Match::Exact,
       "request body must have the content type application/json"},
      {"delete the task", "DELETE", "/v1/downloads/{task_id}", "", 200, true, Match::Exact,
       R"({"task_id":{task_id},"deleted":true})"},
      {"deleted task is gone", "GET", "/v1/downloads/{task_id}", "", 400, true, Match::Exact,
       R"({"error":"download task {task_id} not found"})"},
      {"no route", "GET", "/v1/nothing", "", 404, false, Match::Prefix, "no route for /v1/nothing"},
      {"trailing slash is another path", "GET", "/v1/status/", "", 404, false, Match::Prefix, "no route"},
      {"GET on the shutdown route", "GET", "/v1/shutdown", "", 405, false, Match::Prefix,
       "method GET is not allowed for /v1/shutdown"},
      {"delete the share", "POST", "/v1/shares/{share_id}", R"({"action":"delete"})", 200, true, Match::Exact,
       R"({"share_id":"{share_id}","action":"delete","deleted":true})"},
      {"no shares left", "GET", "/v1/shares", "", 200, true, Match::Exact, "[]"},
  };

  // No key is a part of another ("{cid}" does not occur inside "{remote_cid}"), so the order of
  // the replacements does not matter.
  const std::vector<std::pair<std::string, std::string>> vars = {{"{peer_id}", srv.peer_id},
                                                                 {"{share_id}", share_id},
                                                                 {"{cid}", cid},
                                                                 {"{remote_cid}", remote.cid},
                                                                 {"{task_id}", std::to_string(task_id)},
                                                                 {"{other_cid}", other_cid},
                                                                 {"{dir}", srv.dir.path().string()}};
  auto fill = [&](std::string s) {
    for (const auto& [k, v] : vars) s = replace_all(std::move(s), k, v);
    return s;
  };
  for (const auto& row : rows) {
    // The target, the body and the expected text are all filled, because identifiers appear in
    // paths, bodies and replies.
    HttpRequest req = make_request(row.method, fill(row.target), fill(row.body));
    // The 415 row is found by its status; clearing the content type is what makes the server
    // refuse it.
    if (row.status == 415) req.content_type = "";
    const HttpReply got = srv.call(req);
    const std::string want = fill(row.want);
    EXPECT_EQ(got.status, row.status) << row.why << ": " << got.body;
    // Checked on every row, including the plain-text refusals, so a route that answers JSON where
    // a refusal is expected fails here.
    EXPECT_EQ(got.content_type, row.json ? "application/json" : "text/plain; charset=utf-8") << row.why;
    // The clients read a reply whole at the length it announces.
    EXPECT_EQ(got.content_length, got.body.size()) << row.why;
    switch (row.match) {
      case Match::Exact: EXPECT_EQ(got.body, want) << row.why; break;
      case Match::Prefix: EXPECT_TRUE(got.body.starts_with(want)) << row.why << ": " << got.body; break;
      case Match::Regex:
        EXPECT_TRUE(std::regex_match(got.body, std::regex(want))) << row.why << ": " << got.body;
        break;
    }
  }

  // The settings rows reached the file as well.
  auto reloaded = AppConfig::load_or_create(srv.home.root);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->user.language, "");
  EXPECT_EQ(reloaded->user.theme, "light");
  EXPECT_FALSE(reloaded->network.enable_relay);
}

// Every failure of the routes' own tables, by route and step: the status is
// the one the route gives that step, whatever the error's kind (a database
// that fails is answered 400 where the route's table says so and 500 where
// it says that). The faults are real where they can be: a table renamed away
// makes every statement on it fail, a trigger makes the database refuse one
// write, a directory where the configuration file goes makes its rewrite
// fail, full disks refuse a share's chunks and a download's room.
TEST(ApiServerTest, EachFailureIsAnsweredWithTheStatusItsRouteGivesItsStep) {
  // Both mounts are made before LiveServer starts its threads. The chunk folder holds 256 KiB, too
  // little for big.bin's 1 MiB, and the small folder holds 64 KiB.
  velquin::testing::TempDir outer;
  // Before the server's threads, which must see the mounts: the home's chunk
  // folder has room for small shares only, a target folder none for a download.
  TmpfsMount chunks_disk(outer.path() / "home" / "chunks", 256u << 10);
  TmpfsMount small_disk(outer.path() / "small", 64u << 10);
  ASSERT_TRUE(chunks_disk.mounted() && small_disk.mounted());
  // Owned by the server's state alone, so that its timers go before the event loop.
  auto owned = std::make_shared<GatedPort>();
  // Ownership moves into the options below, so the lambdas use this raw pointer, and every touch
  // of the port goes through the loop.
  GatedPort* port = owned.get();
  LiveServerOptions opts;
  opts.port = std::move(owned);
  opts.home = outer.path() / "home";
  LiveServer srv(std::move(opts));
  ASSERT_NE(srv.port, 0);
  for (const char* name : {"hello.txt", "second.txt"}) velquin::testing::spit(srv.dir.path() / name, "hello");
  // Larger than the 256 KiB chunk disk, for the row where the share fails with "No space left on
  // device".
  velquin::testing::spit(srv.dir.path() / "big.bin", std::string(1u << 20, 'b'));
  velquin::testing::spit(srv.dir.path() / "remote.txt", "from a peer");
  velquin::testing::spit(srv.dir.path() / "other.txt", "from another peer");
  const RemoteShare remote = make_remote_share(srv.dir.path() / "remote.txt");
  // A second remote share, whose manifest the disk-space row has the port answer with.
  const RemoteShare other = make_remote_share(srv.dir.path() / "other.txt");
  const std::string hello = (srv.dir.path() / "hello.txt").string();
  auto created = srv.call(make_request("POST", "/v1/shares", Json{{"path", hello}}.dump()));
  ASSERT_EQ(created.status, 200u) << created.body;
  const Json share = Json::parse(created.body);
  const std::string share_target = "/v1/shares/" + std::string(share["share_id"]);
  const auto task_id = srv.with_runtime([&](AppRuntime& rt) {
    auto prepared = prepare_download_from_manifest(rt, remote.cid, remote.manifest, std::nullopt);
    EXPECT_TRUE(prepared) << prepared.error().full();
    return prepared->task_id;
  });
  const std::string task = "/v1/downloads/" + std::to_string(task_id);
  // Read on the loop like everything else on the runtime, so the test thread never touches the
  // runtime directly.
  const std::filesystem::path config_path = srv.with_runtime([](AppRuntime& rt) { return rt.config.config_path; });
  // The swarm's stand-in answers at once, with `remote`'s manifest unless a row says otherwise.
  srv.with_runtime([&](AppRuntime&) {
    // All three gates are opened here, so the port's fetch, info and run calls answer at once
    // instead of being held.
    port->manifest = remote.manifest;
    port->open(port->fetch_gate, srv.io.get_executor());
    port->open(port->info_gate, srv.io.get_executor());
    port->open(port->run_gate, srv.io.get_executor());
    return 0;
  });

  using Step = std::function<void()>;
  using Fault = std::pair<Step, Step>;  // made before the request, undone after it
  // Makes a Step rather than running now, so each fault is created just before its request and
  // undone just after it.
  auto sql = [&srv](std::string statement) {
    return [&srv, statement] {
      auto r = srv.with_runtime([&](AppRuntime& rt) { return rt.database.connection.exec(statement); });
      EXPECT_TRUE(r) << statement << ": " << r.error().full();
    };
  };
  // With the table renamed, every statement that names it fails; the undo renames it back under
  // its own name.
  auto away = [&sql](const std::string& table) {
    return Fault{sql("ALTER TABLE " + table + " RENAME TO " + table + "_away"),
                 sql("ALTER TABLE " + table + "_away RENAME TO " + table)};
  };
  // The database refuses `event` on `table` (when `when` holds of the row) with `text`.
  auto refuse = [&sql](const std::string& event, const std::string& table, const std::string& when,
                       const std::string& text) {
    // A temporary trigger fires before the matching write and aborts it with `text`, which the
    // route passes on as its error. The trigger is always named "refuse", so only one can exist at
    // a time and each undo drops it.
    return Fault{sql("CREATE TEMP TRIGGER refuse BEFORE " + event + " ON main." + table + " " + when +
                     " BEGIN SELECT RAISE(ABORT, '" + text + "'); END"),
                 sql("DROP TRIGGER temp.refuse")};
  };
  // Sets what the swarm's stand-in answers, on the loop; undone after the request.
  auto port_does = [&srv, port](std::function<void(GatedPort&)> make, std::function<void(GatedPort&)> undo) {
    auto on_loop = [&srv, port](std::function<void(GatedPort&)> f) {
      return [&srv, port, f] {
        srv.with_runtime([&](AppRuntime&) {
          f(*port);
          return 0;
        });
      };
    };
    return Fault{on_loop(std::move(make)), on_loop(std::move(undo))};
  };
  // The undo puts back a default-constructed result, the value the port starts with.
  auto disconnect_fails = [&port_does](ContextError error) {
    return port_does([error](GatedPort& p) { p.disconnect = std::unexpected(error); },
                     [](GatedPort& p) { p.disconnect = {}; });
  };
  // The file is moved aside and a directory put in its place, with something inside it, so
  // rewriting the configuration fails. The undo removes the directory and puts the original file
  // back.
  const Fault config_unwritable{[&config_path] {
                                  std::filesystem::rename(config_path, config_path.string() + ".kept");
                                  std::filesystem::create_directories(config_path / "in-the-way");
                                },
                                [&config_path] {
                                  std::filesystem::remove_all(config_path);
                                  std::filesystem::rename(config_path.string() + ".kept", config_path);
                                }};
  // For rows whose failure comes from the request itself, such as an unknown identifier.
  const Fault nothing{[] {}, [] {}};
  // A chunk recorded for the task, and a database that refuses to let it go
  // (the task's files are gone, so its missing chunks drop the records).
  Fault chunk_records_refused = refuse("DELETE", "download_chunks", "", "database or disk is full");
  // The original trigger step is copied into the lambda before .first is reassigned, so the new
  // step calls it rather than itself. INSERT OR IGNORE leaves an existing record alone instead of
  // failing.
  chunk_records_refused.first = [&sql, task_id, make = chunk_records_refused.first] {
    sql("INSERT OR IGNORE INTO download_chunks (task_id, chunk_index, completed, updated_at_unix) VALUES (" +
        std::to_string(task_id) + ", 0, 1, 0)")();
    make();
  };
  // target_dir is left out unless it is given, so the route's default directory is used.
  auto start = [](const std::string& cid, const std::string& password, std::optional<std::string> target = {}) {
    Json body{{"cid", cid}, {"password", password}};
    if (target) body["target_dir"] = *target;
    return body.dump();
  };
  const std::string other_cid(64, 'a');
  const std::string disconnect = R"({"peer_id":"x"})";

  // Each case names a route and a step; for "start" the step carries its number in the start
  // sequence. Step 6 asks for other_cid while the port answers with remote's manifest, so the hash
  // does not match. Step 8 swaps in other's manifest for a folder with no room. The disconnect
  // cases show that the status does not change with the error's kind.
  const struct {
    const char* route;
    const char* step;  // and what failed there
    const char* method;
    std::string target;
    std::string body;
    Fault failure;
    unsigned status;
    std::string error;  // the reply's `error`; empty: any text
    bool part = false;  // `error` is only a part of it
  } kCases[] = {
      {"settings", "the configuration file cannot be written", "PUT", "/v1/settings", R"({"theme":"light"})",
       config_unwritable, 500, "failed to write config file " + config_path.string()},
      {"swarm info", "the swarm task is gone", "GET", "/v1/swarm/info", "",
       port_does([](GatedPort& p) { p.info_error = ContextError("swarm reply channel closed"); },
                 [](GatedPort& p) { p.info_error.reset(); }),
       500, "swarm reply channel closed"},
      {"disconnect", "not a peer id", "POST", "/v1/swarm/disconnect", disconnect,
       disconnect_fails(ContextError(ErrorKind::InvalidArgument, "invalid peer ID: x")), 400, "invalid peer ID: x"},
      {"disconnect", "the swarm task is gone", "POST", "/v1/swarm/disconnect", disconnect,
       disconnect_fails(ContextError(ErrorKind::Unavailable, "swarm command channel closed")), 400,
       "swarm command channel closed"},
      {"disconnect", "a failure without a kind", "POST", "/v1/swarm/disconnect", disconnect,
       disconnect_fails(ContextError("swarm reply channel closed")), 400, "swarm reply channel closed"},

      {"shares", "the share table fails", "GET", "/v1/shares", "", away("shares"), 500, ""},
      {"downloaders", "their table fails", "GET", share_target + "/downloaders", "", away("share_downloads"), 500, ""},
      {"manifest", "no share and no cached manifest", "GET", "/v1/manifests/abc", "", nothing, 400,
       "no manifest found for cid abc"},
      {"manifest", "the lookup fails", "GET", "/v1/manifests/" + std::string(share["cid"]), "", away("shares"), 400,
       ""},
      {"downloads", "the task table fails", "GET", "/v1/downloads", "", away("download_tasks"), 500, ""},
      {"task", "details: no such task", "GET", "/v1/downloads/999", "", nothing, 400, "download task 999 not found"},
      {"task", "details: the task table fails", "GET", task, "", away("download_tasks"), 400,
       "download task " + std::to_string(task_id) + " not found"},
      {"task", "details: its manifest cannot be looked up", "GET", task, "", away("cached_manifests"), 400, ""},
      {"task", "missing chunks: the database refuses a write", "GET", task, "", chunk_records_refused, 500,
       "database or disk is full"},
      {"delete task", "the deletion fails", "DELETE", task, "", away("download_secrets"), 400, ""},
      {"verify", "no such task", "POST", "/v1/downloads/999/verify", "", nothing, 400, "download task 999 not found"},
      {"verify", "the task table fails", "POST", task + "/verify", "", away("download_tasks"), 400, ""},

      {"create share", "prepare: no such file", "POST", "/v1/shares", R"({"path":"/nonexistent/file"})", nothing, 400,
       "failed to canonicalize source path /nonexistent/file"},
      {"create share", "prepare: the share table fails", "POST", "/v1/shares", Json{{"path", hello}}.dump(),
       away("shares"), 400, ""},
      {"create share", "pass: the disk is full", "POST", "/v1/shares",
       Json{{"path", (srv.dir.path() / "big.bin").string()}}.dump(), nothing, 500, "No space left on device", true},
      {"create share", "activation: the database refuses it", "POST", "/v1/shares",
       Json{{"path", (srv.dir.path() / "second.txt").string()}}.dump(),
       refuse("UPDATE OF status", "shares", "WHEN NEW.status = 'active'", "database is locked"), 500,
       "database is locked"},
      {"share action", "none of the three", "POST", share_target, R"({"action":"Revoke"})", nothing, 400,
       "unsupported share action: Revoke"},
      {"share action", "revoke: the share table fails", "POST", share_target, R"({"action":"revoke"})", away("shares"),
       400, ""},
      {"share action", "delete: the share table fails", "POST", share_target, R"({"action":"delete"})", away("shares"),
       400, ""},
      {"share action", "reactivate: its data has been deleted", "POST", "/v1/shares/x", R"({"action":"reactivate"})",
       nothing, 400, "cannot reactivate: share data has been deleted"},
      {"share action", "reactivate: the share table fails", "POST", share_target, R"({"action":"reactivate"})",
       away("shares"), 400, ""},

      {"start", "1: not an identifier", "POST", "/v1/downloads", start("abc", "p"), nothing, 400, "invalid CID"},
      {"start", "3: the identifier of an own active share", "POST", "/v1/downloads", start(share["cid"], "p"), nothing,
       400, "cannot download your own share"},
      {"start", "5: the manifest fetch fails", "POST", "/v1/downloads", start(remote.cid, remote.password),
       port_does([](GatedPort& p) { p.fetch_error = ContextError(ErrorKind::Unavailable, "no provider available"); },
                 [](GatedPort& p) { p.fetch_error.reset(); }),
       400, "no provider available"},
      {"start", "6: the manifest does not hash to the identifier", "POST", "/v1/downloads", start(other_cid, "p"),
       nothing, 400, "manifest integrity check failed: expected CID " + other_cid + ", got " + remote.cid},
      {"start", "7: the task cannot be prepared", "POST", "/v1/downloads", start(remote.cid, remote.password),
       away("download_tasks"), 400, ""},
      {"start", "8: too little room in the target folder", "POST", "/v1/downloads",
       start(other.cid, other.password, (outer.path() / "small").string()),
       port_does([m = other.manifest](GatedPort& p) { p.manifest = m; },
                 [m = remote.manifest](GatedPort& p) { p.manifest = m; }),
       400, "insufficient disk space: ", true},
      {"start", "9: the password cannot be checked", "POST", "/v1/downloads", start(remote.cid, remote.password),
       away("download_secrets"), 400, ""},
      {"start", "9: the password is not accepted", "POST", "/v1/downloads", start(remote.cid, "not it"), nothing, 400,
       "password rejected"},
      {"start", "10: the task cannot be made downloading", "POST", "/v1/downloads", start(remote.cid, remote.password),
       refuse("UPDATE OF status", "download_tasks", "WHEN NEW.status = 'downloading'", "database or disk is full"), 500,
       "database or disk is full"},
  };
  // The fault is undone before the assertions, so an ASSERT that ends the test still leaves the
  // tables, trigger and file as they were.
  for (const auto& c : kCases) {
    const std::string why = std::string(c.route) + ", " + c.step;
    c.failure.first();
    const HttpReply got = srv.call(make_request(c.method, c.target, c.body));
    c.failure.second();
    EXPECT_EQ(got.status, c.status) << why << ": " << got.body;
    EXPECT_EQ(got.content_type, "application/json") << why;
    // Parsing without exceptions turns a body that is not JSON into a value the ASSERT rejects, so
    // the message shows the body instead of the test throwing.
    const Json body = Json::parse(got.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string()) << why << ": " << got.body;
    const std::string error = body["error"];
    // With `part` set, the error need only contain the text; an empty error with `part` unset
    // accepts any text.
    if (c.part) {
      EXPECT_NE(error.find(c.error), std::string::npos) << why << ": " << error;
    } else if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << why;
    }
  }
  // Each failure undone, the routes answer again.
  EXPECT_EQ(srv.get(task).status, 200u);
  EXPECT_EQ(srv.get("/v1/shares").status, 200u);
  EXPECT_EQ(srv.call(make_request("PUT", "/v1/settings", R"({"theme":"light"})")).status, 200u);
  const HttpReply resumed = srv.call(make_request("POST", "/v1/downloads", start(remote.cid, remote.password)));
  EXPECT_EQ(resumed.status, 200u) << resumed.body;
}

// A client that sends `head` on its own connection and then only reads.
class RawClient {
 public:
  // Uses its own io_context and blocking calls, and writes the whole head at once. The server then
  // sees exactly that head and nothing more.
  RawClient(unsigned short port, const std::string& head) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(sock_, asio::buffer(head));
    // Taken after the head is written, so `after` measures from the last byte sent.
    sent_ = std::chrono::steady_clock::now();
  }

  struct Outcome {
    std::string reply;                // what the server sent
    bool closed_by_server = false;    // false: `limit` ran out first
    std::chrono::milliseconds after;  // since the head was sent
  };

  // Reads until the server closes the connection, at most `limit`.
  Outcome read_to_end(std::chrono::seconds limit) {
    Outcome out;
    char buf[4096];
    ::timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // SO_RCVTIMEO bounds each recv, not the total. When it runs out with nothing read, recv
    // returns -1 with an errno other than ECONNRESET, and closed_by_server stays false. A return
    // of 0 means an orderly close by the server.
    for (;;) {
      const auto n = ::recv(sock_.native_handle(), buf, sizeof buf, 0);
      if (n <= 0) {
        out.closed_by_server = n == 0 || errno == ECONNRESET;
        break;
      }
      out.reply.append(buf, static_cast<std::size_t>(n));
    }
    out.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent_);
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  std::chrono::steady_clock::time_point sent_;
};

TEST(ApiServerTest, RequestsFromOutsideTheNodesOwnClientsAreRefusedAndChangeNothing) {
  LiveServerOptions opts;
  // A 1 s read bound keeps the slow-head case at the end short; the check at the end still holds
  // it to at least 500 ms.
  opts.read_timeout = std::chrono::milliseconds(1000);
  LiveServer srv(opts);
  ASSERT_NE(srv.port, 0);
  velquin::testing::spit(srv.dir.path() / "kept.txt", "kept");
  const std::string kept = (srv.dir.path() / "kept.txt").string();
  auto created = srv.call(make_request("POST", "/v1/shares", Json{{"path", kept}}.dump()));
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string share_id = Json::parse(created.body)["share_id"];
  const std::string port = std::to_string(srv.port);
  // Snapshots taken after the share exists; comparing them at the end shows that no refused
  // request changed anything.
  const std::string shares_before = srv.get("/v1/shares").body;
  const std::string settings_before = srv.get("/v1/settings").body;

  struct Case {
    const char* why;
    HttpRequest request;
    unsigned status;
    std::string body_start;
  };
  // Copies the request, applies one change to it, and returns it, so each case changes only the
  // field it tests.
  auto with = [](HttpRequest r, auto&& edit) {
    edit(r);
    return r;
  };
  const std::string delete_target = "/v1/shares/" + share_id;
  const std::string delete_body = R"({"action":"delete"})";
  // JSON padded with blanks to exactly the size wanted.
  auto padded = [](std::string json, std::size_t size) { return json + std::string(size - json.size(), ' '); };
  // Trailing blanks keep both bodies valid JSON. "big" is one byte over the limit and must be
  // refused before "huge" is applied. "exact" sets theme to "dark", the value already there, so
  // settings_before still matches.
  const std::string big = padded(R"({"theme":"huge"})", api::kMaxRequestBody + 1);
  const std::string exact = padded(R"({"theme":"dark"})", api::kMaxRequestBody);
  // Most refusal rows send a delete of the kept share, so any of them that got through would show
  // at the end as a changed share list. The chunked row has no declared length and is stopped by
  // the body limit while the body is read. The two 400 rows are refused by their handlers, not by
  // the checks. The last four pass, which shows that the checks above were what refused.
  const std::vector<Case> cases = {
      {"foreign Host (DNS rebinding)",
       with(make_request("POST", delete_target, delete_body), [&](auto& r) { r.host = "evil.example:" + port; }), 403,
       "request refused: the Host header must be"},
      {"our name on another port",
       with(make_request("POST", delete_target, delete_body),
            [&](auto& r) { r.host = "127.0.0.1:" + std::to_string(srv.port + 1); }),
       403, "request refused: the Host header must be"},
      {"Host without a port",
       with(make_request("POST", delete_target, delete_body), [&](auto& r) { r.host = "localhost"; }), 403,
       "request refused: the Host header must be"},
      {"cross-site request (Origin)",
       with(make_request("PUT", "/v1/settings", R"({"theme":"evil"})"),
            [&](auto& r) { r.headers.emplace_back("Origin", "http://evil.example"); }),
       403, "request refused: requests from web pages"},
      {"Origin even from ourselves",
       with(make_request("POST", delete_target, delete_body),
            [&](auto& r) { r.headers.emplace_back("Origin", "http://127.0.0.1:" + port); }),
       403, "request refused: requests from web pages"},
      {"no token", with(make_request("POST", delete_target, delete_body), [&](auto& r) { r.authorization = ""; }), 401,
       "missing or invalid API token"},
      {"wrong token",
       with(make_request("POST", delete_target, delete_body),
            [&](auto& r) { r.authorization = "Bearer " + std::string(64, '0'); }),
       401, "missing or invalid API token"},
      {"token without its scheme",
       with(make_request("POST", delete_target, delete_body), [&](auto& r) { r.authorization = srv.token; }), 401,
       "missing or invalid API token"},
      {"no token on an unknown route", with(make_request("GET", "/v1/secret"), [&](auto& r) { r.authorization = ""; }),
       401, "missing or invalid API token"},
      {"relative share path", make_request("POST", "/v1/shares", R"({"path":"kept.txt"})"), 400,
       R"({"error":"share path must be absolute: kept.txt"})"},
      {"relative download directory",
       make_request("POST", "/v1/downloads",
                    R"({"cid":")" + std::string(64, 'b') + R"(","password":"p","target_dir":"../x"})"),
       400, R"({"error":"target directory must be absolute: ../x"})"},
      {"body one byte over the limit", make_request("PUT", "/v1/settings", big), 413, "request body larger than"},
      {"chunked body over the limit",
       with(make_request("PUT", "/v1/settings", big),
            [&](auto& r) { r.headers.emplace_back("Transfer-Encoding", "chunked"); }),
       413, "request body larger than"},
      // Rows that pass, so the checks above are what refused.
      {"localhost with our port",
       with(make_request("GET", "/v1/settings"), [&](auto& r) { r.host = "LocalHost:" + port; }), 200, settings_before},
      {"[::1] with our port", with(make_request("GET", "/v1/settings"), [&](auto& r) { r.host = "[::1]:" + port; }),
       200, settings_before},
      {"scheme in another case",
       with(make_request("GET", "/v1/settings"), [&](auto& r) { r.authorization = "bearer " + srv.token; }), 200,
       settings_before},
      {"body of exactly the limit", make_request("PUT", "/v1/settings", exact), 200, settings_before},
  };
  // An exception fails only its own row, so later rows still run on a fresh connection.
  for (const auto& c : cases) {
    HttpReply got;
    try {
      got = srv.call(c.request);
    } catch (const std::exception& e) {
      // A refused oversized body may reset the connection under the client's feet.
      ADD_FAILURE() << c.why << ": " << e.what();
      continue;
    }
    EXPECT_EQ(got.status, c.status) << c.why << ": " << got.body;
    EXPECT_TRUE(got.body.starts_with(c.body_start)) << c.why << ": " << got.body;
  }

  // A head that never ends is dropped by the server at its read bound (1 s
  // here, never before), and the server answers everyone else meanwhile.
  RawClient slow(srv.port, "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n");
  // Answered while the slow head is still pending, because each connection runs its own coroutine.
  EXPECT_EQ(srv.get("/v1/status").status, 200u);
  // Sixty seconds is far past the 1 s bound, so a false closed_by_server means the server never
  // dropped the connection.
  const auto dropped = slow.read_to_end(std::chrono::seconds(60));
  EXPECT_EQ(dropped.reply, "") << "a slow head gets no reply";
  EXPECT_TRUE(dropped.closed_by_server) << "the connection was not dropped at the read bound";
  // Five hundred milliseconds is half the read bound, which leaves room for timer slack but not
  // for a drop on arrival.
  EXPECT_GE(dropped.after.count(), 500) << "dropped before the read bound";

  // Neither the refused requests nor the slow head changed the shares or the settings.
  EXPECT_EQ(srv.get("/v1/shares").body, shares_before);
  EXPECT_EQ(srv.get("/v1/settings").body, settings_before);
  EXPECT_EQ(srv.get("/v1/status").status, 200u);
}

asio::awaitable<void> listen_into(std::string addr, std::promise<Result<tcp::acceptor>>* out) {
  // The promise is set on the loop and read by the test thread, which hands over the acceptor
  // between threads.
  out->set_value(co_await api::listen(std::move(addr)));
}

// api::listen(addr) on the server's event loop.
Result<tcp::acceptor> listen_on_loop(LiveServer& srv, std::string addr) {
  // Blocks the calling thread until the loop has run listen(), so it must not be called on the
  // loop's own thread.
  std::promise<Result<tcp::acceptor>> out;
  asio::co_spawn(srv.io, listen_into(std::move(addr), &out), asio::detached);
  return out.get_future().get();
}

// A client that connects after listen() and before serve() waits in the
// listen queue and is answered once the server runs: what lets the node
// service bind its address before the slow steps of its start-up.
TEST(ApiServerTest, AConnectionMadeBeforeTheServerRunsIsAnsweredOnceItRuns) {
  LiveServer srv;
  ASSERT_NE(srv.port, 0);
  // An address already served is refused by listen() itself.
  auto taken = listen_on_loop(srv, "127.0.0.1:" + std::to_string(srv.port));
  // The live server already listens on this port, so the bind fails and no second listener is
  // made.
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().what(), "failed to bind API address 127.0.0.1:" + std::to_string(srv.port));

  // Port 0 lets the system choose a free port, which local_endpoint() then reports.
  auto listened = listen_on_loop(srv, "127.0.0.1:0");
  ASSERT_TRUE(listened) << listened.error().full();
  const unsigned short port = listened->local_endpoint().port();
  std::atomic<bool> answered = false;
  // The client runs on a thread of its own, because its call blocks until the server started below
  // answers it.
  auto early = std::async(std::launch::async, [&] {
    HttpReply r = http_call(port, srv.token, make_request("GET", "/v1/status"));
    answered = true;
    return r;
  });
  // The connection waits to be accepted; nothing accepts it yet.
  pollfd waiting{listened->native_handle(), POLLIN, 0};
  // POLLIN on a listening socket means a connection waits in its queue. Poll returning 1 shows the
  // client got that far with nothing accepting it.
  ASSERT_EQ(::poll(&waiting, 1, 30000), 1) << "the client never connected";
  // Nothing has accepted yet, so an answer here would mean something served before serve() ran.
  EXPECT_FALSE(answered) << "answered before the server ran";

  // Runs on the same state: the live server's sender is replaced, which stops that one.
  auto served = asio::co_spawn(srv.io, api::serve(srv.state, std::move(*listened)), asio::use_future);
  // The early client, queued before serve(), is answered once the new server accepts it.
  const HttpReply reply = early.get();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.body.starts_with(R"({"peer_id":")")) << reply.body;
  // Fires on the loop whatever sender the slot holds now, here the new server's, so its serve()
  // returns.
  asio::post(srv.io, [s = srv.state] {
    if (s.shutdown->sender) s.shutdown->sender->fire();
  });
  ASSERT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(served.get());
}

// A real client that asks before it sends its body (curl with
// "Expect: 100-continue") is told to go on: curl, told to wait a minute for
// that answer, shows it among the lines it received (-v) and only then sends
// the body. A server that never answered would leave curl to send the body
// after its minute, without the interim line.
TEST(ApiServerTest, ClientAskingToContinueIsToldToGoOn) {
  if (std::system("command -v curl > /dev/null 2>&1") != 0) {
    VELQUIN_MISSING_PREREQUISITE("curl is not installed");
  }
  LiveServer srv;
  ASSERT_NE(srv.port, 0);
  velquin::testing::spit(srv.dir.path() / "body.json", R"({"theme":"asked"})");
  // "--expect100-timeout 60" makes a server that never answered 100 Continue cost a minute and
  // print "Done waiting". -v lines go to stderr, which 2>&1 merges into the output read below, and
  // -w adds a final "status <code>" line.
  const std::string cmd =
      "curl -s -v -o /dev/null -w 'status %{http_code}\\n' -X PUT --expect100-timeout 60"
      " -H 'Content-Type: application/json' -H 'Expect: 100-continue'"
      " -H 'Authorization: Bearer " +
      srv.token +
      "'"
      " --data-binary @" +
      (srv.dir.path() / "body.json").string() + " http://127.0.0.1:" + std::to_string(srv.port) + "/v1/settings 2>&1";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  // Reads until curl exits and closes the pipe, so `out` holds all of its output.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  // curl marks the lines it received with "< ", so this finds the interim reply as a received
  // line.
  EXPECT_NE(out.find("\n< HTTP/1.1 100 Continue"), std::string::npos) << "no 100 Continue came:\n" << out;
  EXPECT_EQ(out.find("Done waiting for 100-continue"), std::string::npos) << "curl gave up waiting:\n" << out;
  EXPECT_NE(out.find("status 200\n"), std::string::npos) << out;
  // The body sent after the interim reply was applied, so curl sent it only once it was told to go
  // on.
  EXPECT_EQ(srv.get("/v1/settings").body, R"({"language":"en","theme":"asked","enable_relay":true})");
}

// A handler that is waiting when the shutdown arrives still answers; the
// shutdown answers every time; the server then stops.
TEST(ApiServerTest, ShutdownDrainsRequestsInFlightAndAnswersEveryCall) {
  // Owned by the server's state alone, so that its timers go before the event loop.
  auto owned = std::make_shared<GatedPort>();
  GatedPort* port = owned.get();
  // What the port will answer for swarm info once its info gate is opened; until then the handler
  // waits.
  port->info = Json{{"peer_id", "held"}};
  LiveServerOptions opts;
  opts.port = std::move(owned);
  LiveServer srv(std::move(opts));
  ASSERT_NE(srv.port, 0);

  // GET /v1/swarm/info waits inside its handler for the swarm's answer, held at the port.
  auto in_flight = std::async(std::launch::async, [&] { return srv.get("/v1/swarm/info"); });
  bool waiting = false;
  // Up to 600 polls 50 ms apart, about 30 s. The count is read on the loop, the only thread that
  // changes it.
  for (int i = 0; i < 600 && !waiting; ++i) {
    std::promise<bool> reached;
    asio::post(srv.io, [&] { reached.set_value(port->infos == 1); });
    waiting = reached.get_future().get();
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // If the handler never got there, the gate is opened anyway, so the pending request can end and
  // the test does not hang on its future.
  if (!waiting) asio::post(srv.io, [&] { port->open(port->info_gate, srv.io.get_executor()); });
  ASSERT_TRUE(waiting) << "the request never reached its handler";

  // An idle kept-alive connection is closed by the drain, not waited for.
  asio::io_context client_io;
  // Connects but sends nothing, so its session waits in its head read and counts as idle for the
  // drain.
  beast::tcp_stream idle(client_io);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));

  const HttpReply first = srv.call(make_request("POST", "/v1/shutdown"));
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"shutting_down":true})");
  // The shutdown reply says Connection: close, because stopping() is true once the shutdown has
  // been asked for.
  EXPECT_FALSE(first.keep_alive);
  // The second call: answered the same, or refused at connection level once the listener is closed.
  try {
    const HttpReply second = srv.call(make_request("POST", "/v1/shutdown"));
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, R"({"shutting_down":true})");
  } catch (const boost::system::system_error& e) {
    // Refused, or reset when it was still waiting in the closed listener's backlog.
    EXPECT_TRUE(e.code() == asio::error::connection_refused || e.code() == asio::error::connection_reset ||
                e.code() == http::error::end_of_stream)
        << e.what();
  }
  // The server must still be running 300 ms later, because the held swarm info request keeps its
  // session busy.
  EXPECT_EQ(srv.served.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the server stopped before its request in flight was answered";

  // Opening the gate lets the held handler answer, its session end, and all_closed fire.
  asio::post(srv.io, [&] { port->open(port->info_gate, srv.io.get_executor()); });
  const HttpReply answered = in_flight.get();
  EXPECT_EQ(answered.status, 200u);
  EXPECT_EQ(answered.body, R"({"peer_id":"held"})");
  ASSERT_EQ(srv.served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto result = srv.served.get();
  EXPECT_TRUE(result) << result.error().full();

  char byte;
  beast::error_code ec;
  // End of stream here shows that the drain cancelled the idle session, which then shut down its
  // sending side.
  idle.socket().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "the idle connection was closed";
  // After the drain the listener is closed, so a new connection fails.
  EXPECT_THROW(srv.get("/v1/status"), boost::system::system_error) << "nothing listens any more";
}

// Handlers are plain functions: two shutdowns in a row both answer, the
// first fires the sender and the slot is then empty.
TEST(ApiServerTest, ShutdownHandlerTakesTheSenderOnce) {
  asio::io_context io;
  ApiState state;
  // No server runs: the shutdown handler is called directly on a slot filled by hand.
  state.shutdown = std::make_shared<ShutdownSlot>();
  auto signal = std::make_shared<OneShotEvent>(io.get_executor());
  state.shutdown->sender.emplace(signal);
  auto twice = [state]() -> asio::awaitable<std::pair<ApiReply, ApiReply>> {
    auto a = co_await api::shutdown(state);
    auto b = co_await api::shutdown(state);
    co_return std::make_pair(a, b);
  };
  auto fut = asio::co_spawn(io, std::move(twice), asio::use_future);
  // Returns once the coroutine is done, because nothing else is queued on this io_context.
  io.run();
  auto [a, b] = fut.get();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body, R"({"shutting_down":true})");
  EXPECT_EQ(b.status, 200u);
  EXPECT_EQ(b.body, a.body);
  EXPECT_TRUE(signal->is_set());
  // The first call takes the sender out of the slot; the second finds it empty and still answers
  // the same.
  EXPECT_FALSE(state.shutdown->sender.has_value());
}

TEST(ApiServerTest, TakenPortAndForeignAddressesEndServeAtOnce) {
  asio::io_context io;
  // The constructor binds and listens, so the port is taken when serve() tries to bind it.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = taken.local_endpoint().port();
  ApiState state;
  state.shutdown = std::make_shared<ShutdownSlot>();
  state.api_addr = "127.0.0.1:" + std::to_string(port);
  auto fut = asio::co_spawn(io, api::serve(state), asio::use_future);
  // serve() fails at the bind, before it accepts anything, so its future is ready well within the
  // 5 s.
  io.run_for(std::chrono::seconds(5));
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "failed to bind API address " + state.api_addr);
  EXPECT_EQ(r.error().root(), "Address already in use");

  const struct {
    const char* addr;
    bool ok;
    std::string error;
  } cases[] = {
      {"127.0.0.1:4370", true, ""},
      {"127.1.2.3:4370", true, ""},
      {"[::1]:4370", true, ""},
      {"localhost:4370", true, ""},
      {"0.0.0.0:4370", false,
       "API listen address 0.0.0.0:4370 is not a loopback address; the control interface listens on 127.0.0.1, "
       "[::1] or localhost only"},
      {"[::]:4370", false, "API listen address [::]:4370 is not a loopback address"},
      {"192.168.1.5:4370", false, "API listen address 192.168.1.5:4370 is not a loopback address"},
      {"example.com:4370", false, "API listen address example.com:4370 is not a loopback address"},
      {"127.0.0.1", false, "invalid API listen address 127.0.0.1: expected host:port"},
      {"127.0.0.1:99999", false, "invalid API listen address 127.0.0.1:99999: invalid port"},
      {"::1:4370", false, "invalid API listen address ::1:4370: an IPv6 address needs brackets"},
  };
  for (const auto& c : cases) {
    auto checked = api::check_api_listen_addr(c.addr);
    EXPECT_EQ(checked.has_value(), c.ok) << c.addr;
    if (!checked) {
      EXPECT_TRUE(checked.error().what().starts_with(c.error)) << c.addr << ": " << checked.error().what();
    }
  }
}

// Polls `target` on `srv` until its body matches `re`, for up to ten seconds.
HttpReply wait_for_body(const LiveServer& srv, const std::string& target, const std::string& re) {
  // Up to 200 tries 50 ms apart, about ten seconds. The last reply is returned even without a
  // match, so the caller's assertions show what came.
  HttpReply got;
  for (int i = 0; i < 200; ++i) {
    got = srv.get(target);
    if (std::regex_search(got.body, std::regex(re))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return got;
}

// A reactivation must not answer success for a share it cannot serve: when the
// share's manifest can no longer be read, the share stays revoked, nothing is
// registered with the swarm, the caller is told why and the node logs it.
TEST(ApiServerTest, AReactivationThatCannotServeItsShareFailsAndLeavesItRevoked) {
  const struct {
    const char* why;
    std::string manifest;  // what the manifest file holds when the share is reactivated
  } kCases[] = {
      {"manifest overwritten with text", "not a manifest"},
      {"manifest emptied", ""},
  };
  // Each case gets a fresh server and port, so the registrations and warnings counted are that
  // case's alone.
  for (const auto& c : kCases) {
    auto port = std::make_shared<GatedPort>();
    LiveServerOptions opts;
    opts.port = port;
    LiveServer srv(opts);
    ASSERT_NE(srv.port, 0) << c.why;
    velquin::testing::spit(srv.dir.path() / "kept.txt", std::string(300000, 'k'));
    auto created =
        srv.call(make_request("POST", "/v1/shares", Json{{"path", (srv.dir.path() / "kept.txt").string()}}.dump()));
    ASSERT_EQ(created.status, 200u) << c.why << ": " << created.body;
    const Json share = Json::parse(created.body);
    const std::string target = "/v1/shares/" + std::string(share["share_id"]);
    ASSERT_EQ(srv.call(make_request("POST", target, R"({"action":"revoke"})")).status, 200u) << c.why;
    // The share is revoked first, so reactivation has to read the manifest again, from a file now
    // overwritten with text or emptied.
    velquin::testing::spit(std::string(share["manifest_path"]), c.manifest);

    std::mutex m;
    std::vector<std::string> warnings;
    // Server threads log while the request runs, so warnings are collected under the mutex; only
    // lines holding " WARN " are kept.
    log_set_sink([&](std::string_view line) {
      std::lock_guard lock(m);
      if (line.find(" WARN ") != std::string_view::npos) warnings.emplace_back(line);
    });
    auto reactivated = srv.call(make_request("POST", target, R"({"action":"reactivate"})"));
    // The sink is cleared before the assertions, so later logging does not touch the vector while
    // it is read.
    log_set_sink(nullptr);

    EXPECT_EQ(reactivated.status, 400u) << c.why << ": " << reactivated.body;
    EXPECT_TRUE(reactivated.body.starts_with(R"({"error":"cannot reactivate: )")) << c.why << ": " << reactivated.body;
    const Json listed = Json::parse(srv.get("/v1/shares").body);
    ASSERT_EQ(listed.size(), 1u) << c.why;
    EXPECT_EQ(listed[0]["status"], "revoked") << c.why;
    // The list holds the identifier once, from the creation; the failed reactivation added nothing
    // to it.
    EXPECT_EQ(port->registered, std::vector<std::string>{std::string(share["cid"])})
        << c.why << ": only the creation registered the share";
    std::lock_guard lock(m);
    ASSERT_EQ(warnings.size(), 1u) << c.why;
    EXPECT_NE(warnings[0].find("share_reactivation_failed"), std::string::npos) << c.why << ": " << warnings[0];
  }
}

// A share larger than the room left on the home's disk: the share fails
// with the disk's own reason and takes its partial chunk files with it, so
// that the service goes on working (another share, the failed one's deletion).
TEST(ApiServerTest, AShareThatFillsTheDiskFailsWithItsReasonAndLeavesRoom) {
  velquin::testing::TempDir outer;
  // Before the server's threads: they must see the mount.
  TmpfsMount disk(outer.path() / "home", 24ull << 20);
  ASSERT_TRUE(disk.mounted());
  auto port = std::make_shared<GatedPort>();
  LiveServerOptions opts;
  opts.port = port;
  opts.home = outer.path() / "home";
  LiveServer srv(opts);
  ASSERT_NE(srv.port, 0);
  // Outside the home's tmpfs; sparse, so it costs no room where it is.
  const auto big = srv.dir.path() / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  // Resizing an empty file makes a 40 MiB sparse file, more than the home can hold once chunked,
  // yet it takes no room where it is stored.
  std::filesystem::resize_file(big, 40ull << 20);

  auto created = srv.call(make_request("POST", "/v1/shares", Json{{"path", big.string()}}.dump()));
  EXPECT_EQ(created.status, 500u) << created.body;
  EXPECT_NE(created.body.find("No space left on device"), std::string::npos) << created.body;
  const Json listed = Json::parse(srv.get("/v1/shares").body);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["status"], "error");
  const std::string last_error = listed[0]["last_error"].is_string() ? std::string(listed[0]["last_error"]) : "";
  EXPECT_NE(last_error.find("No space left on device"), std::string::npos) << listed.dump();
  const std::string failed_id = listed[0]["share_id"];
  // The failed share's chunk folder is gone, which is what leaves room for the small share below.
  EXPECT_FALSE(std::filesystem::exists(srv.home.chunks_dir / failed_id)) << "the partial chunk files are removed";

  velquin::testing::spit(srv.dir.path() / "small.txt", std::string(1000, 's'));
  auto small =
      srv.call(make_request("POST", "/v1/shares", Json{{"path", (srv.dir.path() / "small.txt").string()}}.dump()));
  EXPECT_EQ(small.status, 200u) << small.body;
  // A share that failed can still be deleted, and the reply says it was.
  auto deleted = srv.call(make_request("POST", "/v1/shares/" + failed_id, R"({"action":"delete"})"));
  EXPECT_EQ(deleted.status, 200u) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"share_id":")" + failed_id + R"(","action":"delete","deleted":true})");
}

// The database refuses a share's activation (as when another program holds
// it): the creation answers 500 with the database's text, and the share does
// not claim to be in preparation for ever: it is "error" with that text and
// leaves nothing of its files. When the database refuses the failure's record
// too, the list shows it at once and it is written once the database takes
// it. A later share of the same file is made.
TEST(ApiServerTest, AShareWhoseActivationFailsBecomesAFailedShareWithItsText) {
  const struct {
    const char* why;
    bool record_refused;
  } kCases[] = {
      {"the failure recorded at once", false},
      {"the failure's record refused too, until the database takes it", true},
  };
  for (const auto& c : kCases) {
    auto port = std::make_shared<GatedPort>();
    LiveServerOptions opts;
    opts.port = port;
    LiveServer srv(opts);
    ASSERT_NE(srv.port, 0) << c.why;
    const std::string kept = (srv.dir.path() / "kept.txt").string();
    velquin::testing::spit(kept, std::string(300000, 'k'));
    auto sql = [&srv](const std::string& statement) {
      auto r = srv.with_runtime([&](AppRuntime& rt) { return rt.database.connection.exec(statement); });
      EXPECT_TRUE(r) << statement << ": " << r.error().full();
    };
    // The first case refuses only the switch to 'active'. The second also refuses 'error', so the
    // failure cannot be recorded until the trigger is dropped.
    const std::string refused = c.record_refused ? "('active', 'error')" : "('active')";
    sql("CREATE TEMP TRIGGER refuse BEFORE UPDATE OF status ON main.shares WHEN NEW.status IN " + refused +
        " BEGIN SELECT RAISE(ABORT, 'database is locked'); END");

    auto created = srv.call(make_request("POST", "/v1/shares", Json{{"path", kept}}.dump()));
    EXPECT_EQ(created.status, 500u) << c.why;
    EXPECT_EQ(created.body, R"({"error":"database is locked"})") << c.why;
    Json listed = Json::parse(srv.get("/v1/shares").body);
    ASSERT_EQ(listed.size(), 1u) << c.why << ": " << listed.dump();
    EXPECT_EQ(listed[0]["status"], "error") << c.why << ": " << listed.dump();
    EXPECT_EQ(listed[0]["last_error"], "database is locked") << c.why;
    const std::string id = listed[0]["share_id"];
    // Joins status and last_error, writing "-" for a missing error, so one string shows both.
    const std::string read_stored =
        "SELECT status || ' ' || coalesce(last_error, '-') FROM shares WHERE share_id = '" + id + "'";
    const auto stored = [&srv, &read_stored] {
      return srv.with_runtime([&](AppRuntime& rt) {
        auto v = rt.database.connection.query_text(read_stored);
        return v && *v ? **v : std::string("<none>");
      });
    };
    const auto files_gone = [&srv, &id] {
      return !std::filesystem::exists(srv.home.chunks_dir / id) &&
             !std::filesystem::exists(srv.home.shares_dir / (id + ".manifest.cbor"));
    };
    if (c.record_refused) {
      // The list already says "error" while the stored row still says "preparing": the list shows
      // the failure before the database has recorded it.
      EXPECT_EQ(stored(), "preparing -") << c.why << ": the database has not taken it yet";
      sql("DROP TRIGGER temp.refuse");
      // Up to 600 polls 50 ms apart, about 30 s, until the stored failure and the removal of the
      // files both show.
      for (int i = 0; i < 600 && !(stored() == "error database is locked" && files_gone()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    EXPECT_EQ(stored(), "error database is locked") << c.why;
    EXPECT_TRUE(files_gone()) << c.why << ": the failed share's chunks and manifest are removed";
    EXPECT_EQ(port->registered, std::vector<std::string>{}) << c.why << ": nothing is served";

    // In the second case the trigger was dropped above; dropping it twice would fail the
    // statement.
    if (!c.record_refused) sql("DROP TRIGGER temp.refuse");
    auto again = srv.call(make_request("POST", "/v1/shares", Json{{"path", kept}}.dump()));
    EXPECT_EQ(again.status, 200u) << c.why << ": " << again.body;
    listed = Json::parse(srv.get("/v1/shares").body);
    ASSERT_EQ(listed.size(), 2u) << c.why;
    // The new share is listed before the failed one.
    EXPECT_EQ(listed[0]["status"], "active") << c.why << ": " << listed.dump();
    EXPECT_EQ(listed[1]["status"], "error") << c.why;
  }
}

// A deleted share whose files cannot all be removed is gone all the same:
// its rows go, it is withdrawn from the swarm (no longer served nor
// announced), and the answer says what stayed instead of failing.
TEST(ApiServerTest, ADeletedShareIsWithdrawnEvenWhenItsFilesCannotAllBeRemoved) {
  velquin::testing::TempDir outer;
  // The mount namespace is entered before the server's threads start, so
  // that they see the mount made later in the share's chunk directory.
  TmpfsMount scratch(outer.path() / "scratch", 1u << 20);
  ASSERT_TRUE(scratch.mounted());
  auto port = std::make_shared<GatedPort>();
  LiveServerOptions opts;
  opts.port = port;
  LiveServer srv(opts);
  ASSERT_NE(srv.port, 0);
  velquin::testing::spit(srv.dir.path() / "kept.txt", std::string(300000, 'k'));
  auto created =
      srv.call(make_request("POST", "/v1/shares", Json{{"path", (srv.dir.path() / "kept.txt").string()}}.dump()));
  ASSERT_EQ(created.status, 200u) << created.body;
  const Json share = Json::parse(created.body);
  const std::string share_id = share["share_id"];
  const std::string cid = share["cid"];
  // A mount point in the chunk directory: nobody can remove it (EBUSY), root included.
  const auto chunks = srv.home.chunks_dir / share_id;
  // The directory is made inside the share's chunk folder and then mounted over; a mount point
  // cannot be removed while it is mounted.
  std::filesystem::create_directory(chunks / "held");
  TmpfsMount held(chunks / "held", 1u << 20);
  ASSERT_TRUE(held.mounted());

  std::mutex m;
  std::vector<std::string> warnings;
  log_set_sink([&](std::string_view line) {
    std::lock_guard lock(m);
    if (line.find(" WARN ") != std::string_view::npos) warnings.emplace_back(line);
  });
  auto deleted = srv.call(make_request("POST", "/v1/shares/" + share_id, R"({"action":"delete"})"));
  log_set_sink(nullptr);

  EXPECT_EQ(deleted.status, 200u) << deleted.body;
  // The deletion still answers 200 and lists what stayed, naming the chunk folder with the EBUSY
  // text.
  EXPECT_EQ(deleted.body, Json({{"share_id", share_id},
                                {"action", "delete"},
                                {"deleted", true},
                                {"not_removed", {chunks.string() + ": " + os_error(EBUSY).what()}}})
                              .dump());
  // The share was withdrawn from the swarm even though its files stayed.
  EXPECT_EQ(port->unregistered, std::vector<std::string>{cid}) << "its chunks are no longer served";
  EXPECT_EQ(port->unprovided, std::vector<std::string>{cid}) << "it is no longer announced";
  EXPECT_EQ(srv.get("/v1/shares").body, "[]");
  std::lock_guard lock(m);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("share_file_not_removed share_id=" + share_id), std::string::npos) << warnings[0];
}

// The routes that drive the swarm task, against two real nodes: B bootstraps from A
// (and may find A by mDNS too, on the shared loopback).
TEST(ApiServerTest, SwarmRoutesDriveARealNode) {
  LiveServerOptions with_node;
  with_node.with_node = true;
  LiveServer a(with_node);
  // B bootstraps from A's node address, so B connects to A.
  with_node.bootstrap = a.node_addr;
  LiveServer b(with_node);
  ASSERT_NE(a.port, 0);
  ASSERT_NE(b.port, 0);

  // Polls until B reports A as a peer, since the connection forms after both servers have started.
  auto info = wait_for_body(b, "/v1/swarm/info", "\"peer_id\":\"" + a.peer_id + "\"");
  EXPECT_EQ(info.status, 200u);
  // The optional "Lan" tag allows for B also finding A by mDNS on the shared loopback.
  EXPECT_TRUE(std::regex_match(
      info.body,
      std::regex(
          R"(\{"connected_peers":1,"active_downloads":0,"active_manifest_fetches":0,"active_provider_cids":\[\],"peer_details":\[\{"peer_id":")" +
          a.peer_id + R"(","connected_secs":\d+,"tags":\["Bootstrap"(,"Lan")?\]\}\]\})")))
      << info.body;

  struct Case {
    const char* why;
    std::string body;
    unsigned status;
    std::string want;
  };
  // The cases run in order, and the last one disconnects A, so it has to stay last. Blanks around
  // a peer id are kept, so the id is invalid. B's own id is well formed but not connected, so that
  // disconnect fails.
  const std::vector<Case> cases = {
      {"not a peer id", R"({"peer_id":"x"})", 400, R"({"error":"invalid peer ID: x"})"},
      {"a peer id with blanks is not trimmed", R"({"peer_id":" )" + a.peer_id + R"("})", 400,
       R"({"error":"invalid peer ID:  )" + a.peer_id + R"("})"},
      {"a peer not connected", R"({"peer_id":")" + b.peer_id + R"("})", 400,
       R"({"error":"failed to disconnect peer )" + b.peer_id + R"("})"},
      {"the connected peer (array form)", R"([")" + a.peer_id + R"("])", 200,
       R"({"peer_id":")" + a.peer_id + R"(","disconnected":true})"},
  };
  for (const auto& c : cases) {
    auto got = b.call(make_request("POST", "/v1/swarm/disconnect", c.body));
    EXPECT_EQ(got.status, c.status) << c.why << ": " << got.body;
    EXPECT_EQ(got.body, c.want) << c.why;
  }

  // A share made through A's API is served and announced before the reply;
  // revoking it withdraws the announcement.
  velquin::testing::spit(a.dir.path() / "shared.bin", std::string(300000, 's'));
  auto created =
      a.call(make_request("POST", "/v1/shares", Json{{"path", (a.dir.path() / "shared.bin").string()}}.dump()));
  ASSERT_EQ(created.status, 200u) << created.body;
  const Json share = Json::parse(created.body);
  const std::string cid = share["cid"];
  // The provider identifiers are read right after the create reply, so the share was announced
  // before the reply came.
  EXPECT_NE(a.get("/v1/swarm/info").body.find(R"("active_provider_cids":[")" + cid + R"("])"), std::string::npos)
      << a.get("/v1/swarm/info").body;
  const std::string share_target = "/v1/shares/" + std::string(share["share_id"]);
  auto revoked = a.call(make_request("POST", share_target, R"({"action":"revoke"})"));
  EXPECT_EQ(revoked.status, 200u);
  // After the revoke the list of announced identifiers is empty.
  EXPECT_NE(a.get("/v1/swarm/info").body.find(R"("active_provider_cids":[])"), std::string::npos);
  auto reactivated = a.call(make_request("POST", share_target, R"({"action":"reactivate"})"));
  EXPECT_EQ(reactivated.body,
            R"({"share_id":")" + std::string(share["share_id"]) + R"(","action":"reactivate","reactivated":true})");
  // Reactivation announces the identifier again.
  EXPECT_NE(a.get("/v1/swarm/info").body.find(R"("active_provider_cids":[")" + cid + R"("])"), std::string::npos);
}

}  // namespace
}  // namespace velquin::daemon::testing
