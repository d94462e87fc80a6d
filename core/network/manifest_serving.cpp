/*
 * Answers one inbound manifest request by running its checks in a fixed order. It reads the
 * share's stored access tag, compares it with the request's hash in constant time, and then reads
 * the manifest from the store. The download is counted only after the manifest has been read. Each
 * refusal stops at the first failing check and sets the outcome and the requester's error text,
 * leaving the response without a manifest; the response always carries the requested cid.
 */
#include "core/network/manifest_serving.hpp"

#include <openssl/crypto.h>

#include "core/share/manifest_cache.hpp"

namespace velquin {

// An empty stored tag is refused even against an empty given hash, so a share with no tag can
// never be opened by sending nothing.
bool password_hash_matches(std::string_view given, std::string_view stored) {
  // The length is public (a BLAKE3 digest in hex); the bytes are not.
  if (given.size() != stored.size() || stored.empty()) return false;
  return CRYPTO_memcmp(given.data(), stored.data(), stored.size()) == 0;
}

ServedManifest serve_manifest_request(AppRuntime& runtime, const GetManifest& request, const std::string& peer_id) {
  ServedManifest out;
  out.response.cid = request.cid;
  auto refuse = [&out](ServedManifest::Outcome outcome, const char* text) {
    out.outcome = outcome;
    out.response.error = text;
    return std::move(out);
  };
  auto tag = runtime.get_share_auth_tag(request.cid);
  if (!tag) {
    out.error = tag.error().what();
    return refuse(ServedManifest::Outcome::AuthTagError, "internal error");
  }
  if (!*tag) return refuse(ServedManifest::Outcome::NotFound, "share not found or not active");
  if (!password_hash_matches(request.password_hash, **tag))
    return refuse(ServedManifest::Outcome::AuthFailed, "authentication failed");
  ManifestStore::ManifestSource source;
  auto manifest = runtime.manifests.find_manifest(request.cid, &source, FileAccess::Allowed);
  if (!manifest) {
    out.error = manifest.error().full();
    // find_manifest sets source.unusable when the manifest is gone or does not decode, which
    // separates a lasting loss from a read that failed for now; the requester hears the same text
    // either way.
    return refuse(source.unusable ? ServedManifest::Outcome::Unreadable : ServedManifest::Outcome::ReadFailed,
                  "share not found or not active");
  }
  if (auto share_id = runtime.get_share_id_by_cid(request.cid); share_id && *share_id) {
    // Counting is best effort: the requester still gets the manifest.
    if (auto r = runtime.record_share_download(**share_id, peer_id); !r) out.record_error = r.error().what();
    out.share_id = **share_id;
  }
  out.outcome = ServedManifest::Outcome::Served;
  out.response.manifest = std::move(manifest->manifest);
  return out;
}

}  // namespace velquin
