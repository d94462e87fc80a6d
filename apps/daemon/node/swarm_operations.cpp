// Manifest fetches and chunk downloads: the loop's entry points. The
// operations themselves (provider lookups, manifest requests, the Bitswap
// want window and their deadlines) are not part of this loop yet: both
// commands are refused with an error that says so, and no operation is ever
// created, so the deadline check has nothing to end.
#include "apps/daemon/node/swarm_handlers.hpp"

namespace velquin::daemon {

inline constexpr std::string_view kFetchUnavailable = "manifest fetch is not available in this node yet";
inline constexpr std::string_view kDownloadUnavailable = "chunk download is not available in this node yet";

void cmd_fetch_manifest(SwarmNode&, LoopState&, std::string, std::string, OneshotSender<Result<ShareManifest>> reply,
                        TimePoint) {
  reply.send(fail(std::string(kFetchUnavailable)));
}

void cmd_run_download(SwarmNode&, LoopState&, std::string, std::int64_t, std::vector<std::uint64_t>,
                      std::vector<std::string>, ReplyTo reply, TimePoint) {
  reply.send(fail(std::string(kDownloadUnavailable)));
}

void check_deadlines(SwarmNode&, LoopState&, TimePoint) {}

}  // namespace velquin::daemon
