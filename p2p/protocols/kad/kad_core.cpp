/*
 * Runs the Kademlia server and its iterative queries without doing any I/O. Inbound requests are
 * answered from the routing table and the provider store. Each query keeps a list of candidates
 * sorted by distance. start_query seeds that list, and advance() sends requests to the nearest
 * candidates that have not been contacted. on_response, on_sent, request_failed and on_deadline
 * change candidate and request state and then call advance() again. When a lookup converges, its
 * kind decides the next step: a provider lookup finishes, a bootstrap chains further bucket
 * lookups, and an announcement switches to an ADD_PROVIDER phase. Outbound requests and events
 * wait in FIFO queues for the driver to drain.
 */
#include "p2p/protocols/kad/kad_core.hpp"

#include <algorithm>

#include "base/utils.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p {

using velquin::fail;
using velquin::Result;

namespace {

// With the default k of 20, a query keeps about 160 candidates. Only the ones not yet contacted
// are trimmed, so contacted peers at the far end can push the list past that number.
constexpr std::size_t kCandidateFactor = 8;  // candidates kept per query: k times this

// A bootstrap refreshes the buckets below this index only. A position in bucket
// i takes 2^(i+1) hashes on average to find, some 4096 (half a millisecond) for
// bucket 11; a node whose closest neighbour lies deeper than that is in a network
// of thousands of nodes, whose requests reach it often enough to fill them.
constexpr unsigned kRefreshedBuckets = 12;

// A peer id (sha2-256 multihash) whose position lies in bucket `bucket` of the
// table around `local`. Its digest is `local` with `salt` and a counter written
// over its first 16 bytes; one count in 2^(bucket+1) lands in the bucket, and
// the search stops after 64 times that many (odds e^-32) with the last one.
PeerId peer_in_bucket(const KadKey& local, unsigned bucket, std::uint64_t salt) {
  // The multihash header is the sha2-256 code and length 32, followed by the local key as the
  // starting digest. Bytes 2–9 then take the salt and bytes 10–17 take the counter, both
  // little-endian.
  std::vector<std::uint8_t> mh{static_cast<std::uint8_t>(MultihashCode::Sha2_256), 32};
  mh.insert(mh.end(), local.begin(), local.end());
  // Bucket 0 allows 64 tries and bucket 11 allows 131072. If no try lands, the loop ends and the
  // id built from the last count is returned.
  const std::uint64_t tries = std::uint64_t{64} << bucket;
  for (std::uint64_t n = 0; n < tries; ++n) {
    for (std::size_t i = 0; i < 8; ++i) {
      mh[2 + i] = static_cast<std::uint8_t>(salt >> (8 * i));
      mh[10 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    // The bucket is measured on the Kademlia key of the whole multihash, not on the digest bytes
    // written above. A common prefix length equal to `bucket` means the first differing bit is bit
    // `bucket`.
    if (common_prefix_length(local, kad_key_of(mh)) == bucket) break;
  }
  return PeerId::from_bytes(mh).value();
}

// Keeps printable ASCII except the quote and the backslash, and escapes every other byte. For
// example, key bytes a, b, c give "abc" with the quotes included.
std::string quoted_key(const KadBytes& key) {
  std::string out = "\"";
  for (std::uint8_t b : key) {
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out += static_cast<char>(b);
    } else {
      velquin::append_byte_escape(out, b);
    }
  }
  return out + "\"";
}

}  // namespace

// Timeout is the only kind, so every error prints in the one form.
std::string KadQueryError::debug_string() const {
  switch (kind) {
    case Kind::Timeout: break;
  }
  return "Timeout { key: " + quoted_key(key) + " }";
}

// The routing table and the store are both built around the local peer, and the routing table
// takes k as its bucket size.
KademliaCore::KademliaCore(PeerId local, KadConfig config)
    : config_(config), routing_(local, config.replication_factor), store_(local, config.store) {}

// ---------------------------------------------------------------- peers

void KademliaCore::note_routing(const PeerId& peer, const RoutingUpdate& u, TimePoint now) {
  // An event is emitted only when a peer is inserted or an update changes its addresses. A bare
  // refresh stays silent.
  if (u.kind == RoutingUpdateKind::Inserted || (u.kind == RoutingUpdateKind::Updated && u.addresses_changed)) {
    const auto* entry = routing_.find(peer);
    events_.push_back(KadRoutingUpdated{peer, u.kind == RoutingUpdateKind::Inserted,
                                        entry ? entry->addrs : std::vector<MultiaddrBytes>{}, u.evicted});
  }
  // Arms the first bootstrap for `now` as soon as the table holds a peer. next_bootstrap_ is never
  // cleared here, so this fires once, and on_deadline keeps the period going afterwards.
  if (!routing_.empty() && !next_bootstrap_ && config_.bootstrap_interval > std::chrono::milliseconds::zero()) {
    next_bootstrap_ = now;
  }
}

RoutingUpdate KademliaCore::add_address(const PeerId& peer, const MultiaddrBytes& addr, TimePoint now) {
  // Keeps the peer's present connected flag (false for a peer not yet known), so adding an address
  // never changes its connectedness.
  const auto* known = routing_.find(peer);
  const bool connected = known ? known->connected : false;
  auto u = routing_.update(peer, std::span<const MultiaddrBytes>(&addr, 1), connected);
  note_routing(peer, u, now);
  return u;
}

void KademliaCore::set_connected(const PeerId& peer, bool connected) { routing_.set_connected(peer, connected); }

// Emits no KadRoutingUpdated event.
void KademliaCore::remove_peer(const PeerId& peer) { routing_.remove(peer); }

std::vector<KadPeer> KademliaCore::closer_peers(const KadKey& target, const PeerId& exclude) const {
  std::vector<KadPeer> out;
  // Asks for k+1 peers so that skipping the requester still leaves k. With k = 20, 21 peers are
  // fetched, `exclude` is dropped, and at most 20 are kept.
  for (auto& e : routing_.closest(target, config_.replication_factor + 1)) {
    if (e.peer == exclude || out.size() >= config_.replication_factor) continue;
    out.push_back(KadPeer{e.peer, std::move(e.addrs),
                          e.connected ? KadConnectionType::CONNECTED : KadConnectionType::NOT_CONNECTED});
  }
  return out;
}

// ---------------------------------------------------------------- server side

Result<std::optional<KadMessage>> KademliaCore::handle_request(const PeerId& from, const KadMessage& req,
                                                               TimePoint now) {
  switch (req.type) {
    case KadMessageType::PUT_VALUE:
    // A returned error makes the driver reset the stream.
    case KadMessageType::GET_VALUE: return fail("kademlia record requests are not served");
    case KadMessageType::PING: return std::optional<KadMessage>(KadMessage{KadMessageType::PING, {}, {}, {}, {}});
    case KadMessageType::ADD_PROVIDER: {
      // Only entries naming the sender itself are stored. The store's refusal is ignored and the
      // request still gets no answer. The first stored record arms the cleanup timer.
      if (req.key.empty()) return fail("kademlia request without key");
      for (const auto& p : req.provider_peers) {
        if (p.id != from) continue;  // only the sender may announce itself
        if (!next_cleanup_) next_cleanup_ = now + config_.cleanup_interval;
        (void)store_.add_provider(ProviderRecord{req.key, from, p.addrs, now + config_.provider_record_ttl});
      }
      return std::optional<KadMessage>{};
    }
    case KadMessageType::FIND_NODE:
    // Both kinds share the answer built below. FIND_NODE accepts an empty key, while GET_PROVIDERS
    // refuses one on the next line.
    case KadMessageType::GET_PROVIDERS: break;
  }
  if (req.type == KadMessageType::GET_PROVIDERS && req.key.empty()) return fail("kademlia request without key");
  KadMessage resp;
  resp.type = req.type;
  resp.key = req.key;
  // The requester is left out of its own answer.
  resp.closer_peers = closer_peers(kad_key_of(req.key), from);
  if (req.type == KadMessageType::GET_PROVIDERS) {
    for (auto& r : store_.providers(req.key, now)) {
      // The local record is sent with the present local addresses and marked CONNECTED, not with
      // the addresses stored when providing began.
      const bool local = r.provider == local_peer();
      resp.provider_peers.push_back(KadPeer{std::move(r.provider), local ? local_addrs_ : std::move(r.addresses),
                                            local ? KadConnectionType::CONNECTED : KadConnectionType::NOT_CONNECTED});
    }
  }
  // Keep the answer within the message limit: far peers go first, then providers.
  while (encode_kad_message(resp).size() > config_.max_message_bytes) {
    // closest() lists peers nearest first, so popping from the back drops the farthest one. Each
    // pass re-encodes the whole message to measure it again.
    if (!resp.closer_peers.empty()) {
      resp.closer_peers.pop_back();
    } else if (!resp.provider_peers.empty()) {
      resp.provider_peers.pop_back();
    } else {
      // With both lists empty, nothing is left to drop, and the message is returned as it is.
      break;
    }
  }
  return std::optional<KadMessage>(std::move(resp));
}

// ---------------------------------------------------------------- queries

void KademliaCore::restart(Query& q, KadBytes key, TimePoint now) {
  // Each call gives the query a fresh query_timeout, which is why every lookup of a bootstrap has
  // its own bound. The function is reached only with in_flight at 0, so in_flight is not reset
  // here.
  q.target = kad_key_of(key);
  q.key = std::move(key);
  q.deadline = now + config_.query_timeout;
  q.candidates.clear();
  // An empty routing table leaves no candidates. advance() then converges at once: a lookup
  // finishes with no closest peers, and an announcement reaches 0 peers.
  for (const auto& e : routing_.closest(q.target, config_.replication_factor)) add_candidate(q, e.peer, e.addrs);
}

KadQueryId KademliaCore::start_query(QueryKind kind, KadBytes key, TimePoint now) {
  const KadQueryId id = next_query_id_++;
  Query q;
  q.kind = kind;
  restart(q, std::move(key), now);
  // queries_ is a std::map, so `stored` stays valid while other queries are added or erased.
  auto& stored = queries_.emplace(id, std::move(q)).first->second;
  if (kind == QueryKind::GetProviders) {
    FoundProviders found{stored.key, {}};
    for (auto& r : store_.providers(stored.key, now)) {
      // The local node's own record is not reported as a found provider. Every provider that is
      // reported goes into providers_seen, so later answers naming it are not reported again.
      if (r.provider == local_peer()) continue;
      stored.providers_seen.insert(r.provider);
      found.providers.push_back(
          KadPeer{std::move(r.provider), std::move(r.addresses), KadConnectionType::NOT_CONNECTED});
    }
    // This batch is reported before advance() queues the first requests, so it is the query's
    // first progress step.
    if (!found.providers.empty()) report(id, stored, GetProvidersResult(std::move(found)), false);
  }
  advance(id, now);
  return id;
}

KadQueryId KademliaCore::get_providers(const KadBytes& key, TimePoint now) {
  return start_query(QueryKind::GetProviders, key, now);
}

void KademliaCore::stop_providing(const KadBytes& key) {
  // Running queries for `key` are left to finish.
  republish_.erase(key);
  store_.remove_provider(key, routing_.local_peer());
}

void KademliaCore::set_local_addresses(std::vector<MultiaddrBytes> addrs, TimePoint now) {
  if (addrs == local_addrs_) return;
  local_addrs_ = std::move(addrs);
  // Every pending announcement moves to now + delay, whether it was earlier or later. For example,
  // with a delay of 1 s, two changes 0.5 s apart announce once, 1 s after the second change.
  for (auto& [key, t] : republish_) t = now + config_.address_change_delay;
}

Result<KadQueryId> KademliaCore::start_providing(const KadBytes& key, TimePoint now) {
  // If the store refuses the record, the error returns before any republish time or query is set
  // up.
  VQ_TRY(store_.add_provider(ProviderRecord{key, local_peer(), local_addrs_, now + config_.provider_record_ttl}));
  if (!next_cleanup_) next_cleanup_ = now + config_.cleanup_interval;
  republish_[key] = now + config_.provider_publication_interval;
  return start_query(QueryKind::StartProviding, key, now);
}

Result<KadQueryId> KademliaCore::bootstrap(TimePoint now) {
  if (routing_.empty()) return fail("no known peers");
  // The local peer's id serves as the key, so the first lookup converges on the local node's own
  // neighbourhood.
  return start_query(QueryKind::Bootstrap, local_peer().bytes(), now);
}

KademliaCore::Candidate* KademliaCore::candidate_of(Query& q, const PeerId& peer) {
  for (auto& c : q.candidates) {
    if (c.peer == peer) return &c;
  }
  return nullptr;
}

void KademliaCore::add_candidate(Query& q, const PeerId& peer, std::span<const MultiaddrBytes> addrs) {
  // The local node is never a candidate, even when a peer's answer names it.
  if (peer == local_peer()) return;
  if (auto* c = candidate_of(q, peer)) {
    // Merges new addresses into an existing candidate, skipping duplicates and stopping at 16.
    for (const auto& a : addrs) {
      if (c->addrs.size() < 16 && std::find(c->addrs.begin(), c->addrs.end(), a) == c->addrs.end()) {
        c->addrs.push_back(a);
      }
    }
    return;
  }
  // Distance is the XOR of the peer's key with the target, so the list stays ordered by distance.
  Candidate c{peer, kad_distance(kad_key_of(peer), q.target), {}, PeerState::NotContacted, {}};
  for (const auto& a : addrs) {
    if (c.addrs.size() < 16) c.addrs.push_back(a);
  }
  // upper_bound places a new candidate after any equal distance, which keeps insertion sorted.
  auto pos = std::upper_bound(q.candidates.begin(), q.candidates.end(), c.distance,
                              [](const KadKey& d, const Candidate& x) { return d < x.distance; });
  q.candidates.insert(pos, std::move(c));
  const std::size_t cap = config_.replication_factor * kCandidateFactor;
  while (q.candidates.size() > cap && q.candidates.back().state == PeerState::NotContacted) q.candidates.pop_back();
}

KadMessage KademliaCore::request_for(const Query& q) const {
  KadMessage m;
  // Announcements and bootstraps both look up with FIND_NODE. on_response also uses this type to
  // check that an answer matches.
  m.type = q.kind == QueryKind::GetProviders ? KadMessageType::GET_PROVIDERS : KadMessageType::FIND_NODE;
  m.key = q.key;
  return m;
}

void KademliaCore::advance(KadQueryId id, TimePoint now) {
  auto it = queries_.find(id);
  if (it == queries_.end()) return;
  Query& q = it->second;
  // In the ADD_PROVIDER phase, the query ends only once every announcement has been written or has
  // failed.
  if (q.putting) {
    if (q.put_pending == 0) finish(id, StartProvidingResult(AddProviderOk{q.key, q.put_reached}));
    return;
  }
  std::size_t considered = 0;
  bool unfinished = false;
  for (auto& c : q.candidates) {
    // Considers the k nearest candidates that have not failed. A failure therefore slides this
    // window one candidate outward.
    if (considered >= config_.replication_factor) break;
    if (c.state == PeerState::Failed) continue;
    ++considered;
    if (c.state == PeerState::NotContacted) {
      unfinished = true;
      // At most `parallelism` requests run per query. With α = 3 and 20 fresh candidates, the
      // first call sends to the 3 nearest.
      if (q.in_flight >= config_.parallelism) continue;
      const KadRequestId rid = next_request_id_++;
      c.state = PeerState::Waiting;
      c.deadline = now + config_.request_timeout;
      ++q.in_flight;
      requests_.emplace(rid, PendingRequest{id, c.peer, c.deadline});
      outbound_.push_back(KadOutboundRequest{rid, c.peer, c.addrs, request_for(q), true});
    } else if (c.state == PeerState::Waiting) {
      unfinished = true;
    }
  }
  // in_flight also counts Waiting candidates that closer arrivals pushed out of the first k. The
  // query waits for them as well.
  if (unfinished || q.in_flight > 0) return;

  // The lookup converged: every one of the k closest live peers answered.
  std::vector<const Candidate*> closest;
  for (const auto& c : q.candidates) {
    if (closest.size() >= config_.replication_factor) break;
    // Keeps up to k answered peers, in distance order.
    if (c.state == PeerState::Succeeded) closest.push_back(&c);
  }
  switch (q.kind) {
    case QueryKind::GetProviders: {
      FinishedWithNoAdditionalRecord done{q.key, {}};
      for (const auto* c : closest) done.closest_peers.push_back(c->peer);
      // Providers were already reported batch by batch, so the final report carries only the
      // closest peers.
      finish(id, GetProvidersResult(std::move(done)));
      return;
    }
    case QueryKind::Bootstrap: {
      if (!q.refresh_planned) {
        // The self-lookup ended: every bucket farther than the closest neighbour's is refreshed next.
        q.refresh_planned = true;
        const auto nearest = routing_.closest(routing_.local_key(), 1);
        // refresh_end is the common prefix length of the nearest neighbour, capped at 12, and
        // buckets [0, refresh_end) get refreshed. For example, a neighbour sharing 5 bits gives 5
        // further lookups. The reports then run (local, 5), then (bucket-0 peer, 4), and so on,
        // ending with (bucket-4 peer, 0).
        q.refresh_end = nearest.empty() ? 0 : common_prefix_length(routing_.local_key(), nearest.front().key);
        q.refresh_end = std::min(q.refresh_end, kRefreshedBuckets);
      }
      // The report names the peer whose lookup just ended: the local peer after the self-lookup,
      // otherwise the last bucket peer.
      const PeerId looked_up = q.refresh_next == 0 ? local_peer() : q.refresh_peer;
      const std::size_t remaining = q.refresh_end - q.refresh_next;
      if (remaining == 0) {
        finish(id, BootstrapResult(BootstrapOk{looked_up, 0}));
        return;
      }
      report(id, q, BootstrapResult(BootstrapOk{looked_up, remaining}), false);
      // The query id serves as the salt, so separate bootstraps look up different peers in the
      // same bucket.
      q.refresh_peer = peer_in_bucket(routing_.local_key(), q.refresh_next++, id);
      restart(q, q.refresh_peer.bytes(), now);
      // Recursion is bounded by the 12 buckets. A lookup with no candidates converges at once and
      // moves on to the next bucket.
      advance(id, now);
      return;
    }
    case QueryKind::StartProviding: {
      q.putting = true;
      KadMessage add;
      add.type = KadMessageType::ADD_PROVIDER;
      add.key = q.key;
      // The record carries the local addresses as they stand at this moment.
      add.provider_peers.push_back(KadPeer{local_peer(), local_addrs_, KadConnectionType::CONNECTED});
      for (const auto* c : closest) {
        const KadRequestId rid = next_request_id_++;
        requests_.emplace(rid, PendingRequest{id, c->peer, now + config_.request_timeout});
        // expects_response is false, so the driver reports these through on_sent once written, or
        // through on_failure.
        outbound_.push_back(KadOutboundRequest{rid, c->peer, c->addrs, add, false});
        ++q.put_pending;
      }
      if (q.put_pending == 0) finish(id, StartProvidingResult(AddProviderOk{q.key, 0}));
      return;
    }
  }
}

void KademliaCore::report(KadQueryId id, Query& q, KadQueryResult result, bool last) {
  // Steps count from 1 across all of the query's reports, so ProgressStep::first() marks the first
  // one.
  ++q.steps;
  events_.push_back(KadOutboundQueryProgressed{id, std::move(result), ProgressStep{q.steps, last}});
}

void KademliaCore::finish(KadQueryId id, KadQueryResult result) {
  auto it = queries_.find(id);
  if (it == queries_.end()) return;
  report(id, it->second, std::move(result), true);
  // Pending requests of this query are dropped. Answers or failures that arrive for them later
  // find no entry and are ignored, and their peers are not marked disconnected.
  std::erase_if(requests_, [&](const auto& kv) { return kv.second.query == id; });
  queries_.erase(it);
}

// ---------------------------------------------------------------- driver input

void KademliaCore::on_response(KadRequestId id, const KadMessage& response, TimePoint now) {
  auto r = requests_.find(id);
  // A request already settled, or one dropped by finish(), is ignored.
  if (r == requests_.end()) return;
  const PendingRequest pr = r->second;
  auto qit = queries_.find(pr.query);
  if (qit == queries_.end()) {
    requests_.erase(r);
    return;
  }
  Query& q = qit->second;
  if (q.putting) {
    // In the ADD_PROVIDER phase, any reply counts the same as a write that completed.
    on_sent(id, now);
    return;
  }
  Candidate* c = candidate_of(q, pr.peer);
  // A reply to a candidate that is not waiting, or of the wrong message type, is handled as a
  // failure, so the peer is marked disconnected.
  if (!c || c->state != PeerState::Waiting || response.type != request_for(q).type) {
    request_failed(id, now);
    return;
  }
  requests_.erase(r);
  c->state = PeerState::Succeeded;
  --q.in_flight;
  const std::vector<MultiaddrBytes> addrs = c->addrs;
  // It answered a Kademlia request, so it serves the protocol.
  note_routing(pr.peer, routing_.update(pr.peer, addrs, true), now);

  for (const auto& p : response.closer_peers) add_candidate(q, p.id, p.addrs);
  if (q.kind == QueryKind::GetProviders) {
    FoundProviders found{q.key, {}};
    for (const auto& p : response.provider_peers) {
      // Providers are deduplicated across the whole query, and the local node is skipped. An
      // answer that brings nothing new produces no report.
      if (p.id == local_peer() || !q.providers_seen.insert(p.id).second) continue;
      found.providers.push_back(p);
    }
    if (!found.providers.empty()) report(pr.query, q, GetProvidersResult(std::move(found)), false);
  }
  // Sends requests to newly added candidates or concludes the query.
  advance(pr.query, now);
}

void KademliaCore::on_sent(KadRequestId id, TimePoint now) {
  auto r = requests_.find(id);
  if (r == requests_.end()) return;
  const KadQueryId qid = r->second.query;
  requests_.erase(r);
  auto qit = queries_.find(qid);
  // The request entry is erased either way. Only the ADD_PROVIDER phase counts the write as
  // reached.
  if (qit == queries_.end() || !qit->second.putting) return;
  --qit->second.put_pending;
  ++qit->second.put_reached;
  advance(qid, now);
}

// Driver failures take the same path as timed-out requests and mismatched answers.
void KademliaCore::on_failure(KadRequestId id, TimePoint now) { request_failed(id, now); }

void KademliaCore::request_failed(KadRequestId id, TimePoint now) {
  auto r = requests_.find(id);
  if (r == requests_.end()) return;
  const PendingRequest pr = r->second;
  requests_.erase(r);
  // Every failed request also marks its peer disconnected in the routing table, even when its
  // query is already gone.
  routing_.set_connected(pr.peer, false);
  auto qit = queries_.find(pr.query);
  if (qit == queries_.end()) return;
  Query& q = qit->second;
  if (q.putting) {
    // A failed announcement leaves the pending count without adding to the reached count.
    --q.put_pending;
  } else if (auto* c = candidate_of(q, pr.peer); c && c->state == PeerState::Waiting) {
    // A failed candidate frees a slot under `parallelism` and drops out of the k-window, so the
    // next advance() reaches one candidate farther out.
    c->state = PeerState::Failed;
    --q.in_flight;
  }
  advance(pr.query, now);
}

// ---------------------------------------------------------------- driver output

std::optional<KadOutboundRequest> KademliaCore::next_request() {
  // Requests come out in the order advance() created them.
  if (outbound_.empty()) return std::nullopt;
  auto r = std::move(outbound_.front());
  outbound_.pop_front();
  return r;
}

std::optional<KadEvent> KademliaCore::next_event() {
  if (events_.empty()) return std::nullopt;
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<TimePoint> KademliaCore::next_deadline() const {
  // Returns the earliest of the query deadlines, request deadlines, bootstrap time (only while the
  // table holds peers), republish times and cleanup time. With none of these pending it returns
  // nullopt.
  std::optional<TimePoint> d;
  auto take = [&](TimePoint t) {
    if (!d || t < *d) d = t;
  };
  for (const auto& [id, q] : queries_) take(q.deadline);
  for (const auto& [id, r] : requests_) take(r.deadline);
  if (next_bootstrap_ && !routing_.empty()) take(*next_bootstrap_);
  for (const auto& [key, t] : republish_) take(t);
  if (next_cleanup_) take(*next_cleanup_);
  return d;
}

void KademliaCore::on_deadline(TimePoint now) {
  // Ids are collected first because finish() and request_failed() erase entries from the maps
  // being walked.
  std::vector<KadQueryId> expired_queries;
  for (const auto& [id, q] : queries_) {
    if (q.deadline <= now) expired_queries.push_back(id);
  }
  // Expired queries are finished before requests are checked. Their requests are dropped by
  // finish(), so they do not count as peer failures.
  for (KadQueryId id : expired_queries) {
    auto& q = queries_.at(id);
    KadQueryError err{KadQueryError::Kind::Timeout, q.key};
    switch (q.kind) {
      case QueryKind::GetProviders: finish(id, GetProvidersResult(std::unexpected(err))); break;
      case QueryKind::StartProviding: finish(id, StartProvidingResult(std::unexpected(err))); break;
      case QueryKind::Bootstrap: finish(id, BootstrapResult(std::unexpected(err))); break;
    }
  }
  std::vector<KadRequestId> expired_requests;
  for (const auto& [id, r] : requests_) {
    if (r.deadline <= now) expired_requests.push_back(id);
  }
  for (KadRequestId id : expired_requests) request_failed(id, now);

  if (next_bootstrap_ && *next_bootstrap_ <= now && !routing_.empty()) {
    // The next period is armed before starting. A bootstrap already running does not stop a new
    // one, and its error is ignored.
    next_bootstrap_ = now + config_.bootstrap_interval;
    (void)bootstrap(now);
  }
  std::vector<KadBytes> due;
  for (const auto& [key, t] : republish_) {
    if (t <= now) due.push_back(key);
  }
  for (const auto& key : due) {
    // start_providing moves the key's republish time a full interval on. If the store refuses,
    // republishing of that key stops.
    if (!start_providing(key, now)) republish_.erase(key);
  }
  if (next_cleanup_ && *next_cleanup_ <= now) {
    store_.remove_expired(now);
    // Once armed, cleanup repeats every cleanup_interval.
    next_cleanup_ = now + config_.cleanup_interval;
  }
}

}  // namespace p2p
