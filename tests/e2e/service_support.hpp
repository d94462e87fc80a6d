// Test support for end-to-end runs of node services: a node (home, API port,
// swarm port, the running process) driven through the `velquin` program's own
// client actions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/client_output.hpp"
#include "tests/e2e/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_bytes.hpp"

namespace velquin::e2e {

inline bool files_identical(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    if (fa.gcount() == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0) return false;
  }
}

using testing::write_pattern_file;

class ServiceNode {
 public:
  ServiceNode(std::filesystem::path root, std::string name, int api_port, int swarm_port)
      : home_(root / name), log_(root / (name + ".log")), api_port_(api_port), swarm_port_(swarm_port) {}

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& log() const { return log_; }
  std::string api_addr() const { return "127.0.0.1:" + std::to_string(api_port_); }
  std::string swarm_addr() const { return "/ip4/127.0.0.1/tcp/" + std::to_string(swarm_port_); }
  const std::string& peer_id() const { return peer_id_; }
  Background* process() { return process_ ? &*process_ : nullptr; }

  // A client action against this node's home, from `cwd` (the test's root when empty).
  RunResult client(std::vector<std::string> args, const std::filesystem::path& cwd = {}) const {
    args.insert(args.begin(), {"--home", home_.string()});
    return run_program(VELQUIN_PROGRAM, std::move(args), {"VELQUIN_LOG=warn"}, cwd);
  }

  // Creates the home (a run without action) and points its API at this node's port.
  void prepare() {
    const RunResult r = client({});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto cfg = home_ / "config/config.json";
    std::string text = testing::slurp(cfg);
    const auto at = text.find("127.0.0.1:4370");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 14, api_addr());
    testing::spit(cfg, text);
  }

  // Starts the service; its log (filter `log_filter`, VELQUIN_LOG's syntax) is appended to log().
  void start(std::vector<std::string> extra = {}, const std::string& log_filter = "info") {
    std::vector<std::string> args{"--home", home_.string(), "--daemon", "--listen-addr", swarm_addr()};
    args.insert(args.end(), extra.begin(), extra.end());
    process_.reset();
    process_.emplace(VELQUIN_PROGRAM, args, log_, std::vector<std::string>{"VELQUIN_LOG=" + log_filter});
  }

  // Polls --status until the node answers; records its peer id.
  bool wait_ready(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (process_ && process_->wait_for(std::chrono::milliseconds(0))) return false;  // it ended
      const RunResult r = client({"--status"});
      if (r.status == 0) {
        peer_id_ = kv_lines(r.out)["peer_id"];
        return !peer_id_.empty();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  std::string log_text() const { return testing::slurp(log_); }

 private:
  std::filesystem::path home_;
  std::filesystem::path log_;
  int api_port_;
  int swarm_port_;
  std::string peer_id_;
  std::optional<Background> process_;
};

// The fields of the task's --list-downloads line, or an empty map while it is
// not listed. With `expect_answer` a client that fails is a test failure;
// without it (a service being killed and restarted) it counts as not listed.
inline std::map<std::string, std::string> task_line(const ServiceNode& node, const std::string& task_id,
                                                    bool expect_answer = true) {
  const RunResult r = node.client({"--list-downloads"});
  if (expect_answer) {
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto f = list_fields(line);
    if (f["task_id"] == task_id) return f;
  }
  return {};
}

// Polls --list-downloads until the task's line shows `status`.
inline std::map<std::string, std::string> wait_for_status(const ServiceNode& node, const std::string& task_id,
                                                          const std::string& status, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::map<std::string, std::string> last;
  while (std::chrono::steady_clock::now() < until) {
    last = task_line(node, task_id);
    if (last["status"] == status) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ADD_FAILURE() << "task " << task_id << " did not reach " << status << "; last seen " << last["status"]
                << " last_error=" << last["last_error"];
  return last;
}

// Two services: A shares `file_size` bytes of the pattern `seed`, B knows A as
// its bootstrap peer.
class TwoServices : public ::testing::Test {
 protected:
  testing::TempDir dir;
  ServiceNode a{dir.path(), "a", 4370, 4311};
  ServiceNode b{dir.path(), "b", 4371, 4312};
  std::filesystem::path work = dir.path() / "work";
  std::map<std::string, std::string> share;

  void start_both(std::uint64_t file_size, std::uint64_t seed) {
    a.prepare();
    b.prepare();
    a.start();
    ASSERT_TRUE(a.wait_ready()) << a.log_text();
    b.start({"--bootstrap", a.swarm_addr() + "/p2p/" + a.peer_id()});
    ASSERT_TRUE(b.wait_ready()) << b.log_text();
    std::filesystem::create_directories(work);
    write_pattern_file(work / "big.bin", file_size, seed);
    const RunResult created = a.client({"--create-share", (work / "big.bin").string()});
    ASSERT_EQ(created.status, 0) << created.err << a.log_text();
    share = kv_lines(created.out);
  }

  // B starts the share's download (or `cid`'s) into `target`.
  RunResult start_download(const std::filesystem::path& target, std::string cid = {}) const {
    return b.client({"--start-download", cid.empty() ? share.at("cid") : cid, "--password", share.at("password"),
                     "--target-dir", target.string()});
  }
};

}  // namespace velquin::e2e
