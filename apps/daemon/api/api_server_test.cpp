// The control interface against a live server on a temporary home: every
// route's answers as one table, the request checks as one table, the drain.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <regex>

#include "apps/daemon/api/api_handlers.hpp"
#include "apps/daemon/api/api_test_support.hpp"
#include "core/download/download_records.hpp"
#include "core/share/share_pipeline.hpp"
#include "tests/support/test_home.hpp"

namespace velquin::daemon::testing {
namespace {

using Json = nlohmann::ordered_json;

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
  std::string password;
};

RemoteShare make_remote_share(const std::filesystem::path& file) {
  velquin::testing::TempHome other;
  SharePool pool(SharePoolOptions{.workers = 1});
  auto prepared = other.rt().prepare_share(file.string());
  EXPECT_TRUE(prepared) << prepared.error().full();
  auto finalized = finalize_share_blocking(std::move(*prepared), pool);
  EXPECT_TRUE(finalized) << finalized.error().full();
  auto created = other.rt().activate_share(std::move(*finalized));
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
  auto created = srv.call(make_request("POST", "/v1/shares", Json{{"path", hello}}.dump()));
  ASSERT_EQ(created.status, 200u) << created.body;
  const Json share = Json::parse(created.body);
  const std::string share_id = share["share_id"];
  const std::string cid = share["cid"];
  std::vector<std::string> keys;
  for (auto it = share.begin(); it != share.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"share_id", "cid", "access_password", "source_path", "manifest_path",
                                            "manifest"}));

  // A download task of the remote share, as a start leaves it when the password is still to come.
  const auto task_id = srv.with_runtime([&](AppRuntime& rt) {
    auto prepared = rt.prepare_download_from_manifest(remote.cid, remote.manifest, std::nullopt);
    EXPECT_TRUE(prepared) << prepared.error().full();
    return prepared->task_id;
  });
  const std::string other_cid(64, 'a');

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
      {"revoke again", "POST", "/v1/shares/{share_id}", R"({"action":"revoke","extra":[1,{"a":null}]})", 200,
       true, Match::Exact, R"({"share_id":"{share_id}","action":"revoke","revoked":false})"},
      {"manifest of a revoked share never cached", "GET", "/v1/manifests/{cid}", "", 400, true, Match::Exact,
       R"({"error":"no manifest found for cid {cid}"})"},
      {"reactivate", "POST", "/v1/shares/{share_id}", R"({"action":"reactivate"})", 200, true, Match::Exact,
       R"({"share_id":"{share_id}","action":"reactivate","reactivated":true})"},
      {"reactivate an active share", "POST", "/v1/shares/{share_id}", R"({"action":"reactivate"})", 200, true,
       Match::Exact, R"({"share_id":"{share_id}","action":"reactivate","reactivated":false})"},
      {"reactivate no share", "POST", "/v1/shares/no-such-share", R"({"action":"reactivate"})", 400, true,
       Match::Exact, R"({"error":"cannot reactivate: share data has been deleted"})"},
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

  const std::vector<std::pair<std::string, std::string>> vars = {
      {"{peer_id}", srv.peer_id}, {"{share_id}", share_id}, {"{cid}", cid}, {"{remote_cid}", remote.cid},
      {"{task_id}", std::to_string(task_id)}, {"{other_cid}", other_cid}, {"{dir}", srv.dir.path().string()}};
  auto fill = [&](std::string s) {
    for (const auto& [k, v] : vars) s = replace_all(std::move(s), k, v);
    return s;
  };
  for (const auto& row : rows) {
    HttpRequest req = make_request(row.method, fill(row.target), fill(row.body));
    if (row.status == 415) req.content_type = "";
    const HttpReply got = srv.call(req);
    const std::string want = fill(row.want);
    EXPECT_EQ(got.status, row.status) << row.why << ": " << got.body;
    EXPECT_EQ(got.content_type, row.json ? "application/json" : "text/plain; charset=utf-8") << row.why;
    switch (row.match) {
      case Match::Exact:
        EXPECT_EQ(got.body, want) << row.why;
        break;
      case Match::Prefix:
        EXPECT_TRUE(got.body.starts_with(want)) << row.why << ": " << got.body;
        break;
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

}  // namespace
}  // namespace velquin::daemon::testing
