// The node-bound commands against a scripted node: what each sends (method,
// path, body, token), what it makes of the answer, how its arguments are
// read, and which text each kind of failure becomes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>

#include "apps/control/api_records.hpp"
#include "apps/desktop/api_client.hpp"
#include "apps/desktop/bridge.hpp"
#include "apps/desktop/commands.hpp"
#include "apps/desktop/test_support/scripted_http_server.hpp"
#include "core/share/share_pipeline.hpp"
#include "core/store/api_token.hpp"
#include "core/store/config.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin::desktop {
namespace {

using Json = nlohmann::ordered_json;
using testing::RecordedRequest;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;

// Parses argument text as the page would send it. Text that does not parse is reported as a
// failure showing the text, and the command then gets a default JsonValue, so the row still runs
// and shows what the command makes of it.
JsonValue args_of(std::string_view text) {
  auto v = json_parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue{};
}

// A home whose configuration points at the scripted node, with a token.
class ScriptedNode : public ::testing::Test {
 protected:
  // The configuration is pointed at the scripted server before the token is made, so every command
  // run through ctx reaches this server from this home. token_ keeps the token so each recorded
  // request's Authorization header can be compared with it.
  void SetUp() override {
    point_at("127.0.0.1:" + std::to_string(server.port()));
    auto token = create_api_token(HomeLayout::make(home.path()));
    ASSERT_TRUE(token.has_value());
    token_ = *token;
    ctx.home = home.path();
  }
  // Loads or creates the configuration, replaces only the API listen address and saves it. An
  // ASSERT failing here returns from this helper only, so the calling test goes on; the failure is
  // still recorded.
  void point_at(const std::string& addr) {
    auto config = AppConfig::load_or_create(home.path());
    ASSERT_TRUE(config.has_value());
    config->network.api_listen_addr = addr;
    ASSERT_TRUE(config->save().has_value());
  }
  // Runs a command the way the page does: the argument text is parsed first, and the home comes
  // from ctx. The default "{}" is an empty object, for commands that read no arguments.
  CommandResult run(std::string_view cmd, std::string_view args = "{}") { return run_command(cmd, args_of(args), ctx); }

  velquin::testing::TempDir home;
  // One scripted node per test. reply sets the answer it gives to what follows, requests lists
  // what reached it, and clear forgets that list without dropping the reply.
  ScriptedHttpServer server;
  CommandContext ctx;
  std::string token_;
};

// Every field is set, including a Revoked state and a source path with a blank, so a share list
// row checks that each member survives the trip from node to page.
ShareSummary sample_share() {
  ShareSummary s;
  s.share_id = "0b7f4c1e-3f4a-4b1e-9c2d-5e6f7a8b9c0d";
  s.cid = std::string(64, 'a');
  s.status = ShareState::Revoked;
  s.file_size = 5;
  s.chunk_count = 1;
  s.processed_chunks = 1;
  s.source_path = "/srv/a file.txt";
  s.download_count = 2;
  s.created_at_unix = 1700000000;
  return s;
}

// A one-chunk manifest with a 4194304-byte (4 MiB) chunk size. The huge-file test starts from this
// record and grows its chunk list.
CreatedShare sample_created() {
  CreatedShare c;
  c.share_id = "0b7f4c1e-3f4a-4b1e-9c2d-5e6f7a8b9c0d";
  c.cid = std::string(64, 'b');
  c.access_password = "pw";
  c.source_path = "/srv/a";
  c.manifest_path = "/home/x/shares/m.cbor";
  c.manifest.share_id = c.share_id;
  c.manifest.content_type = "single_file";
  c.manifest.chunk_size = 4194304;
  c.manifest.file_size = 5;
  c.manifest.chunk_count = 1;
  return c;
}

// The body of every node-bound command, row by row: the request it sends and
// the value it gives the page. The node's answers carry a member the
// desktop's records lack ("extra"), which must not reach the page.
TEST_F(ScriptedNode, EveryNodeBoundCommandSendsItsRequestAndPassesTheAnswerOn) {
  // Expected values come from the records' own writer, so the list and create rows compare the
  // page's value byte for byte with what the node sent.
  const std::string share_json = to_json(sample_share())->dump();
  const std::string created_json = to_json(sample_created())->dump();
  // The status record in member order. The status row builds its reply by replacing this text's
  // opening brace with {"extra":true, and expects this text back, without the extra member.
  const std::string status_json =
      R"({"peer_id":"12D3KooW","role":"relay","listen_addr":"/ip4/0.0.0.0/tcp/4311","api_addr":"127.0.0.1:4370","bootstrap_retry_secs":120,"version":"1.1.0"})";
  // Besides dropping "extra", the rows show several rules. A flag that is missing or null in an
  // action reply reaches the page as false. An id becomes one percent-encoded path segment, so "a
  // b?" is sent as a%20b%3F. Arguments a command does not read, like "other", are not forwarded.
  // Text arguments go out untrimmed.
  const struct {
    const char* why;
    const char* cmd;
    const char* args;
    std::string reply;
    const char* method;
    const char* target;
    std::optional<std::string> body;  // nullopt: no body
    std::string value;
  } kCases[] = {
      {"settings read", "get_settings", "{}", R"({"language":"de","extra":1,"theme":"light","enable_relay":false})",
       "GET", "/v1/settings", std::nullopt, R"({"language":"de","theme":"light","enable_relay":false})"},
      {"settings with nothing given send {}", "update_settings", "{}",
       R"({"language":"en","theme":"dark","enable_relay":true})", "PUT", "/v1/settings", "{}",
       R"({"language":"en","theme":"dark","enable_relay":true})"},
      {"only theme; enableRelay null is not given", "update_settings", R"({"theme":"light","enableRelay":null})",
       R"({"language":"en","theme":"light","enable_relay":true})", "PUT", "/v1/settings", R"({"theme":"light"})",
       R"({"language":"en","theme":"light","enable_relay":true})"},
      {"all three, in record order", "update_settings", R"({"enableRelay":false,"theme":"t","language":"fr"})",
       R"({"language":"fr","theme":"t","enable_relay":false})", "PUT", "/v1/settings",
       R"({"language":"fr","theme":"t","enable_relay":false})",
       R"({"language":"fr","theme":"t","enable_relay":false})"},
      {"empty share list", "list_shares", "{}", "[]", "GET", "/v1/shares", std::nullopt, "[]"},
      {"share list", "list_shares", "{}", "[" + share_json + "]", "GET", "/v1/shares", std::nullopt,
       "[" + share_json + "]"},
      {"create with an empty path sends it unchanged", "create_share", R"({"path":"","other":[1]})", created_json,
       "POST", "/v1/shares", R"({"path":""})", created_json},
      {"revoke: the id stays one segment", "revoke_share", R"({"shareId":"../shutdown"})",
       R"({"share_id":"x","action":"revoke","revoked":true})", "POST", "/v1/shares/%2E%2E%2Fshutdown",
       R"({"action":"revoke"})", "true"},
      {"revoke of an unknown share", "revoke_share", R"({"shareId":"u"})",
       R"({"share_id":"u","action":"revoke","revoked":false})", "POST", "/v1/shares/u", R"({"action":"revoke"})",
       "false"},
      {"reactivate without its flag", "reactivate_share", R"({"shareId":"a b?"})",
       R"({"share_id":"x","action":"reactivate"})", "POST", "/v1/shares/a%20b%3F", R"({"action":"reactivate"})",
       "false"},
      {"delete with its flag null", "delete_share", R"({"shareId":"s"})",
       R"({"share_id":"s","action":"delete","deleted":null})", "POST", "/v1/shares/s", R"({"action":"delete"})",
       "false"},
      {"delete", "delete_share", R"({"shareId":"s"})", R"({"share_id":"s","action":"delete","deleted":true})", "POST",
       "/v1/shares/s", R"({"action":"delete"})", "true"},
      {"downloaders", "list_share_downloaders", R"({"shareId":"s/1"})",
       R"([{"peer_id":"p","download_count":2,"first_seen_unix":-1,"last_seen_unix":5,"extra":{}}])", "GET",
       "/v1/shares/s%2F1/downloaders", std::nullopt,
       R"([{"peer_id":"p","download_count":2,"first_seen_unix":-1,"last_seen_unix":5}])"},
      {"no downloaders", "list_share_downloaders", R"({"shareId":"s"})", "[]", "GET", "/v1/shares/s/downloaders",
       std::nullopt, "[]"},
      {"empty download list", "list_downloads", "{}", "[]", "GET", "/v1/downloads", std::nullopt, "[]"},
      {"start: texts as given, no target directory", "start_download", R"({"cid":" c ","password":" p"})",
       R"({"task_id":3,"cid":"c","status":"already_downloading","final_file_path":"/d/f","extra":1})", "POST",
       "/v1/downloads", R"({"cid":" c ","password":" p"})",
       R"({"task_id":3,"cid":"c","status":"already_downloading","final_file_path":"/d/f"})"},
      {"delete download -1", "delete_download", R"({"taskId":-1})", R"({"task_id":-1,"deleted":true})", "DELETE",
       "/v1/downloads/-1", std::nullopt, "true"},
      {"status", "daemon_status", "{}", R"({"extra":true,)" + status_json.substr(1), "GET", "/v1/status", std::nullopt,
       status_json},
  };
  // Each row clears the record and sets a fresh 200 reply, so exactly one request per command is
  // counted. Every request must carry the Bearer token, and a request that sends a body must label
  // it application/json.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    server.clear();
    server.reply({200, c.reply});
    auto r = run(c.cmd, c.args);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->dump(), c.value);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].target, c.target);
    EXPECT_EQ(reqs[0].authorization, "Bearer " + token_);
    if (c.body) {
      EXPECT_EQ(reqs[0].body, *c.body);
      EXPECT_EQ(reqs[0].content_type, "application/json");
    } else {
      EXPECT_EQ(reqs[0].body, "");
    }
  }
}

// Integer and text arguments are read strictly; a rejected argument sends nothing.
// The created share of a file of 547 GiB (140000 chunks of 4 MiB): its reply
// is past 8 MiB, and the page gets it whole, password and chunk list.
TEST_F(ScriptedNode, CreatedShareOfAHugeFileReachesThePage) {
  CreatedShare created = sample_created();
  created.manifest.chunk_count = 140000;
  // 140000 × 4194304 = 587202560000 bytes, the 547 GiB of the title. The size is only a number in
  // the record; nothing is read from disk.
  created.manifest.file_size = created.manifest.chunk_count * created.manifest.chunk_size;
  for (std::uint64_t i = 0; i < created.manifest.chunk_count; ++i) {
    // 59 characters, as a chunk's CID text has.
    std::string cid = std::to_string(i);
    // "bafkrei" is 7 characters, and the padding plus the digits always total 52, so each entry
    // has 59. For i = 139999, six digits follow 46 a's.
    created.manifest.chunk_cids.push_back("bafkrei" + std::string(52 - cid.size(), 'a') + cid);
  }
  const std::string body = to_json(created)->dump();
  // Each entry adds about 62 bytes (59 plus its quotes and comma). 140000 entries give about
  // 8680000 bytes, past 8 MiB = 8388608. If the record shrank, this check would fail first rather
  // than letting the test pass on a small body.
  ASSERT_GT(body.size(), 8u * 1024 * 1024);
  server.reply({200, body});
  auto r = run("create_share", R"({"path":"/srv/a"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["access_password"], "pw");
  EXPECT_EQ((*r)["manifest"]["chunk_cids"].size(), 140000u);
  // Comparing with == inside EXPECT_TRUE means a mismatch prints only the message, not two texts
  // of over 8 MiB.
  EXPECT_TRUE(r->dump() == body) << "the page gets the reply as the node wrote it";
}

TEST_F(ScriptedNode, ArgumentsAreReadStrictlyAndARejectedOneSendsNothing) {
  // One reply serves every accepted row. The clear in the loop only forgets recorded requests, and
  // each accepted row must still succeed with this answer.
  server.reply({200, R"({"task_id":0,"deleted":false})"});
  // Ids must be plain JSON integers in the signed 64-bit range. 9223372036854775807 and
  // -9223372036854775808 pass; one more, 7.0, 1e3 or "7" are refused. Key case must match exactly.
  // A duplicated key is refused outright rather than one value being picked. A missing second text
  // fails the whole command.
  const struct {
    const char* why;
    const char* cmd;
    const char* args;
    std::optional<std::string> target;  // nullopt: rejected
  } kCases[] = {
      {"negative id", "delete_download", R"({"taskId":-1})", "/v1/downloads/-1"},
      {"largest id", "delete_download", R"({"taskId":9223372036854775807})", "/v1/downloads/9223372036854775807"},
      {"smallest id", "delete_download", R"({"taskId":-9223372036854775808})", "/v1/downloads/-9223372036854775808"},
      {"zero, unknown members ignored", "delete_download", R"({"taskId":0,"x":"y"})", "/v1/downloads/0"},
      {"fraction, even .0", "delete_download", R"({"taskId":7.0})", std::nullopt},
      {"exponent", "delete_download", R"({"taskId":1e3})", std::nullopt},
      {"digits as a string", "delete_download", R"({"taskId":"7"})", std::nullopt},
      {"one past the largest", "delete_download", R"({"taskId":9223372036854775808})", std::nullopt},
      {"missing", "delete_download", R"({})", std::nullopt},
      {"null for a required key", "delete_download", R"({"taskId":null})", std::nullopt},
      {"key in another case", "delete_download", R"({"taskid":1})", std::nullopt},
      {"arguments not an object", "delete_download", R"([1])", std::nullopt},
      {"text given as a number", "create_share", R"({"path":5})", std::nullopt},
      {"flag given as a string", "update_settings", R"({"enableRelay":"true"})", std::nullopt},
      {"optional text given as a number", "update_settings", R"({"language":1})", std::nullopt},
      {"second of two texts missing", "start_download", R"({"cid":"c"})", std::nullopt},
      {"key given twice", "delete_download", R"({"taskId":1,"taskId":2})", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    server.clear();
    auto r = run(c.cmd, c.args);
    if (c.target) {
      EXPECT_TRUE(r.has_value()) << r.error();
      const auto reqs = server.requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].target, *c.target);
    } else {
      // A rejected argument fails as an argument error. The text starts with the invalid-args
      // phrase and names the command in backticks, so the page can tell which call was malformed.
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().text.starts_with("invalid args `")) << r.error();
      EXPECT_NE(r.error().text.find(std::string("for command `") + c.cmd + "`"), std::string::npos) << r.error();
      // An empty record proves the arguments are checked before any request is sent, so a
      // malformed call has no effect on the node.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

// Every failure becomes one text, in the client's order.
TEST_F(ScriptedNode, FailuresBecomeTheirTexts) {
  // The rows show the order of rules. For a non-2xx reply, an "error" member is used only when it
  // is a string; otherwise the whole body is used untrimmed. The body is read in its declared
  // charset and given as UTF-8, and an invalid byte becomes the replacement character. For a 2xx
  // reply, anything short of a complete, exact record is a decode failure. prefix_only marks rows
  // whose text after the prefix is the parser's own detail.
  const struct {
    const char* why;
    ScriptedReply reply;
    std::string text;
    bool prefix_only = false;
  } kCases[] = {
      {"400 with an error string", {400, R"({"error":"invalid CID"})"}, "Request failed: invalid CID"},
      {"500 with a plain-text body, kept untrimmed", {500, "boom \n", "text/plain"}, "Request failed: boom \n"},
      {"404 with an empty body", {404, ""}, "Request failed: "},
      {"400 whose error is a number", {400, R"({"error":5})"}, R"(Request failed: {"error":5})"},
      {"400 with a JSON array", {400, R"(["x"])"}, R"(Request failed: ["x"])"},
      {"non-2xx body in its declared charset",
       {503, "caf\xe9", "text/plain; charset=ISO-8859-1"},
       "Request failed: caf\xc3\xa9"},
      {"non-2xx body with invalid UTF-8", {500, "a\xff", "text/plain"}, "Request failed: a\xef\xbf\xbd"},
      {"2xx missing a required member",
       {200, R"({"language":"en","theme":"dark"})"},
       "daemon api decode failed: ",
       true},
      {"2xx that is not JSON", {200, "<html>"}, "daemon api decode failed: ", true},
      {"2xx with trailing text",
       {200, R"({"language":"en","theme":"dark","enable_relay":true} x)"},
       "daemon api decode failed: ",
       true},
      {"2xx cut short",
       {200, R"({"language":"en")", "application/json", ScriptedReply::Mode::PartialBody},
       "daemon api decode failed: ",
       true},
      {"non-2xx cut short reads as an empty text",
       {500, "partial", "text/plain", ScriptedReply::Mode::PartialBody},
       "Request failed: "},
      {"2xx of unannounced length past the bound, valid JSON all the same",
       {200, R"({"language":"en","theme":"dark","enable_relay":true})" + std::string(kMaxUnannouncedReplyBody, ' '),
        "application/json", ScriptedReply::Mode::Unannounced},
       "daemon api decode failed: reply body of unannounced length larger than " +
           std::to_string(kMaxUnannouncedReplyBody) + " bytes"},
      {"non-2xx of unannounced length past the bound reads as an empty text",
       {500, R"({"error":"x"})" + std::string(kMaxUnannouncedReplyBody, ' '), "application/json",
        ScriptedReply::Mode::Unannounced},
       "Request failed: "},
      {"non-2xx past the bound with its length announced is read",
       {500, R"({"error":"x"})" + std::string(kMaxUnannouncedReplyBody, ' ')},
       "Request failed: x"},
  };
  // Rows run in sequence against one server. Each sets its own reply, and the next row's reply
  // replaces it.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    server.reply(c.reply);
    // The time-out bounds the whole exchange. The cut-short rows end by it,
    // so it is short for them (their texts are the same at any length) yet
    // ample for a head of a few bytes on a loaded machine; the other rows end
    // by themselves, and for them it only bounds a hang: an 8 MiB body under
    // load takes seconds.
    const bool cut_short = c.reply.mode == ScriptedReply::Mode::PartialBody;
    // A new client per row, built straight from the server's address, so the time-out can differ
    // per row without touching the configuration.
    auto client = DaemonApiClient::create("http://127.0.0.1:" + std::to_string(server.port()), home.path(),
                                          cut_short ? std::chrono::milliseconds(3000) : std::chrono::seconds(60));
    ASSERT_TRUE(client.has_value());
    // Every row goes through the settings read. A 2xx body lacking enable_relay, or with text
    // after the record, fails here even though it starts as valid settings.
    auto r = client->get<SettingsResponse>("/v1/settings");
    ASSERT_FALSE(r.has_value());
    if (c.prefix_only) {
      EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error();
      EXPECT_GT(r.error().text.size(), c.text.size());
    } else {
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

// Transport failures come before any status is read. They must give the same plain texts for reads
// and for save_download_as, so the page can tell an absent node from a refusal.
TEST_F(ScriptedNode, TransportFailuresBecomeTheirTexts) {
  // Nothing listening: a port that was bound and closed again.
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    // Binding port 0 lets the system choose a free port. Leaving the block closes the acceptor,
    // leaving a port with nothing listening on it.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  point_at("127.0.0.1:" + std::to_string(closed_port));
  for (const char* cmd : {"get_settings", "list_shares", "list_downloads", "daemon_status"}) {
    auto r = run(cmd);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "Velquin daemon is not running or not ready yet.") << cmd;
  }
  auto save = run("save_download_as", R"({"taskId":1,"destination":"/tmp/x"})");
  ASSERT_FALSE(save.has_value());
  EXPECT_EQ(save.error().text, "Velquin daemon is not running or not ready yet.");

  // An address with inner blanks builds a client, and every request fails before sending.
  point_at("127.0.0.1: 4370");
  auto bad = run("daemon_status");
  ASSERT_FALSE(bad.has_value());
  // The blank makes the address unusable, yet the client is still built. The failure comes from
  // the request, so it carries the request-failed prefix rather than the not-running text.
  EXPECT_TRUE(bad.error().text.starts_with("Request failed: ")) << bad.error();

  // The address is read anew for every command.
  point_at("127.0.0.1:" + std::to_string(server.port()));
  // After the unusable address, a command succeeds again on the good one, so a bad configuration
  // does not stick.
  server.reply({200, R"({"task_id":4,"deleted":true})"});
  auto ok = run("delete_download", R"({"taskId":4})");
  ASSERT_TRUE(ok.has_value()) << ok.error();

  // A listener that never answers: the time-out's text, whatever the command.
  server.reply({200, "", "", ScriptedReply::Mode::NoHead});
  auto client = DaemonApiClient::create("http://127.0.0.1:" + std::to_string(server.port()), home.path(),
                                        std::chrono::milliseconds(800));
  ASSERT_TRUE(client.has_value());
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client->get<StatusResponse>("/v1/status");
  ASSERT_FALSE(r.has_value());
  // Not the wrong-password text: the request may still take effect.
  EXPECT_EQ(r.error().text,
            "Velquin daemon did not answer in time. The action may still complete; refresh to see what happened.");
  // At least 700 ms must pass, which shows the failure came from the time-out and not from an
  // early close. The 100 ms below 800 allows for clock and scheduling slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
}

// The shutdown post takes any JSON reply, even an array, but an empty body is not JSON and fails
// decoding. Both posts reach the server, and the first is a bodiless POST.
TEST_F(ScriptedNode, ShutdownRequestAcceptsAnyJsonAndRefusesNone) {
  // The client is built from the configuration the fixture wrote, so base_url must show the
  // scripted server's port.
  auto client = desktop_api_client(home.path());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->base_url(), "http://127.0.0.1:" + std::to_string(server.port()));
  server.reply({200, "[1,2]"});
  EXPECT_TRUE(client->post_empty("/v1/shutdown").has_value());
  server.reply({200, ""});
  auto empty = client->post_empty("/v1/shutdown");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().text.starts_with("daemon api decode failed: "));
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/shutdown");
  EXPECT_EQ(reqs[0].body, "");
}

TEST(DesktopApiClient, DefaultConfigurationGivesTheDefaultAddress) {
  velquin::testing::TempDir home;
  auto client = desktop_api_client(home.path());
  ASSERT_TRUE(client.has_value());
  // With no configuration in the home, one is created with the default listen address, and the
  // client's base URL is built from it.
  EXPECT_EQ(client->base_url(), "http://127.0.0.1:4370");
  // An unreadable configuration is a text, not the end of the program.
  velquin::testing::spit(home / ".velquin-bad/config/config.json", "{not json");
  // The home's config file holds text that is not JSON. The failure must come back as a result
  // carrying the load and parse prefixes.
  auto bad = desktop_api_client(home / ".velquin-bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text.starts_with("failed to load Velquin configuration: failed to parse config file"))
      << bad.error();
}

// ---- records ---------------------------------------------------------------------

template <class T>
TextResult<T> decode(std::string body, BodyReader<T> read = &json_get<T>) {
  // Only the status and body are set. Each record check therefore runs the 2xx decoding path with
  // the chosen reader, without any server.
  HttpResponse r;
  r.status = 200;
  r.body = std::move(body);
  return parse_api_response<T>(r, read);
}

TEST(DesktopWireRecords, ReadersFollowTheStrictRules) {
  // A share action's reply: only the outcome flags are read, none required.
  auto none = decode<ShareActionResponse>(R"({"share_id":"s","action":"revoke"})", read_share_action_outcome);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->revoked || none->deleted || none->reactivated);
  auto null_flag = decode<ShareActionResponse>(R"({"revoked":null})", read_share_action_outcome);
  ASSERT_TRUE(null_flag.has_value());
  EXPECT_FALSE(null_flag->revoked.has_value());
  EXPECT_FALSE(
      decode<ShareActionResponse>(R"({"revoked":true,"revoked":true})", read_share_action_outcome).has_value());

  // A start reply without final_file_path is refused. A status with a negative retry count is
  // refused, while a negative task id in a delete reply is accepted as long as deleted is there.
  EXPECT_FALSE(decode<StartDownloadResponse>(R"({"task_id":1,"cid":"c","status":"downloading"})"));
  EXPECT_FALSE(decode<StatusResponse>(
      R"({"peer_id":"p","role":"r","listen_addr":"l","api_addr":"a","bootstrap_retry_secs":-1,"version":"v"})"));
  EXPECT_TRUE(decode<DeleteDownloadResponse>(R"({"task_id":-3,"deleted":false})"));
  EXPECT_FALSE(decode<DeleteDownloadResponse>(R"({"task_id":-3})"));

  // The task text is left open so each row can append its own tail. missing_chunks is required,
  // and last_error may be null.
  const std::string task =
      R"({"task_id":7,"cid":"c","status":"completed","chunk_count":2,"completed_chunks":2,"temp_file_path":"/t","final_file_path":"/f","last_error":null)";
  // A download task's reply: progress_percent is not read.
  const auto task_of = [](std::string body) {
    return decode<DownloadTaskResponse>(std::move(body), read_download_task_without_progress);
  };
  auto t = task_of(task + R"(,"missing_chunks":[]})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->details.final_file_path, "/f");
  EXPECT_FALSE(t->details.last_error.has_value());
  EXPECT_FALSE(task_of(task + "}"));
  EXPECT_FALSE(task_of(task + R"(,"missing_chunks":[],"cid":"d"})"));
  std::string bogus = task;
  // find matches "completed" followed by a quote, which is the status value, not completed_chunks.
  // Replacing its nine letters with nine others keeps the text valid JSON and changes only the
  // status, which must then be refused as unknown.
  bogus.replace(bogus.find("completed\""), 9, "finished!");
  EXPECT_FALSE(task_of(bogus + R"(,"missing_chunks":[]})"));
  // A task given as an array rather than an object is refused.
  EXPECT_FALSE(task_of(R"([7,"c"])"));

  HttpResponse list;
  list.status = 200;
  list.body = R"([{"peer_id":"p","download_count":1,"last_seen_unix":2}])";
  velquin::testing::TempDir home;
  ScriptedHttpServer server;
  auto config = AppConfig::load_or_create(home.path());
  ASSERT_TRUE(config);
  config->network.api_listen_addr = "127.0.0.1:" + std::to_string(server.port());
  ASSERT_TRUE(config->save());
  // This element lacks first_seen_unix, which the downloaders row of the first test carries.
  // Through the real command, the missing member is reported as a decode failure.
  server.reply({200, list.body});
  auto r = list_share_downloaders(CommandContext{home.path(), {}}, "s");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("daemon api decode failed: "));
}

TEST(DesktopWireRecords, WritersLeaveOutWhatIsNotGiven) {
  // Optional members that are not given are left out, not written as null. Given members keep the
  // order language, theme, enable_relay.
  EXPECT_EQ(to_json(UpdateSettingsRequest{}).dump(), "{}");
  EXPECT_EQ(to_json(UpdateSettingsRequest{std::nullopt, "light", std::nullopt}).dump(), R"({"theme":"light"})");
  EXPECT_EQ(to_json(UpdateSettingsRequest{"en", std::nullopt, false}).dump(),
            R"({"language":"en","enable_relay":false})");
  EXPECT_EQ(to_json(StartDownloadRequest{"c", "p", std::nullopt}, AbsentMember::LeftOut).dump(),
            R"({"cid":"c","password":"p"})");
  // Dots and slashes are percent-encoded, so an id cannot add path segments. Letters, digits and
  // hyphens stay as they are, and % itself becomes %25, so an id that already looks encoded is
  // sent unchanged in meaning.
  EXPECT_EQ(path_segment("../shutdown"), "%2E%2E%2Fshutdown");
  EXPECT_EQ(path_segment("0b7f4c1e-3f4a-4b1e-9c2d-5e6f7a8b9c0d"), "0b7f4c1e-3f4a-4b1e-9c2d-5e6f7a8b9c0d");
  EXPECT_EQ(path_segment("a%b"), "a%25b");
}

// ---- the bridge ------------------------------------------------------------------

class ScriptedClipboard : public ClipboardReader {
 public:
  // The result read_text gives on every call. The test sets it before each invoke to script
  // success or a failure at a chosen stage.
  std::expected<std::string, Failure> next;
  std::expected<std::string, Failure> read_text() override { return next; }
};

TEST_F(ScriptedNode, BridgeAnswersEveryCommandOnceAndOnlyKnownNames) {
  ScriptedClipboard clipboard;
  DesktopRuntime runtime(4);
  CommandBridge bridge(runtime.loop(), runtime.blocking(), clipboard, home.path());

  // Names must match exactly. A different case, a trailing blank, an empty name or a camel-case
  // spelling makes invoke return false, and the callback is never run.
  for (const char* name : {"Daemon_status", "daemon_status ", "", "readClipboard"}) {
    bool called = false;
    EXPECT_FALSE(bridge.invoke(name, JsonValue{}, [&](CommandResult) { called = true; })) << name;
    EXPECT_FALSE(called);
  }

  // read_clipboard is answered before invoke returns, text unchanged.
  clipboard.next = std::string("  cid\n");
  std::optional<CommandResult> clip;
  EXPECT_TRUE(bridge.invoke("read_clipboard", JsonValue{}, [&](CommandResult r) { clip = std::move(r); }));
  ASSERT_TRUE(clip && clip->has_value());
  EXPECT_EQ((*clip)->dump(), R"("  cid\n")");
  clipboard.next = std::unexpected(ClipboardReader::Failure{ClipboardReader::Failure::Stage::Read, "empty"});
  EXPECT_TRUE(bridge.invoke("read_clipboard", JsonValue{}, [&](CommandResult r) { clip = std::move(r); }));
  EXPECT_EQ(clip->error().text, "clipboard read error: empty");
  clipboard.next = std::unexpected(ClipboardReader::Failure{ClipboardReader::Failure::Stage::Open, "no display"});
  EXPECT_TRUE(bridge.invoke("read_clipboard", JsonValue{}, [&](CommandResult r) { clip = std::move(r); }));
  EXPECT_EQ(clip->error().text, "clipboard error: no display");

  // Four commands together: each answered once with its own result.
  server.reply({200, "[]"});
  std::mutex m;
  std::condition_variable cv;
  std::map<std::string, std::vector<CommandResult>> answers;
  const char* names[] = {"list_shares", "list_downloads", "list_share_downloaders", "delete_download"};
  const char* args[] = {"{}", "{}", R"({"shareId":"s"})", R"({"taskId":"x"})"};
  for (int i = 0; i < 4; ++i) {
    std::string name = names[i];
    // name is captured by copy because the loop's string is gone before the callback runs on
    // another thread. m, cv and answers are captured by reference and outlive every callback.
    EXPECT_TRUE(bridge.invoke(name, args_of(args[i]), [&, name](CommandResult r) {
      std::lock_guard lock(m);
      answers[name].push_back(std::move(r));
      cv.notify_all();
    }));
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return answers.size() == 4; }));
  lock.unlock();
  // Once all four names have answered, the lock is released for 100 ms so a second delivery of any
  // result has time to show up as a list of two.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  lock.lock();
  for (const auto& [name, list] : answers) EXPECT_EQ(list.size(), 1u) << name;
  EXPECT_EQ(answers["list_shares"][0]->dump(), "[]");
  EXPECT_EQ(answers["list_share_downloaders"][0]->dump(), "[]");
  EXPECT_FALSE(answers["delete_download"][0].has_value());
  EXPECT_EQ(server.requests().size(), 3u);
}

// A command that could not reach the node service fails with the kind
// Unavailable, and only such a failure is answered with the node-stopped
// text when the node is known to have stopped: a refusal by the node, or a
// failure on this computer, keeps its own text.
TEST_F(ScriptedNode, OnlyACommandThatCouldNotReachTheNodeIsToldThatItStopped) {
  // The bridge's extra argument reports the node as stopped. The refusal row uses the very text of
  // the not-running failure, so the bridge must go by the error's kind, not its text.
  const std::string stopped = "The Velquin daemon has stopped (signal 9). Restart Velquin to start it again.";
  std::uint16_t closed_port = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  const std::string listening = "127.0.0.1:" + std::to_string(server.port());
  const struct {
    const char* why;
    std::string node_addr;
    const char* cmd;
    const char* args;
    ErrorKind kind;      // of the command's own failure
    std::string text;    // of the command's own failure
    std::string answer;  // what the bridge answers
  } kCases[] = {
      {"nothing listens on the node's address", "127.0.0.1:" + std::to_string(closed_port), "daemon_status", "{}",
       ErrorKind::Unavailable, "Velquin daemon is not running or not ready yet.", stopped},
      {"the node refuses the request", listening, "list_shares", "{}", ErrorKind::Unknown,
       "Request failed: Velquin daemon is not running or not ready yet.",
       "Request failed: Velquin daemon is not running or not ready yet."},
      {"a file on this computer is not there", listening, "open_file", R"({"path":"/nonexistent/file"})",
       ErrorKind::Unknown, "File does not exist.", "File does not exist."},
  };
  ScriptedClipboard clipboard;
  DesktopRuntime runtime(2);
  CommandBridge bridge(runtime.loop(), runtime.blocking(), clipboard, home.path(),
                       [&stopped]() -> std::optional<std::string> { return stopped; });
  // Each row first runs the command directly for its own kind and text, then through the bridge
  // for what the page is shown. The reply is set before both runs.
  for (const auto& c : kCases) {
    point_at(c.node_addr);
    server.reply({400, R"({"error":"Velquin daemon is not running or not ready yet."})"});
    auto own = run(c.cmd, c.args);
    ASSERT_FALSE(own.has_value()) << c.why;
    EXPECT_EQ(own.error().kind, c.kind) << c.why;
    EXPECT_EQ(own.error().text, c.text) << c.why;

    server.reply({400, R"({"error":"Velquin daemon is not running or not ready yet."})"});
    std::promise<CommandResult> answered;
    auto result = answered.get_future();
    // A std::promise accepts one value; a second answer for the same command would throw from
    // set_value.
    ASSERT_TRUE(bridge.invoke(c.cmd, args_of(c.args), [&](CommandResult r) { answered.set_value(std::move(r)); }));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.why;
    auto r = result.get();
    ASSERT_FALSE(r.has_value()) << c.why;
    EXPECT_EQ(r.error().text, c.answer) << c.why;
  }
}

TEST_F(ScriptedNode, StoppingTheBridgeAnswersWhatIsStillWaiting) {
  ScriptedClipboard clipboard;
  server.reply({200, "", "", ScriptedReply::Mode::NoHead});
  std::optional<CommandResult> answer;
  std::optional<CommandResult> later;
  const auto t0 = std::chrono::steady_clock::now();
  {
    DesktopRuntime runtime(2);
    CommandBridge bridge(runtime.loop(), runtime.blocking(), clipboard, home.path());
    // The server never answers, so this command stays in flight. The loop below waits until its
    // request is recorded before stopping the bridge.
    ASSERT_TRUE(bridge.invoke("daemon_status", JsonValue{}, [&](CommandResult r) { answer = std::move(r); }));
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    bridge.stop();
    // After stop, invoke still accepts a known name and answers it with the closing text rather
    // than starting the command.
    EXPECT_TRUE(bridge.invoke("daemon_status", JsonValue{}, [&](CommandResult r) { later = std::move(r); }));
  }
  // The request in flight ended early instead of waiting out its 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->error().text, "the application is closing");
}

}  // namespace
}  // namespace velquin::desktop
