// ApiClient against a loopback peer that answers one connection with a fixed
// reply: a node service cannot be made to send most of these answers (an
// empty 500, a body that is not JSON, a connection closed before the head).
#include "apps/daemon/cli/api_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/store/api_token.hpp"
#include "tests/support/temp_dir.hpp"

namespace velquin::daemon {
namespace {

// Accepts one connection, reads one request (head and Content-Length body),
// records it, writes `reply` and closes.
class OneShotPeer {
 public:
  // The port is known before any client exists. serve runs on its own thread and blocks in accept
  // until the client under test connects.
  explicit OneShotPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address keeps port 0, so bind takes a free port chosen by the system, and
    // getsockname reads it back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing the listening socket, because serve still uses fd_ while it waits in
  // accept.
  ~OneShotPeer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The request as received; valid once the client's call has returned.
  const std::string& request() {
    // Joining waits for serve to end, so the other thread no longer writes request_ when it is
    // returned.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // Stays npos until the head has arrived; after that it is the total byte count the request
    // should have.
    std::size_t want = std::string::npos;
    while (true) {
      const auto head_end = request_.find("\r\n\r\n");
      if (head_end != std::string::npos && want == std::string::npos) {
        // The head end plus the four bytes of the blank line. For a head of 120 bytes including
        // that line and "Content-Length: 18", the request is complete at 138 bytes.
        want = head_end + 4;
        const auto cl = request_.find("Content-Length: ");
        // The match must lie before head_end, so a body containing that text is not taken for the
        // header. stoul reads the digits after the 16 characters of the header name.
        if (cl != std::string::npos && cl < head_end) want += std::stoul(request_.substr(cl + 16));
      }
      // Checked before reading, so a request that is already complete does not wait on a read the
      // client will never satisfy.
      if (want != std::string::npos && request_.size() >= want) break;
      const auto n = ::read(c, buf, sizeof buf);
      // A closed or failed connection ends reading with whatever has arrived; the reply is still
      // written.
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    // Loops because send may write only part of the reply, as with the multi-megabyte bodies
    // below. An empty reply writes nothing and just closes, which is how hangs_up answers.
    std::size_t off = 0;
    while (off < reply_.size()) {
      // A client that stops reading and closes must not end the test with SIGPIPE.
      const auto n = ::send(c, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
  }

  std::string reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  // Filled only by serve and read through request().
  std::string request_;
};

// A complete response with lowercase headers and a content-length equal to the body size;
// connection: close tells the client that no second response follows.
std::string http_reply(int status, const std::string& reason, const std::string& body,
                       const std::string& type = "application/json") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\ncontent-type: " + type +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

struct Home {
  testing::TempDir dir;
  // The home lies inside the temporary directory, so each test starts from an empty one.
  HomeLayout layout = HomeLayout::make(dir.path() / "home");
  std::string token;
  explicit Home(bool with_token) {
    std::filesystem::create_directories(layout.config_dir);
    // Writes the token file into the home and keeps its text to compare with the Authorization
    // header. Without it, token stays empty and no file exists.
    if (with_token) token = *create_api_token(layout);
  }
};

// Carries the six members StatusResponse's reader requires, in the order it reads them.
const char* const kStatusJson =
    R"({"peer_id":"p","role":"relay","listen_addr":"/ip4/0.0.0.0/tcp/4311","api_addr":"a","bootstrap_retry_secs":120,"version":"1.1.0"})";

TEST(ApiClient, FailedAnswersBecomeOneText) {
  const struct {
    const char* why;
    std::string reply;
    const char* want;
  } kCases[] = {
      {"node error body", http_reply(400, "Bad Request", R"({"error":"invalid CID"})"),
       "api request failed (400 Bad Request): invalid CID"},
      {"empty 500", http_reply(500, "Internal Server Error", ""), "api request failed (500 Internal Server Error): "},
      {"server's own plain-text rejection", http_reply(404, "Not Found", "no route", "text/plain"),
       "api request failed (404 Not Found): no route"},
      {"numeric error member", http_reply(400, "Bad Request", R"({"error":5})"),
       R"(api request failed (400 Bad Request): {"error":5})"},
      {"JSON that is not an object", http_reply(500, "Internal Server Error", R"(["error"])"),
       R"(api request failed (500 Internal Server Error): ["error"])"},
      {"reason phrase is the standard one, not the peer's", http_reply(503, "Busy", R"({"error":"x"})"),
       "api request failed (503 Service Unavailable): x"},
  };
  Home home(true);
  for (const auto& c : kCases) {
    // A fresh peer per case, since each one answers a single connection.
    OneShotPeer peer(c.reply);
    auto client = ApiClient::create(peer.addr(), home.layout);
    auto r = client.get<StatusResponse>("/v1/status");
    ASSERT_FALSE(r) << c.why;
    // A chain of exactly one text, because status failures carry no cause. The 404 body is quoted
    // whole. The numeric and array cases quote JSON that has no "error" string as raw text.
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.want}) << c.why;
  }
}

TEST(ApiClient, SuccessBodiesAreDecodedStrictly) {
  Home home(true);
  {
    OneShotPeer peer(http_reply(200, "OK", kStatusJson));
    auto r = ApiClient::create(peer.addr(), home.layout).get<StatusResponse>("/v1/status");
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->listen_addr, "/ip4/0.0.0.0/tcp/4311");
    const std::string& req = peer.request();
    EXPECT_TRUE(req.starts_with("GET /v1/status HTTP/1.1\r\n")) << req;
    // Matched between line breaks, so the whole token, and nothing after it, must be on that
    // header line.
    EXPECT_NE(req.find("\r\nAuthorization: Bearer " + home.token + "\r\n"), std::string::npos) << req;
  }
  {
    OneShotPeer peer(http_reply(200, "OK", R"({"peer_id":"p"})"));
    auto r = ApiClient::create(peer.addr(), home.layout).get<StatusResponse>("/v1/status");
    ASSERT_FALSE(r);
    // Two entries: the context text on top and the JSON reader's message as its cause. role is the
    // first member read that the body lacks, since peer_id is present.
    ASSERT_EQ(r.error().chain().size(), 2u) << r.error().full();
    EXPECT_EQ(r.error().what(), "error decoding response body");
    EXPECT_TRUE(r.error().chain()[1].starts_with("missing field `role`")) << r.error().full();
  }
  {
    OneShotPeer peer(http_reply(200, "OK", "not json"));
    auto r = ApiClient::create(peer.addr(), home.layout).get<StatusResponse>("/v1/status");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().what(), "error decoding response body");
  }
}

TEST(ApiClient, RequestsCarryTheirBodyAndEncodedIds) {
  Home home(true);
  {
    OneShotPeer peer(http_reply(200, "OK", R"({"share_id":"a/b c","action":"revoke","revoked":true})"));
    // The id holds '/', space, '?', '#' and '%', each of which would otherwise change the path or
    // start a query or fragment.
    auto r = ApiClient::create(peer.addr(), home.layout).share_action("a/b c?#%", "revoke");
    ASSERT_TRUE(r) << r.error().full();
    const std::string& req = peer.request();
    EXPECT_TRUE(req.starts_with("POST /v1/shares/a%2Fb%20c%3F%23%25 HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << req;
    // The body is the compact JSON of the request record, sent last, right after the blank line.
    EXPECT_TRUE(req.ends_with("\r\n\r\n{\"action\":\"revoke\"}")) << req;
    // A client that sent Expect and held back its body would leave this peer waiting for
    // Content-Length bytes that never come.
    EXPECT_EQ(req.find("Expect:"), std::string::npos) << req;
  }
  {
    OneShotPeer peer(http_reply(200, "OK",
                                R"({"task_id":-2,"cid":"c","status":"completed","file_exists":true,)"
                                R"("file_size_matches":true,"file_hash_matches":true,"expected_file_size":1,)"
                                R"("actual_file_size":1,"completed_chunks":1,"expected_chunks":1})"));
    auto r = ApiClient::create(peer.addr(), home.layout).verify_download(-2);
    ASSERT_TRUE(r) << r.error().full();
    const std::string& req = peer.request();
    EXPECT_TRUE(req.starts_with("POST /v1/downloads/-2/verify HTTP/1.1\r\n")) << req;
    EXPECT_EQ(req.find("Content-Type"), std::string::npos) << req;  // no body, no content type
  }
}

// The node announces the length of every reply, and a reply is read whole at
// that length however large; only a body of unannounced length is held to
// kMaxUnannouncedReplyBody bytes, and a length no memory here can hold is
// refused before its bytes are kept.
TEST(ApiClient, BodiesAreReadAtTheirAnnouncedLength) {
  // The status record padded with blanks (valid JSON) to `size` bytes.
  auto status_of_size = [](std::size_t size) {
    // Blanks after the closing brace are valid JSON, so only the size changes and the record still
    // decodes.
    std::string body = kStatusJson;
    body.resize(size, ' ');
    return body;
  };
  // Without content-length, the body ends only when the peer closes the connection, which serve
  // does after writing.
  auto unannounced = [](int status, const std::string& reason, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\ncontent-type: application/json\r\nconnection: close\r\n\r\n" + body;
  };
  // The cause text expected when an unannounced body passes the bound.
  const std::string too_large =
      "reply body of unannounced length larger than " + std::to_string(kMaxUnannouncedReplyBody) + " bytes";
  const struct {
    const char* why;
    std::string reply;
    std::vector<std::string> want;  // the error's chain; empty: decoded
  } kCases[] = {
      {"an announced body one byte past the unannounced bound is read",
       http_reply(200, "OK", status_of_size(kMaxUnannouncedReplyBody + 1)),
       {}},
      {"an unannounced body of exactly the bound is read",
       unannounced(200, "OK", status_of_size(kMaxUnannouncedReplyBody)),
       {}},
      {"an unannounced body one byte past the bound, ended by the connection",
       unannounced(200, "OK", status_of_size(kMaxUnannouncedReplyBody + 1)),
       {"error reading response body", too_large}},
      {"an announced length beyond any memory: refused at its first bytes",
       "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 1152921504606846976\r\n"
       "connection: close\r\n\r\n" +
           std::string(kStatusJson),
       {"error reading response body", "reply body of 1152921504606846976 bytes does not fit in memory"}},
      {"a failure status with an announced body past the bound: its message is read",
       http_reply(500, "Internal Server Error", R"({"error":"x"})" + std::string(kMaxUnannouncedReplyBody, ' ')),
       {"api request failed (500 Internal Server Error): x"}},
      {"a failure status past the bound, unannounced: its text is not read",
       unannounced(500, "Internal Server Error", R"({"error":"x"})" + std::string(kMaxUnannouncedReplyBody, ' ')),
       {"api request failed (500 Internal Server Error): "}},
  };
  Home home(true);
  for (const auto& c : kCases) {
    OneShotPeer peer(c.reply);
    auto r = ApiClient::create(peer.addr(), home.layout).get<StatusResponse>("/v1/status");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.why << ": " << r.error().full();
      EXPECT_EQ(r->version, "1.1.0") << c.why;
    } else {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error().chain(), c.want) << c.why;
    }
  }
}

// The created share of a file of 547 GiB (140000 chunks of 4 MiB) as the
// node writes it: its reply is past 8 MiB, and its password must reach the
// person who shares.
TEST(ApiClient, CreatedShareOfAHugeFileIsRead) {
  // Built here so that its JSON, exactly as to_json writes it, is what the peer sends.
  CreatedShare share;
  share.share_id = "0b7e1f1e-8c7a-4c1e-9d5e-3a0f6c2b9d41";
  share.cid = std::string(64, 'c');
  share.access_password = "correct-horse-battery";
  share.source_path = "/data/huge.bin";
  share.manifest_path = "/home/u/.velquin/manifests/m.cbor";
  share.manifest.share_id = share.share_id;
  share.manifest.chunk_size = 4194304;
  share.manifest.chunk_count = 140000;
  // 4194304 bytes times 140000 chunks gives 587202560000 bytes.
  share.manifest.file_size = share.manifest.chunk_count * share.manifest.chunk_size;
  share.manifest.chunk_cids.reserve(share.manifest.chunk_count);
  for (std::uint64_t i = 0; i < share.manifest.chunk_count; ++i) {
    // 59 characters, as a chunk's CID text has.
    std::string cid = std::to_string(i);
    // Pads "bafkrei" plus the decimal index to 59 characters. For i = 7 that is "bafkrei", 51 'a's
    // and "7"; for i = 139999 it is 46 'a's and six digits.
    share.manifest.chunk_cids.push_back("bafkrei" + std::string(52 - cid.size(), 'a') + cid);
  }
  auto json = to_json(share);
  ASSERT_TRUE(json) << json.error().full();
  const std::string body = json->dump();
  // 8u * 1024 * 1024 is 8388608 bytes, so the reply is confirmed to be as large as the heading
  // says.
  ASSERT_GT(body.size(), 8u * 1024 * 1024);

  Home home(true);
  OneShotPeer peer(http_reply(200, "OK", body));
  auto r = ApiClient::create(peer.addr(), home.layout).create_share("/data/huge.bin");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->access_password, "correct-horse-battery");
  EXPECT_EQ(r->manifest.chunk_cids.size(), 140000u);
  // Matching the last chunk id shows the body was read to its end, not cut short.
  EXPECT_EQ(r->manifest.chunk_cids.back(), share.manifest.chunk_cids.back());
}

TEST(ApiClient, TransportFailures) {
  Home home(true);
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closing after bind, without listen, leaves the port with no listener, so connecting is refused
  // and the client reports the Connect kind.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto refused = ApiClient::create(closed, home.layout).get<StatusResponse>("/v1/status");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), std::vector<std::string>{"Velquin daemon is not running or not reachable at " +
                                                              closed + ". Start `velquin --daemon` first."});

  // A port that is not a number fails without a Connect failure, so the error takes the generic
  // "Request failed: " form.
  auto malformed = ApiClient::create("127.0.0.1:notaport", home.layout).get<StatusResponse>("/v1/status");
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().what().starts_with("Request failed: ")) << malformed.error().full();

  OneShotPeer hangs_up("");  // closes without answering
  // The peer reads the whole request and closes without writing, so the failure comes after
  // connecting and before any response head.
  auto nothing = ApiClient::create(hangs_up.addr(), home.layout).get<StatusResponse>("/v1/status");
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().what().starts_with("Request failed: ")) << nothing.error().full();
}

TEST(ApiClient, RefusalWithoutATokenSaysWhyTheTokenIsMissing) {
  // No token file is written, so reading the token fails and the transport keeps that error.
  Home home(false);
  OneShotPeer peer(http_reply(401, "Unauthorized", R"({"error":"missing or invalid API token"})"));
  auto r = ApiClient::create(peer.addr(), home.layout).get<StatusResponse>("/v1/status");
  ASSERT_FALSE(r);
  // The top text is the same status message any failure gets; the token error is attached below
  // it.
  EXPECT_EQ(r.error().what(), "api request failed (401 Unauthorized): missing or invalid API token");
  ASSERT_GE(r.error().chain().size(), 2u);
  EXPECT_TRUE(r.error().chain()[1].starts_with("failed to read API token ")) << r.error().full();
  // With the token unreadable, the request goes out with no Authorization header at all.
  EXPECT_EQ(peer.request().find("Authorization"), std::string::npos);
}

TEST(ApiClient, PathSegmentEncoding) {
  EXPECT_EQ(encode_path_segment("0b5d6f0e-7c1a-4e0a-9a53-3f1c2d4e5f60"), "0b5d6f0e-7c1a-4e0a-9a53-3f1c2d4e5f60");
  EXPECT_EQ(encode_path_segment("a/b?c#d%e f"), "a%2Fb%3Fc%23d%25e%20f");
  // Non-ASCII bytes are escaped one by one, with upper-case hex digits.
  EXPECT_EQ(encode_path_segment("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(encode_path_segment(""), "");
  EXPECT_EQ(status_with_reason(400), "400 Bad Request");
  // 432 is in range but has no standard phrase.
  EXPECT_EQ(status_with_reason(432), "432 <unknown status code>");
}

}  // namespace
}  // namespace velquin::daemon
