// The providing side of the manifest protocol: an inbound GetManifest is
// answered from the node's own active shares once the request's password
// hash matches the share's stored access tag, and the requesting peer is
// counted as a downloader of the share.
//
//   auto rt = co_await shared.lock();
//   ServedManifest served = serve_manifest_request(**rt, request, peer.to_base58());
//   // release the lock, log per served.outcome, send served.response
//
// Refusals (ManifestResponse::error): "internal error" (the tag could not be
// read), "share not found or not active" (no active share, or its manifest
// could not be read: Unreadable when that lasts, for the node to notice that
// it cannot serve the share; ReadFailed when it may pass, for this request
// alone), "authentication failed" (the hash differs).
// Thread: the caller holds the runtime lock; Loop (indexed statements, one
// manifest read at most). Writes no log events: the caller logs by outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app/app.hpp"
#include "core/records/manifest.hpp"

namespace velquin {

// Whether `given` equals `stored`: same length and bytes, compared in time
// that does not depend on where they differ. No trimming, no case folding.
[[nodiscard]] bool password_hash_matches(std::string_view given, std::string_view stored);

struct ServedManifest {
  enum class Outcome : std::uint8_t {
    Served,        // the manifest is in the response
    NotFound,      // "share not found or not active"
    AuthFailed,    // "authentication failed"
    AuthTagError,  // "internal error"; `error` holds the lookup's error text
    Unreadable,    // "share not found or not active" for an active share whose manifest
                   // is missing or does not decode (that lasts); `error` holds why
    ReadFailed,    // "share not found or not active" for an active share whose manifest
                   // could not be read just now (it may pass); `error` holds why
  };
  Outcome outcome = Outcome::NotFound;
  ManifestResponse response;
  // Served: the share whose download was recorded (nothing when its id was not found).
  std::optional<std::string> share_id;
  // Served: why recording the download failed, when it did (the manifest is served all the same).
  std::optional<std::string> record_error;
  std::string error;
};

[[nodiscard]] ServedManifest serve_manifest_request(AppRuntime& runtime, const GetManifest& request,
                                                    const std::string& peer_id);

}  // namespace velquin
