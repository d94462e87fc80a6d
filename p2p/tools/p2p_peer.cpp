// p2p-peer: a small libp2p node for interop tests and network debugging.
//
//   p2p-peer listen [--listen MULTIADDR]... [--seed HEX] [--relay-server] [--reserve RELAY_MULTIADDR]...
//   p2p-peer identify --peer MULTIADDR
//   p2p-peer ping --peer MULTIADDR [--count N] [--connections K]
//   p2p-peer perf --peer MULTIADDR --upload BYTES --download BYTES
//   p2p-peer provide --peer MULTIADDR (--key TEXT | --cid CID) [--listen MULTIADDR]... [--seconds N]
//   p2p-peer find-providers --peer MULTIADDR (--key TEXT | --cid CID)
//   p2p-peer serve-blocks --file F [--block-size N] [--listen MULTIADDR]... [--reserve RELAY_MULTIADDR]...
//   p2p-peer get-blocks --peer MULTIADDR --cid CID... [--window N]
//   p2p-peer dcutr --peer MULTIADDR [--listen MULTIADDR]... [--external MULTIADDR]... [--port-reuse]
//                  [--allow-local-addrs]
//
// Every command prints one JSON object per line on standard output. `listen`
// runs a swarm (Identify, ping, perf) until SIGINT or SIGTERM and prints an
// "identified" line for every peer that tells it its information; `identify`
// prints what the peer tells. Exit status 0 on success, 1 after an
// {"event":"error"} line. `listen` also serves Kademlia, so it can be the
// bootstrap peer of others. `provide` and `find-providers` take --peer as
// their Kademlia bootstrap peer; the record key is the UTF-8 bytes of --key,
// or the multihash of --cid (the key other libp2p DHT nodes use for a CID).
// `provide` prints {"event":"provided",...} once the record is announced and
// serves until SIGINT/SIGTERM or --seconds; `find-providers` prints
// {"event":"providers","providers":[{"peer_id":...,"addrs":[...]}]}.
// `serve-blocks` cuts a file into blocks (raw CIDv1, SHA2-256), prints their
// CIDs ({"event":"blocks"}) and serves them over Bitswap like `listen`;
// `get-blocks` fetches blocks from a peer over Bitswap, --window wants at a
// time (default 8), and prints one {"event":"block"} line per block as it
// arrives; it keeps no block after printing its line.
// Relays: `listen --relay-server` serves as a circuit relay; `listen
// --reserve RELAY` reserves a slot at that relay (and renews it) and prints
// {"event":"reserved","relay_peer_id":...,"renewal":false,"addrs":[...]} with
// the circuit addresses others dial it at; every command dials
// <relay address>/p2p/R/p2p-circuit/p2p/T addresses through relay R.
// `dcutr` connects to --peer, waits for its Identify (which tells this node
// the address the peer observed), then punches a hole through that
// connection: one {"event":"dcutr_attempt"} line per attempt and one
// {"event":"dcutr","result":"success"|"failure",...} line at the end. When
// --peer is a relayed address, the peer (which received the circuit) starts
// the punch and `dcutr` answers it, printing a result line per attempt,
// until one succeeds or the peer starts no new one within
// --message-timeout-ms.
// `listen` answers hole punches and prints the same lines for them;
// --port-reuse makes every dial leave from the listening port; --external
// names an address of this node as others reach it (a NAT's outside address
// and port), offered in hole punches.
#include <CLI/CLI.hpp>

#include <malloc.h>

#include <csignal>

#include "p2p/tools/p2p_peer_support.hpp"

using namespace p2p_peer;

int main(int argc, char** argv) {
  CLI::App app{"p2p-peer: a small libp2p node (TCP, Noise, Yamux) for tests and debugging"};
  app.require_subcommand(1);
  Options o;
  app.add_option("--timeout-ms", o.timeout_ms, "connection set-up time-out in milliseconds")->default_val(10000);
  app.add_option("--message-timeout-ms", o.message_timeout_ms,
                 "longest a Bitswap message may take to arrive or to be sent, in milliseconds")
      ->default_val(30000)
      ->check(CLI::Range(1, 3600000));
  auto* listen =
      app.add_subcommand("listen", "listen and serve identify, ping, perf and Kademlia until SIGINT/SIGTERM");
  listen->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/0.0.0.0/tcp/0)");
  listen->add_option("--seed", o.seed, "32-byte Ed25519 seed in hex (default: a random key)");
  listen->add_flag("--mdns", o.mdns, "discover peers of the local network by mDNS and dial them");
  listen->add_flag("--relay-server", o.relay_server, "serve as a circuit relay (/libp2p/circuit/relay/0.2.0/hop)");
  listen->add_option("--reserve", o.reserve, "reserve a slot at this relay multiaddr with /p2p (repeatable)");
  listen->add_option("--mdns-ttl", o.mdns_ttl, "time to live of the announced mDNS records, seconds")
      ->default_val(360)
      ->check(CLI::Range(1, 86400));
  auto* identify = app.add_subcommand("identify", "print what a peer tells through Identify");
  identify->add_option("--peer", o.peer, "peer multiaddr")->required();
  auto* ping = app.add_subcommand("ping", "ping a peer");
  ping->add_option("--peer", o.peer, "peer multiaddr")->required();
  ping->add_option("--count", o.count, "number of pings")->default_val(1)->check(CLI::Range(1, 1000000));
  ping->add_option("--connections", o.connections, "connections opened one after another and held, each pinged")
      ->default_val(1)
      ->check(CLI::Range(1, 64));
  auto* autonat = app.add_subcommand("autonat", "ask a peer to dial this node back and print the verdict");
  autonat->add_option("--peer", o.peer, "peer multiaddr")->required();
  autonat->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/0.0.0.0/tcp/0)");
  auto* perf = app.add_subcommand("perf", "run the perf protocol against a peer");
  perf->add_option("--peer", o.peer, "peer multiaddr")->required();
  perf->add_option("--upload", o.upload, "bytes to send")->required();
  perf->add_option("--download", o.download, "bytes to receive")->required();
  auto* provide = app.add_subcommand("provide", "announce a provider record through a bootstrap peer and serve it");
  provide->add_option("--peer", o.peer, "bootstrap peer multiaddr with /p2p")->required();
  provide->add_option("--key", o.key, "record key text (UTF-8)");
  provide->add_option("--cid", o.cid, "CIDv1 whose multihash is the record key");
  provide->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/127.0.0.1/tcp/0)");
  provide->add_option("--seconds", o.seconds, "stop after this many seconds (default: at SIGINT/SIGTERM)")
      ->check(CLI::Range(0, 86400));
  auto* find = app.add_subcommand("find-providers", "look up the providers of a key through a bootstrap peer");
  find->add_option("--peer", o.peer, "bootstrap peer multiaddr with /p2p")->required();
  find->add_option("--key", o.key, "record key text (UTF-8)");
  find->add_option("--cid", o.cid, "CIDv1 whose multihash is the record key");
  auto* serve = app.add_subcommand("serve-blocks", "serve a file's blocks over Bitswap until SIGINT/SIGTERM");
  serve->add_option("--file", o.file, "the file to cut into blocks")->required();
  serve->add_option("--block-size", o.block_size, "bytes per block")->default_val(1u << 20);
  serve->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/0.0.0.0/tcp/0)");
  serve->add_option("--seed", o.seed, "32-byte Ed25519 seed in hex (default: a random key)");
  serve->add_option("--reserve", o.reserve, "reserve a slot at this relay multiaddr with /p2p (repeatable)");
  auto* get = app.add_subcommand("get-blocks", "fetch blocks from a peer over Bitswap");
  get->add_option("--peer", o.peer, "peer multiaddr")->required();
  get->add_option("--cid", o.cids, "CID of a block (repeatable)")->required();
  get->add_option("--window", o.window, "wants open at a time")->default_val(8)->check(CLI::Range(1, 4096));
  auto* dcutr = app.add_subcommand("dcutr", "punch a hole to a peer through a connection to it and print the result");
  dcutr->add_option("--peer", o.peer, "peer multiaddr")->required();
  dcutr->add_option("--listen", o.listen, "multiaddr to listen on (repeatable; default /ip4/0.0.0.0/tcp/0)");
  for (auto* c : {listen, dcutr}) {
    c->add_flag("--port-reuse", o.port_reuse, "dial from the listening port");
    c->add_option("--external", o.external, "an address others reach this node at (repeatable)");
    c->add_flag("--allow-local-addrs", o.allow_local_addrs,
                "let hole punches use loopback and private addresses (tests on one host)");
  }
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  // Blocks are buffers of up to 4 MiB: keep freed ones in the heap for reuse
  // rather than returning them to the kernel and faulting fresh pages in for
  // every block.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  if (*listen) return cmd_listen(o);
  if (*identify) return cmd_identify(o);
  if (*ping) return cmd_ping(o);
  if (*autonat) return cmd_autonat(o);
  if (*provide) return cmd_provide(o);
  if (*find) return cmd_find_providers(o);
  if (*serve) return cmd_serve_blocks(o);
  if (*get) return cmd_get_blocks(o);
  if (*dcutr) return cmd_dcutr(o);
  return cmd_perf(o);
}
