// Circuit relay interop of our node (p2p-peer) with js-libp2p: ours reserves
// at a js relay and a js node pings it through the circuit; a js node
// reserves at our relay and ours pings it through the circuit. Runs inside a
// network namespace.
//
//   node --import ./polyfill.mjs relay_interop_test.mjs /path/to/p2p-peer
import assert from 'node:assert/strict'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { ours, runOnce, runTest, startUntil, until } from './harness.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const jsRelay = ['--import', path.join(here, 'polyfill.mjs'), path.join(here, 'js_relay.mjs')]

async function main () {
  // Ours reserves at a js relay; a js node pings it through the circuit.
  const js = await startUntil('listening', process.execPath, [...jsRelay, 'relay-server'])
  const jsRelayAddr = js.first.addrs[0]
  const reserving = await startUntil('reserved', ours, ['listen', '--listen', '/ip4/127.0.0.1/tcp/0', '--reserve', jsRelayAddr])
  assert.equal(reserving.first.relay_peer_id, js.first.peer_id)
  assert.equal(reserving.first.renewal, false)
  const ourCircuit = reserving.first.addrs.find((a) => a.startsWith(jsRelayAddr + '/p2p-circuit/p2p/'))
  assert.ok(ourCircuit, JSON.stringify(reserving.first))
  const jsPing = await runOnce(process.execPath, [...jsRelay, 'relay-ping', ourCircuit, '3'])
  assert.equal(jsPing.code, 0, JSON.stringify(jsPing.lines))
  assert.equal(jsPing.lines.filter((l) => l.event === 'ping').length, 3)
  assert.ok(await until(() => reserving.lines.some((l) => l.event === 'connection_established' &&
    l.direction === 'inbound' && l.addr.includes('/p2p-circuit/'))), JSON.stringify(reserving.lines))

  // A js node reserves at our relay; ours pings it through the circuit.
  const relay = await startUntil('listening', ours, ['listen', '--relay-server', '--listen', '/ip4/127.0.0.1/tcp/0'])
  const ourRelayAddr = relay.first.addrs[0]
  const jsListener = await startUntil('reserved', process.execPath, [...jsRelay, 'relay-listen', ourRelayAddr])
  assert.ok(await until(() => relay.lines.some((l) => l.event === 'relay_server' &&
    l.detail === `reservation_accepted peer=${jsListener.first.peer_id} renewed=false`)), JSON.stringify(relay.lines))
  const jsCircuit = `${ourRelayAddr}/p2p-circuit/p2p/${jsListener.first.peer_id}`
  const ourPing = await runOnce(ours, ['ping', '--peer', jsCircuit, '--count', '3'])
  assert.equal(ourPing.code, 0, JSON.stringify(ourPing.lines))
  assert.equal(ourPing.lines.filter((l) => l.event === 'ping').length, 3)
}

runTest('relay interop', main)
