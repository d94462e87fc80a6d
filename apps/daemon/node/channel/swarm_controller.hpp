// The swarm loop's command channel as the rest of the service sees it: the
// commands (SwarmCommand), each carrying a one-shot reply sender; the
// cloneable handle SwarmController that sends them and waits for the reply;
// and the snapshot SwarmInfo with its JSON form.
//
//   auto [tx, rx] = make_swarm_command_channel(ex);     // room for 64 commands
//   SwarmController swarm(tx);                          // every copy is one more sender
//   Result<SwarmInfo> info = co_await swarm.get_swarm_info();
//
// Errors of every SwarmController operation: "swarm command channel closed"
// (the loop's receiver is gone; the command is dropped unsent) and "swarm
// reply channel closed" (the loop dropped the reply sender without an
// answer), both of kind Unavailable (the swarm is gone); an error made by
// the loop comes back with its own text and kind.
//
// Thread: the node's event-loop executor (the one the channel was made on).
// Cancel: an operation cancelled while it waits for the reply drops its
// receiver; the loop sees it as a caller that stopped waiting (a manifest
// fetch or download then ends as cancelled at the next deadline check).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "apps/daemon/node/channel/bounded_channel.hpp"
#include "apps/daemon/node/channel/oneshot_channel.hpp"
#include "base/error.hpp"
#include "core/records/manifest.hpp"

namespace velquin::daemon {

// Room of the command channel: senders wait while this many commands are queued.
inline constexpr std::size_t kSwarmCommandCapacity = 64;

inline constexpr std::string_view kSwarmCommandChannelClosed = "swarm command channel closed";
inline constexpr std::string_view kSwarmReplyChannelClosed = "swarm reply channel closed";

// A peer's role tag; its text is the variant name.
enum class PeerTag : std::uint8_t { DownloadProvider = 0, Bootstrap = 1, Lan = 2, Relay = 3 };
std::string_view peer_tag_name(PeerTag tag);

// One connected peer in a SwarmInfo.
struct PeerDetail {
  std::string peer_id;               // base58 text
  std::uint64_t connected_secs = 0;  // whole seconds connected when the snapshot was taken
  std::vector<std::string> tags;     // tag names; empty when the peer has none

  friend bool operator==(const PeerDetail&, const PeerDetail&) = default;
};

// A snapshot of the swarm loop.
struct SwarmInfo {
  std::uint64_t connected_peers = 0;
  std::uint64_t active_downloads = 0;
  std::uint64_t active_manifest_fetches = 0;
  std::vector<std::string> active_provider_cids;
  std::vector<PeerDetail> peer_details;

  friend bool operator==(const SwarmInfo&, const SwarmInfo&) = default;
};

// The JSON objects, members in this order: connected_peers, active_downloads,
// active_manifest_fetches, active_provider_cids, peer_details; and peer_id,
// connected_secs, tags.
nlohmann::ordered_json to_json(const PeerDetail& p);
nlohmann::ordered_json to_json(const SwarmInfo& info);
// The compact text, e.g. for nothing at all:
// {"connected_peers":0,"active_downloads":0,"active_manifest_fetches":0,"active_provider_cids":[],"peer_details":[]}
std::string swarm_info_json(const SwarmInfo& info);

// A reply that carries success or an error.
using ReplyTo = OneshotSender<Result<void>>;

// The commands of the channel, in this order; each carries its reply sender.
struct SwarmCommand {
  struct StartProviding {
    std::string cid;
    ReplyTo reply;  // when the Kademlia announce ends, or at once if it cannot start
  };
  struct StopProviding {
    std::string cid;
    ReplyTo reply;
  };
  struct FetchManifest {
    std::string cid;
    std::string password_hash;
    OneshotSender<Result<ShareManifest>> reply;
  };
  struct RunDownload {
    std::string cid;
    std::vector<std::uint64_t> missing_chunks;  // chunk indexes still to fetch
    std::vector<std::string> chunk_cids;        // every chunk's CID text, in chunk order
    std::int64_t task_id = 0;
    ReplyTo reply;  // when the download op ends
  };
  struct RegisterShareBitswap {
    std::string cid;
    std::vector<std::string> chunk_cids;
    std::filesystem::path chunks_dir;
    ReplyTo reply;
  };
  struct UnregisterShareBitswap {
    std::string cid;
    ReplyTo reply;
  };
  struct DisconnectPeer {
    std::string peer_id;  // as the client sent it
    ReplyTo reply;
  };
  struct GetSwarmInfo {
    OneshotSender<SwarmInfo> reply;
  };

  using Variant = std::variant<StartProviding, StopProviding, FetchManifest, RunDownload, RegisterShareBitswap,
                               UnregisterShareBitswap, DisconnectPeer, GetSwarmInfo>;

  template <class C>
  requires std::is_constructible_v<Variant, C&&> SwarmCommand(C&& c) : command(std::forward<C>(c)) {}

  Variant command;
};

using SwarmCommandSender = CommandSender<SwarmCommand>;
using SwarmCommandReceiver = CommandReceiver<SwarmCommand>;

// The bounded channel of kSwarmCommandCapacity commands, on `ex`.
std::pair<SwarmCommandSender, SwarmCommandReceiver> make_swarm_command_channel(boost::asio::any_io_executor ex);

// Waits for a reply: "swarm reply channel closed" when its sender is dropped unanswered.
template <class T>
boost::asio::awaitable<Result<T>> await_reply(OneshotReceiver<T> rx) {
  auto v = co_await rx.receive();
  if (!v) co_return fail(ErrorKind::Unavailable, std::string(kSwarmReplyChannelClosed));
  co_return Result<T>(std::move(*v));
}
// The same for replies that are themselves a Result: the loop's error passes through unchanged.
template <class T>
boost::asio::awaitable<Result<T>> await_reply(OneshotReceiver<Result<T>> rx) {
  auto v = co_await rx.receive();
  if (!v) co_return fail(ErrorKind::Unavailable, std::string(kSwarmReplyChannelClosed));
  co_return std::move(*v);
}

// The cloneable handle on the command channel.
class SwarmController {
 public:
  explicit SwarmController(SwarmCommandSender sender) : sender_(std::move(sender)) {}

  boost::asio::awaitable<Result<void>> start_providing(std::string cid);
  boost::asio::awaitable<Result<void>> stop_providing(std::string cid);
  boost::asio::awaitable<Result<void>> register_share_bitswap(std::string cid, std::vector<std::string> chunk_cids,
                                                              std::filesystem::path chunks_dir);
  boost::asio::awaitable<Result<void>> unregister_share_bitswap(std::string cid);
  boost::asio::awaitable<Result<SwarmInfo>> get_swarm_info();
  boost::asio::awaitable<Result<ShareManifest>> fetch_remote_manifest(std::string cid, std::string password_hash);
  boost::asio::awaitable<Result<void>> run_remote_download(std::string cid, std::vector<std::uint64_t> missing_chunks,
                                                           std::vector<std::string> chunk_cids, std::int64_t task_id);
  // DisconnectPeer with `peer_id` as given: "invalid peer ID: {}" or
  // "failed to disconnect peer {}" from the loop.
  boost::asio::awaitable<Result<void>> disconnect_peer(std::string peer_id);

  // Sends a command built by the caller (with its own reply channel from
  // make_oneshot(executor())). Errors: "swarm command channel closed".
  boost::asio::awaitable<Result<void>> send(SwarmCommand command);
  const boost::asio::any_io_executor& executor() const { return sender_.executor(); }

 private:
  SwarmCommandSender sender_;
};

}  // namespace velquin::daemon
