// A js-libp2p peer (TCP + Noise + Yamux) used as the outside party of the
// interop tests and of the perf benchmark. Prints one JSON object per line.
//
//   node --import ./polyfill.mjs js_peer.mjs listen [MULTIADDR]
//   node --import ./polyfill.mjs js_peer.mjs identify MULTIADDR
//   node --import ./polyfill.mjs js_peer.mjs ping MULTIADDR [COUNT]
//   node --import ./polyfill.mjs js_peer.mjs perf MULTIADDR UPLOAD DOWNLOAD
//   node --import ./polyfill.mjs js_peer.mjs dht-provide BOOTSTRAP CID
//   node --import ./polyfill.mjs js_peer.mjs dht-find-providers BOOTSTRAP CID
//   node --import ./polyfill.mjs js_peer.mjs dht-find-peer BOOTSTRAP PEER_ID
//
// The dht-* commands run a Kademlia server ("/ipfs/kad/1.0.0", every address
// kept) that listens on loopback and first connects to BOOTSTRAP;
// dht-provide keeps serving until SIGINT/SIGTERM.
//
//   node --import ./polyfill.mjs js_peer.mjs bitswap-serve FILE BLOCK_SIZE [MULTIADDR]
//   node --import ./polyfill.mjs js_peer.mjs bitswap-get MULTIADDR INFLIGHT CID...
//
// The Bitswap commands run a Helia node (the npm Bitswap package over an
// in-memory blockstore): `bitswap-serve` cuts FILE into raw CIDv1 SHA2-256
// blocks, prints {"event":"blocks"} and serves them until SIGINT/SIGTERM;
// `bitswap-get` fetches the blocks, INFLIGHT at a time, printing one
// {"event":"block"} line each and a closing {"event":"done"} with the seconds.
//
// The perf protocol (/perf/1.0.0) is written here because its npm package is
// not available: the client sends the byte count it wants back (u64 big
// endian), uploads, half-closes; the server drains, answers, closes.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { ping } from '@libp2p/ping'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'
import { createHeliaLight } from 'helia'
import { withLibp2p } from '@helia/libp2p'
import { withBitswap } from '@helia/bitswap'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'
import { createHash } from 'node:crypto'
import { open } from 'node:fs/promises'

const PERF = '/perf/1.0.0'
const BLOCK = 64 * 1024
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n')

function createNode (listen) {
  return createLibp2p({
    addresses: { listen },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { ping: ping(), identify: identify() }
  })
}

function createDhtNode () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: {
      ping: ping(),
      identify: identify(),
      dht: kadDHT({ protocol: '/ipfs/kad/1.0.0', clientMode: false, peerInfoMapper: passthroughMapper })
    }
  })
}

// Connects to the bootstrap peer and waits until identify has put it in the routing table.
async function dhtJoin (bootstrap) {
  const node = await createDhtNode()
  const joined = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the bootstrap peer did not enter the routing table')), 10000)
    node.addEventListener('peer:identify', (e) => {
      if (e.detail.protocols.includes('/ipfs/kad/1.0.0')) { clearTimeout(timer); setTimeout(resolve, 200) }
    })
  })
  await node.dial(multiaddr(bootstrap))
  await joined
  return node
}

const peerJson = (p) => ({ peer_id: p.id.toString(), addrs: (p.multiaddrs ?? []).map(String) })

// An identify result in the JSON form p2p-peer prints.
const identifyJson = (event, r) => ({
  event,
  peer_id: r.peerId.toString(),
  protocol_version: r.protocolVersion ?? null,
  agent_version: r.agentVersion ?? null,
  protocols: r.protocols,
  listen_addrs: r.listenAddrs.map(String),
  observed_addr: r.observedAddr?.toString() ?? null
})

// A Helia node on our transports with Bitswap; blocks up to the stock 4 MiB message size.
async function createBitswapNode (listen) {
  let helia = createHeliaLight({})
  helia = withLibp2p(helia, {
    config: 'replace',
    addresses: { listen },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify() }
  })
  helia = withBitswap(helia, {})
  await helia.start()
  return helia
}

async function bitswapServe (file, blockSize, listen) {
  const helia = await createBitswapNode([listen ?? '/ip4/127.0.0.1/tcp/0'])
  const fh = await open(file, 'r')
  const cids = []
  for (let off = 0; ; off += blockSize) {
    const buf = new Uint8Array(blockSize)
    const { bytesRead } = await fh.read(buf, 0, blockSize, off)
    if (bytesRead === 0) break
    const data = buf.subarray(0, bytesRead)
    const cid = CID.createV1(raw.code, await sha256.digest(data))
    await helia.blockstore.put(cid, data)
    cids.push(cid.toString())
  }
  await fh.close()
  out({ event: 'blocks', cids })
  out({ event: 'listening', peer_id: helia.libp2p.peerId.toString(), addrs: helia.libp2p.getMultiaddrs().map(String) })
  const stop = async () => { await helia.stop(); process.exit(0) }
  process.on('SIGTERM', stop)
  process.on('SIGINT', stop)
}

async function bitswapGet (addr, inflight, cids) {
  const helia = await createBitswapNode([])
  await helia.libp2p.dial(multiaddr(addr))
  const start = performance.now()
  let next = 0
  const worker = async () => {
    while (next < cids.length) {
      const text = cids[next++]
      const hash = createHash('sha256')
      let length = 0
      for await (const chunk of helia.blockstore.get(CID.parse(text), { signal: AbortSignal.timeout(60000) })) {
        hash.update(chunk)
        length += chunk.byteLength
      }
      out({ event: 'block', cid: text, length, sha256: hash.digest('hex') })
    }
  }
  await Promise.all(Array.from({ length: Math.max(1, inflight) }, worker))
  out({ event: 'done', seconds: (performance.now() - start) / 1000 })
  await helia.stop()
}

const bytesOf = (chunk) => (chunk instanceof Uint8Array ? chunk : chunk.subarray())

async function sendBytes (stream, count) {
  const block = new Uint8Array(BLOCK)
  let left = count
  while (left > 0) {
    const n = Math.min(left, BLOCK)
    if (!stream.send(block.subarray(0, n))) await stream.onDrain()
    left -= n
  }
}

async function perfServe (stream) {
  const header = []
  let want = null
  for await (const chunk of stream) {
    if (want !== null) continue
    const b = bytesOf(chunk)
    for (let i = 0; i < b.length && header.length < 8; i++) header.push(b[i])
    if (header.length === 8) want = Number(new DataView(Uint8Array.from(header).buffer).getBigUint64(0))
  }
  await sendBytes(stream, want ?? 0)
  await stream.close()
}

async function perfClient (node, addr, upload, download) {
  const start = performance.now()
  const stream = await node.dialProtocol(multiaddr(addr), PERF)
  const header = new Uint8Array(8)
  new DataView(header.buffer).setBigUint64(0, BigInt(download))
  stream.send(header)
  await sendBytes(stream, upload)
  await stream.close()
  let got = 0
  for await (const chunk of stream) got += chunk.byteLength
  if (got !== download) throw new Error(`perf: received ${got} bytes, asked for ${download}`)
  return (performance.now() - start) / 1000
}

const [cmd, ...args] = process.argv.slice(2)
try {
  if (cmd === 'listen') {
    const node = await createNode([args[0] ?? '/ip4/127.0.0.1/tcp/0'])
    await node.handle(PERF, perfServe)
    node.addEventListener('peer:connect', (e) => out({ event: 'peer_connected', peer_id: e.detail.toString() }))
    node.addEventListener('peer:identify', (e) => out(identifyJson('identified', e.detail)))
    out({ event: 'listening', peer_id: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
    const stop = async () => { await node.stop(); process.exit(0) }
    process.on('SIGTERM', stop)
    process.on('SIGINT', stop)
  } else if (cmd === 'identify') {
    // The node identifies every new connection by itself; wait for that result.
    const node = await createNode([])
    const target = multiaddr(args[0]).getComponents().find((c) => c.name === 'p2p')?.value
    const result = new Promise((resolve, reject) => {
      setTimeout(() => reject(new Error('no identify result within 10 s')), 10000)
      node.addEventListener('peer:identify', (e) => {
        if (target === undefined || e.detail.peerId.toString() === target) resolve(e.detail)
      })
    })
    await node.dial(multiaddr(args[0]))
    out(identifyJson('identify', await result))
    await node.stop()
    process.exit(0)
  } else if (cmd === 'ping') {
    const node = await createNode([])
    const count = Number(args[1] ?? 1)
    for (let i = 0; i < count; i++) {
      const rtt = await node.services.ping.ping(multiaddr(args[0]))
      out({ event: 'ping', rtt_ms: rtt, peer_id: node.peerId.toString() })
    }
    await node.stop()
    process.exit(0)
  } else if (cmd === 'perf') {
    const node = await createNode([])
    const upload = Number(args[1])
    const download = Number(args[2])
    const seconds = await perfClient(node, args[0], upload, download)
    out({ event: 'perf', upload_bytes: upload, download_bytes: download, seconds })
    await node.stop()
    process.exit(0)
  } else if (cmd === 'dht-provide') {
    const node = await dhtJoin(args[0])
    for await (const _ of node.services.dht.provide(CID.parse(args[1]))) { /* runs the announcement */ }
    out({ event: 'provided', peer_id: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })
    const stop = async () => { await node.stop(); process.exit(0) }
    process.on('SIGTERM', stop)
    process.on('SIGINT', stop)
  } else if (cmd === 'dht-find-providers') {
    const node = await dhtJoin(args[0])
    const providers = []
    for await (const e of node.services.dht.findProviders(CID.parse(args[1]))) {
      if (e.name === 'PROVIDER') providers.push(...e.providers.map(peerJson))
    }
    out({ event: 'providers', providers })
    await node.stop()
    process.exit(0)
  } else if (cmd === 'dht-find-peer') {
    const node = await dhtJoin(args[0])
    let found = null
    for await (const e of node.services.dht.findPeer(peerIdFromString(args[1]))) {
      if (e.name === 'FINAL_PEER') found = peerJson(e.peer)
    }
    out({ event: 'found_peer', peer: found })
    await node.stop()
    process.exit(0)
  } else if (cmd === 'bitswap-serve') {
    await bitswapServe(args[0], Number(args[1]), args[2])
  } else if (cmd === 'bitswap-get') {
    await bitswapGet(args[0], Number(args[1]), args.slice(2))
    process.exit(0)
  } else {
    throw new Error('usage: js_peer.mjs listen|identify|ping|perf|dht-provide|dht-find-providers|dht-find-peer|bitswap-serve|bitswap-get ...')
  }
} catch (err) {
  out({ event: 'error', error: String(err?.message ?? err) })
  process.exit(1)
}
