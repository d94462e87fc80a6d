// The loop's reaction to swarm events: connections (the connected-peer table
// and the role tags), listen and external addresses, Identify (the gate for
// peers of other systems and the relay candidates), mDNS discoveries and
// expiries (the LAN peers), AutoNAT, the relay server and hole punches
// (logged only), the relay client's accepted reservations (the relay's
// Relay tag); what they mean for manifest fetches and chunk
// downloads, and the components' results (Kademlia, Bitswap, manifest
// requests), go to the transfers' steps (transfer_events.hpp). Every event ends
// with try_start_bitswap_queries, except a refused relayed listen address
// and a refused Identify peer.
//
// A closed connection ends the peer's bookkeeping only when it was the last
// one to that peer: with another still open, its tags, its downloads' wants
// and its relay entries stand.
#include <cstdio>

#include "apps/daemon/node/loop/transfer/download_op.hpp"
#include "apps/daemon/node/loop/transfer/transfer_events.hpp"
#include "apps/daemon/node/loop/loop_steps.hpp"
#include "base/log.hpp"
#include "core/network/addresses.hpp"

namespace velquin::daemon {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

void on_connection_established(LoopState& s, const PeerId& peer, TimePoint now) {
  s.connected_peers.try_emplace(peer, now);
  if (s.bootstrap_peer_ids.contains(peer)) add_peer_tag(s, peer, PeerTag::Bootstrap);
  VQ_LOG(Debug, kSwarmLoopTarget, "connection_established", {"peer_id", peer.to_base58()},
         {"total", num(s.connected_peers.size())});
  on_provider_connected(s, peer, now);
}

void on_connection_closed(SwarmNode& node, LoopState& s, const PeerId& peer, std::size_t remaining, TimePoint now) {
  if (remaining > 0) {
    VQ_LOG(Debug, kSwarmLoopTarget, "connection_closed", {"peer_id", peer.to_base58()},
           {"total", num(s.connected_peers.size())});
    return;
  }
  s.connected_peers.erase(peer);
  bool was_relay = false;
  if (auto it = s.peer_tags.find(peer); it != s.peer_tags.end()) {
    was_relay = it->second.contains(PeerTag::Relay);
    it->second.erase(PeerTag::DownloadProvider);
    it->second.erase(PeerTag::Bootstrap);
    it->second.erase(PeerTag::Relay);
    if (it->second.empty()) s.peer_tags.erase(it);
  }
  s.relay_candidates.erase(peer);
  s.requested_relays.erase(peer);
  s.pending_relay_reservations.erase(peer);
  VQ_LOG(Debug, kSwarmLoopTarget, "connection_closed", {"peer_id", peer.to_base58()},
         {"total", num(s.connected_peers.size())});
  on_provider_disconnected(node, s, peer, now);
  if (was_relay) {
    VQ_LOG(Info, kSwarmLoopTarget, "relay_peer_disconnected_backfilling", {"peer_id", peer.to_base58()});
    maybe_request_relay_reservations(node, s, now);
  }
}

// False when the listener was refused (and removed).
bool on_new_listen_addr(SwarmNode& node, const p2p::NewListenAddr& e) {
  VQ_LOG(Info, kSwarmLoopTarget, "new_listen_addr", {"address", e.address.to_string()});
  if (!is_relayed_addr(e.address)) {
    if (is_publicly_advertisable_addr(e.address)) {
      node.add_external_address(e.address);
      VQ_LOG(Info, kSwarmLoopTarget, "external_addr_added", {"address", e.address.to_string()});
    }
    return true;
  }
  if (is_publicly_advertisable_relayed_addr(e.address)) {
    VQ_LOG(Info, kSwarmLoopTarget, "relay_reservation_active", {"address", e.address.to_string()});
    return true;
  }
  // A relay may name several addresses of its own. One on a private network
  // is no use to peers elsewhere, but the reservation is kept while the same
  // listener also has an address through a public one; only a listener with
  // none is removed.
  const auto siblings = node.listen_addrs(e.listener);
  const bool reachable = std::any_of(siblings.begin(), siblings.end(),
                                     [](const Multiaddr& a) { return is_publicly_advertisable_relayed_addr(a); });
  const bool removed = !reachable && node.remove_listener(e.listener);
  VQ_LOG(Warn, kSwarmLoopTarget, "relay_listen_addr_rejected", {"address", e.address.to_string()},
         {"removed", removed ? "true" : "false"});
  return false;
}

// False when the peer runs another system and was disconnected.
bool on_identify_received(SwarmNode& node, LoopState& s, const p2p::IdentifyReceived& r, TimePoint now) {
  if (!is_velquin_peer_info(r.info)) {
    VQ_LOG(Debug, kSwarmLoopTarget, "peer_rejected", {"peer_id", r.peer.to_base58()},
           {"protocol_version", r.info.protocol_version}, {"agent_version", r.info.agent_version});
    ignore_outcome(node.disconnect_peer(r.peer));
    on_peer_refused(node, s, r.peer, now);
    return false;
  }
  VQ_LOG(Debug, kSwarmLoopTarget, "identify_received", {"peer_id", r.peer.to_base58()},
         {"listen_addrs", num(r.info.listen_addrs.size())});
  const auto& protocols = r.info.protocols;
  if (std::find(protocols.begin(), protocols.end(), kRelayHopProtocol) != protocols.end()) {
    auto best = preferred_relay_candidate_addr(r.info.listen_addrs);
    if (best && is_publicly_advertisable_addr(*best)) s.relay_candidates.insert_or_assign(r.peer, std::move(*best));
  }
  maybe_request_relay_reservations(node, s, now);
  on_peer_identified(node, s, r.peer);
  return true;
}

// Reservations the relay client holds (accepted: the relay is tagged); its
// other events are logged.
void on_relay_client_event(LoopState& s, const p2p::RelayClientEvent& e) {
  if (const auto* ok = std::get_if<p2p::RelayReservationAccepted>(&e)) {
    on_relay_reservation_accepted(s, ok->relay_peer_id, ok->renewal);
    return;
  }
  VQ_LOG(Debug, kSwarmLoopTarget, "relay_client_event", {"other", p2p::describe(e)});
}

// The outcome of a hole punch; the attempts themselves are the DCUtR layer's.
void on_dcutr_event(const p2p::DcutrEvent& e) {
  const auto* r = std::get_if<p2p::DcutrResult>(&e);
  if (!r) return;
  if (r->result) {
    VQ_LOG(Info, kSwarmLoopTarget, "hole_punch_succeeded", {"remote_peer_id", r->remote_peer_id.to_base58()},
           {"connection_id", num(*r->result)});
  } else {
    VQ_LOG(Warn, kSwarmLoopTarget, "hole_punch_failed", {"remote_peer_id", r->remote_peer_id.to_base58()},
           {"error", r->result.error().what()});
  }
}

void on_kad_event(SwarmNode& node, LoopState& s, const p2p::KademliaEvent& e, TimePoint now) {
  if (const auto* u = std::get_if<p2p::KadRoutingUpdated>(&e)) {
    VQ_LOG(Debug, kSwarmLoopTarget, "routing_updated", {"peer", u->peer.to_base58()},
           {"is_new_peer", u->is_new_peer ? "true" : "false"}, {"addr_count", num(u->addresses.size())});
    return;
  }
  const auto& q = std::get<p2p::KadOutboundQueryProgressed>(e);
  on_kad_query_result(node, s, q.id, q.result, now);
}

// The debug form of a NAT status: Unknown, Private or Public(<address>).
std::string nat_status_text(const p2p::NatStatus& st) {
  switch (st.kind) {
    case p2p::NatKind::Public: return "Public(" + (st.addr ? st.addr->to_string() : std::string()) + ")";
    case p2p::NatKind::Private: return "Private";
    case p2p::NatKind::Unknown: break;
  }
  return "Unknown";
}

std::string autonat_event_text(const p2p::AutonatEvent& e) {
  if (const auto* o = std::get_if<p2p::AutonatOutboundProbe>(&e)) {
    std::string t = "OutboundProbe { server: " + o->server.to_base58() + ", verdict: ";
    t += p2p::nat_kind_name(o->verdict);
    if (o->addr) t += ", addr: " + o->addr->to_string();
    if (!o->error.empty()) t += ", error: " + log_debug(o->error);
    return t + " }";
  }
  const auto& i = std::get<p2p::AutonatInboundProbe>(e);
  std::string t = "InboundProbe { client: " + i.client.to_base58() + ", dialled_back: ";
  t += i.dialled_back ? "true" : "false";
  if (i.addr) t += ", addr: " + i.addr->to_string();
  if (!i.error.empty()) t += ", error: " + log_debug(i.error);
  return t + " }";
}

void on_autonat_event(const p2p::AutonatEvent& e) {
  if (const auto* c = std::get_if<p2p::AutonatStatusChanged>(&e)) {
    VQ_LOG(Info, kSwarmLoopTarget, "autonat_status_changed", {"old", nat_status_text(c->old_status)},
           {"new", nat_status_text(c->new_status)});
    if (c->new_status.kind == p2p::NatKind::Public && c->new_status.addr)
      VQ_LOG(Info, kSwarmLoopTarget, "autonat_confirmed_public", {"addr", c->new_status.addr->to_string()});
    return;
  }
  VQ_LOG(Debug, kSwarmLoopTarget, "autonat_event", {"other", autonat_event_text(e)});
}

std::string ping_outcome(const p2p::PingEvent& e) {
  if (!e.result) return "error=" + e.result.error().what();
  const double ms = std::chrono::duration<double, std::milli>(*e.result).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "ok rtt_ms=%.3f", ms);
  return buf;
}

}  // namespace

boost::asio::awaitable<void> handle_swarm_event(SwarmNode& node, SharedRuntime& runtime, LoopState& s,
                                                VelquinSwarmEvent event, TimePoint now) {
  if (auto* e = std::get_if<p2p::SwarmConnectionEstablished>(&event)) {
    on_connection_established(s, e->peer, now);
  } else if (auto* c = std::get_if<p2p::SwarmConnectionClosed>(&event)) {
    on_connection_closed(node, s, c->peer, c->num_established, now);
  } else if (auto* i = std::get_if<p2p::IncomingConnection>(&event)) {
    VQ_LOG(Trace, kSwarmLoopTarget, "incoming_connection", {"connection_id", num(i->connection)},
           {"local_addr", i->local_addr.to_string()}, {"send_back_addr", i->send_back_addr.to_string()});
  } else if (auto* o = std::get_if<p2p::OutgoingConnectionError>(&event)) {
    VQ_LOG(Debug, kSwarmLoopTarget, "outgoing_connection_error", {"error", log_debug(o->error.full())});
    on_outgoing_connection_error(node, s, o->peer, o->error.full(), now);
  } else if (auto* l = std::get_if<p2p::NewListenAddr>(&event)) {
    if (!on_new_listen_addr(node, *l)) co_return;
  } else if (auto* x = std::get_if<p2p::ExternalAddrConfirmed>(&event)) {
    VQ_LOG(Info, kSwarmLoopTarget, "external_addr_confirmed", {"address", x->address.to_string()});
  } else if (auto* b = std::get_if<NodeBehaviourEvent>(&event)) {
    if (auto* id = std::get_if<p2p::IdentifyEvent>(&b->event)) {
      if (auto* r = std::get_if<p2p::IdentifyReceived>(id)) {
        if (!on_identify_received(node, s, *r, now)) co_return;
      }
    } else if (auto* k = std::get_if<p2p::KademliaEvent>(&b->event)) {
      on_kad_event(node, s, *k, now);
    } else if (auto* md = std::get_if<p2p::MdnsEvent>(&b->event)) {
      if (auto* d = std::get_if<p2p::MdnsDiscovered>(md)) {
        on_mdns_discovered(node, s, d->peers, now);
      } else {
        for (const auto& [peer, addr] : std::get<p2p::MdnsExpired>(*md).peers) on_mdns_expired(s, peer, addr);
      }
    } else if (auto* rc = std::get_if<p2p::RelayClientEvent>(&b->event)) {
      on_relay_client_event(s, *rc);
    } else if (auto* rs = std::get_if<p2p::RelayServerEvent>(&b->event)) {
      VQ_LOG(Debug, kSwarmLoopTarget, "relay_server_event", {"event", p2p::describe(*rs)});
    } else if (auto* dc = std::get_if<p2p::DcutrEvent>(&b->event)) {
      on_dcutr_event(*dc);
    } else if (auto* an = std::get_if<p2p::AutonatEvent>(&b->event)) {
      on_autonat_event(*an);
    } else if (auto* bs = std::get_if<p2p::BitswapEvent>(&b->event)) {
      on_bitswap_event(node, s, std::move(*bs), now);
    } else if (auto* m = std::get_if<ManifestEvent>(&b->event)) {
      co_await on_manifest_rpc_message(node, runtime, s, std::move(*m), now);
    } else if (auto* p = std::get_if<p2p::PingEvent>(&b->event)) {
      VQ_LOG(Trace, kSwarmLoopTarget, "ping", {"peer", p->peer.to_base58()}, {"outcome", ping_outcome(*p)});
    }
  }
  try_start_bitswap_queries(node, s, now);
}

}  // namespace velquin::daemon
