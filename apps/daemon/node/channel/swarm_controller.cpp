/*
 * Turns swarm snapshots into ordered JSON and implements the controller's request side. Each
 * request makes a one-shot reply channel on the controller's executor and moves its sender into a
 * SwarmCommand. Through round_trip it then queues the command on the bounded channel and waits on
 * the receiver. A failed queueing returns the command-channel error without waiting, and a reply
 * sender dropped unanswered yields the reply-channel error.
 */
#include "apps/daemon/node/channel/swarm_controller.hpp"

namespace velquin::daemon {

// Reached only for a value outside the four enumerators.
std::string_view peer_tag_name(PeerTag tag) {
  switch (tag) {
    case PeerTag::DownloadProvider: return "DownloadProvider";
    case PeerTag::Bootstrap: return "Bootstrap";
    case PeerTag::Lan: return "Lan";
    case PeerTag::Relay: return "Relay";
  }
  return "Unknown";
}

// ordered_json keeps insertion order, which fixes the member order. tags is set to an empty array
// first, so a peer without tags still writes "tags":[] instead of leaving the member out.
nlohmann::ordered_json to_json(const PeerDetail& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["peer_id"] = p.peer_id;
  j["connected_secs"] = p.connected_secs;
  j["tags"] = nlohmann::ordered_json::array();
  for (const auto& t : p.tags) j["tags"].push_back(t);
  return j;
}

// Both arrays are made before they are filled, so an empty snapshot still writes [] for each.
nlohmann::ordered_json to_json(const SwarmInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["connected_peers"] = info.connected_peers;
  j["active_downloads"] = info.active_downloads;
  j["active_manifest_fetches"] = info.active_manifest_fetches;
  j["active_provider_cids"] = nlohmann::ordered_json::array();
  for (const auto& c : info.active_provider_cids) j["active_provider_cids"].push_back(c);
  j["peer_details"] = nlohmann::ordered_json::array();
  for (const auto& p : info.peer_details) j["peer_details"].push_back(to_json(p));
  return j;
}

// dump() with no indent gives the compact single-line text.
std::string swarm_info_json(const SwarmInfo& info) { return to_json(info).dump(); }

std::pair<SwarmCommandSender, SwarmCommandReceiver> make_swarm_command_channel(boost::asio::any_io_executor ex) {
  return make_command_channel<SwarmCommand>(std::move(ex), kSwarmCommandCapacity);
}

// Copies the handle's sender, which counts as one more sender while this send waits for room. A
// false from the channel, whether because the receiver is gone or because the wait for room was
// cancelled, becomes an Unavailable error, and the command is dropped together with the reply
// sender inside it.
boost::asio::awaitable<Result<void>> SwarmController::send(SwarmCommand command) {
  SwarmCommandSender sender = sender_;
  if (!co_await sender.send(std::move(command))) {
    co_return fail(ErrorKind::Unavailable, std::string(kSwarmCommandChannelClosed));
  }
  co_return Result<void>{};
}

namespace {
// Sends `command` (holding the sender of `rx`) and waits for its reply.
template <class T>
boost::asio::awaitable<Result<T>> round_trip(SwarmController self, SwarmCommand command,
                                             OneshotReceiver<Result<T>> rx) {
  // Queueing comes first: when it fails the command is already dropped, and the command-channel
  // error is returned instead of the reply-channel one.
  auto sent = co_await self.send(std::move(command));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Picks the Result overload of await_reply, so an error the loop sends back is returned as it
  // is.
  co_return co_await await_reply(std::move(rx));
}
}  // namespace

boost::asio::awaitable<Result<void>> SwarmController::start_providing(std::string cid) {
  auto [tx, rx] = make_oneshot<Result<void>>(executor());
  SwarmCommand cmd = SwarmCommand::StartProviding{std::move(cid), std::move(tx)};
  // *this is copied into round_trip, so the coroutine holds its own handle on the channel rather
  // than a reference to this one.
  co_return co_await round_trip(*this, std::move(cmd), std::move(rx));
}

boost::asio::awaitable<Result<void>> SwarmController::stop_providing(std::string cid) {
  auto [tx, rx] = make_oneshot<Result<void>>(executor());
  SwarmCommand cmd = SwarmCommand::StopProviding{std::move(cid), std::move(tx)};
  co_return co_await round_trip(*this, std::move(cmd), std::move(rx));
}

boost::asio::awaitable<Result<void>> SwarmController::register_share_bitswap(std::string cid,
                                                                             std::vector<std::string> chunk_cids,
                                                                             std::filesystem::path chunks_dir) {
  auto [tx, rx] = make_oneshot<Result<void>>(executor());
  SwarmCommand cmd =
      SwarmCommand::RegisterShareBitswap{std::move(cid), std::move(chunk_cids), std::move(chunks_dir), std::move(tx)};
  co_return co_await round_trip(*this, std::move(cmd), std::move(rx));
}

boost::asio::awaitable<Result<void>> SwarmController::unregister_share_bitswap(std::string cid) {
  auto [tx, rx] = make_oneshot<Result<void>>(executor());
  SwarmCommand cmd = SwarmCommand::UnregisterShareBitswap{std::move(cid), std::move(tx)};
  co_return co_await round_trip(*this, std::move(cmd), std::move(rx));
}

boost::asio::awaitable<Result<SwarmInfo>> SwarmController::get_swarm_info() {
  // The reply is a bare SwarmInfo, not a Result, so round_trip does not fit; the plain await_reply
  // overload wraps the snapshot.
  auto [tx, rx] = make_oneshot<SwarmInfo>(executor());
  SwarmCommand cmd = SwarmCommand::GetSwarmInfo{std::move(tx)};
  auto sent = co_await send(std::move(cmd));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await await_reply(std::move(rx));
}

boost::asio::awaitable<Result<ShareManifest>> SwarmController::fetch_remote_manifest(std::string cid,
                                                                                     std::string password_hash) {
  auto [tx, rx] = make_oneshot<Result<ShareManifest>>(executor());
  SwarmCommand cmd = SwarmCommand::FetchManifest{std::move(cid), std::move(password_hash), std::move(tx)};
  co_return co_await round_trip(*this, std::move(cmd), std::move(rx));
}

boost::asio::awaitable<Result<void>> SwarmController::run_remote_download(std::string cid,
                                                                          std::vector<std::uint64_t> missing_chunks,
                                                                          std::vector<std::string> chunk_cids,
                                                                          std::int64_t task_id) {
  auto [tx, rx] = make_oneshot<Result<void>>(executor());
  SwarmCommand cmd = SwarmCommand::RunDownload{std::move(cid), std::move(missing_chunks), std::move(chunk_cids),
                                               task_id, std::move(tx)};
  co_return co_await round_trip(*this, std::move(cmd), std::move(rx));
}

boost::asio::awaitable<Result<void>> SwarmController::disconnect_peer(std::string peer_id) {
  auto [tx, rx] = make_oneshot<Result<void>>(executor());
  SwarmCommand cmd = SwarmCommand::DisconnectPeer{std::move(peer_id), std::move(tx)};
  co_return co_await round_trip(*this, std::move(cmd), std::move(rx));
}

}  // namespace velquin::daemon
