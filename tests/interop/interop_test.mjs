// Interop of our node (p2p-peer) with js-libp2p over TCP + Noise + Yamux:
// a js node pings ours, ours pings a js node, each identifies the other, perf
// runs both ways, and a dial that names the wrong /p2p id is refused. Runs
// inside a network namespace.
//
//   node --import ./polyfill.mjs interop_test.mjs /path/to/p2p-peer
import assert from 'node:assert/strict'
import { jsPeer, ours, runOnce, runTest, startUntil, until } from './harness.mjs'

// Starts a long-running peer; resolves with its "listening" line and every line it prints.
async function startListener (cmd, args) {
  const r = await startUntil('listening', cmd, args)
  return { listening: r.first, lines: r.lines }
}

async function main () {
  const ourNode = await startListener(ours, ['listen', '--listen', '/ip4/127.0.0.1/tcp/0'])
  const jsNode = await startListener(process.execPath, [...jsPeer, 'listen', '/ip4/127.0.0.1/tcp/0'])
  const ourAddr = ourNode.listening.addrs[0]
  const jsAddr = jsNode.listening.addrs[0]
  assert.match(ourAddr, /^\/ip4\/127\.0\.0\.1\/tcp\/\d+\/p2p\/12D3KooW/)

  // A js node pings ours.
  const jsPing = await runOnce(process.execPath, [...jsPeer, 'ping', ourAddr, '3'])
  assert.equal(jsPing.code, 0, JSON.stringify(jsPing.lines))
  const pings = jsPing.lines.filter((l) => l.event === 'ping')
  assert.equal(pings.length, 3)
  for (const p of pings) assert.ok(typeof p.rtt_ms === 'number' && p.rtt_ms >= 0)
  const inboundFromPinger = () => ourNode.lines.some((l) => l.event === 'connection_established' &&
    l.peer_id === pings[0].peer_id && l.direction === 'inbound')
  assert.ok(await until(inboundFromPinger),
    'our node reports the js peer id: ' + JSON.stringify(ourNode.lines))

  // Ours pings a js node.
  const ourPing = await runOnce(ours, ['ping', '--peer', jsAddr, '--count', '3'])
  assert.equal(ourPing.code, 0, JSON.stringify(ourPing.lines))
  const ourPings = ourPing.lines.filter((l) => l.event === 'ping')
  assert.equal(ourPings.length, 3)
  for (const p of ourPings) assert.ok(typeof p.rtt_ms === 'number' && p.rtt_ms > 0)

  // perf both ways: byte counts are checked by both clients.
  const size = String(3 * 1024 * 1024 + 17)
  const jsPerf = await runOnce(process.execPath, [...jsPeer, 'perf', ourAddr, size, size])
  assert.equal(jsPerf.code, 0, JSON.stringify(jsPerf.lines))
  const ourPerf = await runOnce(ours, ['perf', '--peer', jsAddr, '--upload', size, '--download', size])
  assert.equal(ourPerf.code, 0, JSON.stringify(ourPerf.lines))
  assert.equal(ourPerf.lines[0].download_bytes, Number(size))

  // A js node identifies ours: our version, agent and protocols as we announce them.
  const self = await runOnce(ours, ['identify', '--peer', ourAddr])
  assert.equal(self.code, 0, JSON.stringify(self.lines))
  const announced = self.lines[0]
  assert.equal(announced.protocol_version, '/velquin/1')
  assert.deepEqual(announced.protocols, ['/ipfs/bitswap/1.2.0', '/ipfs/id/1.0.0', '/ipfs/id/push/1.0.0',
    '/ipfs/kad/1.0.0', '/ipfs/ping/1.0.0', '/libp2p/autonat/1.0.0',
    '/libp2p/circuit/relay/0.2.0/stop', '/libp2p/dcutr', '/perf/1.0.0', '/velquin/manifest/1'])
  const jsIdentify = await runOnce(process.execPath, [...jsPeer, 'identify', ourAddr])
  assert.equal(jsIdentify.code, 0, JSON.stringify(jsIdentify.lines))
  const seenByJs = jsIdentify.lines[0]
  assert.equal(seenByJs.peer_id, ourNode.listening.peer_id)
  assert.equal(seenByJs.protocol_version, '/velquin/1')
  assert.equal(seenByJs.agent_version, announced.agent_version)
  assert.deepEqual([...seenByJs.protocols].sort(), announced.protocols)
  assert.ok(seenByJs.listen_addrs.includes(ourAddr.replace(/\/p2p\/.*$/, '')), JSON.stringify(seenByJs))
  assert.match(seenByJs.observed_addr, /^\/ip4\/127\.0\.0\.1\/tcp\/\d+/)
  // Our listener identified the js peers that connected (the pinger among them).
  const identifiedPinger = () => ourNode.lines.find((l) => l.event === 'identified' && l.peer_id === pings[0].peer_id)
  await until(identifiedPinger)
  const jsPinger = identifiedPinger()
  assert.ok(jsPinger, 'our node identified the js pinger: ' + JSON.stringify(ourNode.lines))
  assert.ok(jsPinger.protocols.includes('/ipfs/ping/1.0.0') && jsPinger.protocols.includes('/ipfs/id/1.0.0'))

  // Ours identifies a js node; the js node identifies our client in turn.
  const ourIdentify = await runOnce(ours, ['identify', '--peer', jsAddr])
  assert.equal(ourIdentify.code, 0, JSON.stringify(ourIdentify.lines))
  const seenByUs = ourIdentify.lines[0]
  assert.equal(seenByUs.peer_id, jsNode.listening.peer_id)
  assert.ok(seenByUs.protocols.includes('/ipfs/id/1.0.0'), JSON.stringify(seenByUs))
  assert.ok(seenByUs.protocols.includes('/ipfs/ping/1.0.0'))
  assert.ok(seenByUs.protocols.includes('/perf/1.0.0'))
  assert.ok(typeof seenByUs.protocol_version === 'string' && seenByUs.protocol_version.length > 0)
  assert.ok(typeof seenByUs.agent_version === 'string' && seenByUs.agent_version.length > 0)
  assert.ok(seenByUs.listen_addrs.includes(jsAddr.replace(/\/p2p\/.*$/, '')), JSON.stringify(seenByUs))
  assert.match(seenByUs.observed_addr, /^\/ip4\/127\.0\.0\.1\/tcp\/\d+/)
  const sawUs = () => jsNode.lines.filter((l) => l.event === 'identified' && l.protocol_version === '/velquin/1')
  await until(() => sawUs().length > 0)
  const jsSawUs = sawUs()
  assert.ok(jsSawUs.length > 0, 'the js node identified our client: ' + JSON.stringify(jsNode.lines))

  // A dial that names another peer id is refused after the handshake.
  const wrongAddr = jsAddr.replace(/\/p2p\/.*$/, '/p2p/' + ourNode.listening.peer_id)
  const wrong = await runOnce(ours, ['ping', '--peer', wrongAddr])
  assert.equal(wrong.code, 1)
  assert.match(wrong.lines[0].error, /is not the expected/)
}

await runTest('interop', main)
