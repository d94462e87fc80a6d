// The swarm task as the rest of the service uses it (the downloads' owner,
// the control interface): one awaitable call per swarm command, each sending
// the command with its own reply channel and waiting for the answer. The
// node service passes the implementation over its SwarmController
// (make_swarm_port, swarm_port.cpp); tests pass their own. Nobody else sees
// the channel.
//
// Errors of every call: "swarm command channel closed" when the swarm task is
// gone, "swarm reply channel closed" when it dropped the reply (both
// Unavailable), and the swarm task's own answer otherwise.
// Thread: the event loop. Cancel: a call whose wait is cancelled ends with an
// error at once; the command already sent is not withdrawn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "apps/daemon/node/channel/swarm_controller.hpp"
#include "core/records/manifest.hpp"

namespace velquin::daemon {

class SwarmPort {
 public:
  virtual ~SwarmPort() = default;

  // The manifest of `cid` from a provider that accepts `password_hash`.
  virtual boost::asio::awaitable<Result<ShareManifest>> fetch_remote_manifest(std::string cid,
                                                                              std::string password_hash) = 0;
  // Fetches the chunks `missing` (indexes into `chunk_cids`) of download task
  // `task_id`; ends when the last one is written or the download has failed.
  virtual boost::asio::awaitable<Result<void>> run_remote_download(std::string cid, std::vector<std::uint64_t> missing,
                                                                   std::vector<std::string> chunk_cids,
                                                                   std::int64_t task_id) = 0;
  virtual boost::asio::awaitable<Result<void>> register_share_bitswap(std::string cid,
                                                                      std::vector<std::string> chunk_cids,
                                                                      std::filesystem::path chunks_dir) = 0;
  virtual boost::asio::awaitable<Result<void>> unregister_share_bitswap(std::string cid) = 0;
  // Ends when the first announcement of `cid` has ended.
  virtual boost::asio::awaitable<Result<void>> start_providing(std::string cid) = 0;
  virtual boost::asio::awaitable<Result<void>> stop_providing(std::string cid) = 0;
  // The swarm snapshot in its own JSON form, passed through unchanged.
  virtual boost::asio::awaitable<Result<nlohmann::ordered_json>> get_swarm_info() = 0;
  // `peer_id` as the client sent it. Errors also: "invalid peer ID: {}"
  // (InvalidArgument), "failed to disconnect peer {}" (NotFound: not connected).
  virtual boost::asio::awaitable<Result<void>> disconnect_peer(std::string peer_id) = 0;
};

// The SwarmPort of a running node service: every call goes through the swarm
// task's command channel. Keeps one clone of `controller`: one more sender on
// the channel for as long as the port lives.
std::shared_ptr<SwarmPort> make_swarm_port(SwarmController controller);

}  // namespace velquin::daemon
