/*
 * ControllerPort implements SwarmPort by forwarding each call to the SwarmController it holds by
 * value, moving the arguments in and returning the controller's result as it comes. Only
 * get_swarm_info reshapes anything: it turns the controller's snapshot into ordered JSON and
 * passes an error through. make_swarm_port is the file's one exported entry point, and it hands
 * the port out as a shared_ptr.
 */
#include "apps/daemon/node/channel/swarm_port.hpp"

// make_swarm_port: the SwarmPort over the swarm loop's command channel.
namespace velquin::daemon {

namespace {

using boost::asio::awaitable;

class ControllerPort final : public SwarmPort {
 public:
  explicit ControllerPort(SwarmController c) : swarm_(std::move(c)) {}

  awaitable<Result<ShareManifest>> fetch_remote_manifest(std::string cid, std::string password_hash) override {
    co_return co_await swarm_.fetch_remote_manifest(std::move(cid), std::move(password_hash));
  }
  awaitable<Result<void>> run_remote_download(std::string cid, std::vector<std::uint64_t> missing,
                                              std::vector<std::string> chunk_cids, std::int64_t task_id) override {
    co_return co_await swarm_.run_remote_download(std::move(cid), std::move(missing), std::move(chunk_cids), task_id);
  }
  awaitable<Result<void>> register_share_bitswap(std::string cid, std::vector<std::string> chunk_cids,
                                                 std::filesystem::path chunks_dir) override {
    co_return co_await swarm_.register_share_bitswap(std::move(cid), std::move(chunk_cids), std::move(chunks_dir));
  }
  awaitable<Result<void>> unregister_share_bitswap(std::string cid) override {
    co_return co_await swarm_.unregister_share_bitswap(std::move(cid));
  }
  awaitable<Result<void>> start_providing(std::string cid) override {
    co_return co_await swarm_.start_providing(std::move(cid));
  }
  awaitable<Result<void>> stop_providing(std::string cid) override {
    co_return co_await swarm_.stop_providing(std::move(cid));
  }
  awaitable<Result<nlohmann::ordered_json>> get_swarm_info() override {
    auto info = co_await swarm_.get_swarm_info();
    // The error is rewrapped because the controller's Result holds a snapshot, not JSON, so it
    // cannot be returned as it is.
    if (!info) co_return std::unexpected(std::move(info.error()));
    co_return to_json(*info);
  }
  awaitable<Result<void>> disconnect_peer(std::string peer_id) override {
    co_return co_await swarm_.disconnect_peer(std::move(peer_id));
  }

 private:
  SwarmController swarm_;
};

}  // namespace

// The controller is moved into the port, so the caller's copy is left moved-from.
std::shared_ptr<SwarmPort> make_swarm_port(SwarmController controller) {
  return std::make_shared<ControllerPort>(std::move(controller));
}

}  // namespace velquin::daemon
