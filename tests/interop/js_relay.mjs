// js-libp2p peers (TCP + Noise + Yamux, the npm Circuit Relay v2 package) for
// the relay interop test. Prints one JSON object per line.
//
//   node --import ./polyfill.mjs js_relay.mjs relay-server [MULTIADDR]
//     a relay ("/libp2p/circuit/relay/0.2.0/hop"); prints {"event":"listening"}
//     and then one {"event":"reservation"} line per reservation it grants
//   node --import ./polyfill.mjs js_relay.mjs relay-listen RELAY_MULTIADDR
//     reserves at the relay; prints {"event":"reserved","addrs":[...]} with its
//     circuit addresses and answers pings until SIGINT/SIGTERM
//   node --import ./polyfill.mjs js_relay.mjs relay-ping MULTIADDR [COUNT]
//     pings MULTIADDR (a circuit address) through its relay
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { ping } from '@libp2p/ping'
import { identify } from '@libp2p/identify'
import { circuitRelayServer, circuitRelayTransport } from '@libp2p/circuit-relay-v2'
import { multiaddr } from '@multiformats/multiaddr'

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')
const fail = (e) => { out({ event: 'error', error: String(e?.stack ?? e) }); process.exit(1) }

function node (listen, services = {}) {
  return createLibp2p({
    addresses: { listen },
    transports: [tcp(), circuitRelayTransport()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    // Relayed connections carry a limit: ping runs over them all the same.
    services: { ping: ping({ runOnLimitedConnection: true }), identify: identify(), ...services }
  })
}

const stopOnSignal = (n) => {
  for (const s of ['SIGINT', 'SIGTERM']) process.on(s, () => { n.stop().finally(() => process.exit(0)) })
}

async function main () {
  const [cmd, ...args] = process.argv.slice(2)
  if (cmd === 'relay-server') {
    const n = await node([args[0] ?? '/ip4/127.0.0.1/tcp/0'], { relay: circuitRelayServer() })
    n.services.relay.addEventListener('relay:reservation', (e) => {
      out({ event: 'reservation', peer_id: e.detail.relayPeer?.toString() ?? null })
    })
    out({ event: 'listening', peer_id: n.peerId.toString(), addrs: n.getMultiaddrs().map(String) })
    stopOnSignal(n)
  } else if (cmd === 'relay-listen') {
    const n = await node([`${args[0]}/p2p-circuit`])
    const circuits = () => n.getMultiaddrs().map(String).filter((a) => a.includes('/p2p-circuit'))
    const deadline = Date.now() + 20000
    while (circuits().length === 0) {
      if (Date.now() > deadline) throw new Error('no relayed address within 20 s')
      await new Promise((resolve) => setTimeout(resolve, 50))
    }
    out({ event: 'reserved', peer_id: n.peerId.toString(), addrs: circuits() })
    stopOnSignal(n)
  } else if (cmd === 'relay-ping') {
    const n = await node([])
    const count = Number(args[1] ?? 1)
    for (let i = 0; i < count; i++) {
      const rtt = await n.services.ping.ping(multiaddr(args[0]))
      out({ event: 'ping', rtt_ms: rtt })
    }
    await n.stop()
  } else {
    throw new Error(`unknown command ${cmd}`)
  }
}

main().catch(fail)
