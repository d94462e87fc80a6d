// Kademlia interop of our node (p2p-peer) with js-libp2p's kad-dht: FIND_NODE,
// ADD_PROVIDER and GET_PROVIDERS in both directions, for a CID key (the
// CID's multihash, as the js DHT keys its provider records). Runs inside a
// network namespace.
//
//   node --import ./polyfill.mjs kad_interop_test.mjs /path/to/p2p-peer
import assert from 'node:assert/strict'
import { jsPeer, ours, runOnce, runTest, startUntil } from './harness.mjs'

const withoutId = (addr) => addr.replace(/\/p2p\/.*$/, '')
// Two raw-codec CIDv1 (SHA2-256 of "velquin interop 1" and "... 2").
const CID_JS = 'bafkreib6ypcdmmccbbnqicwiicpgdnkur5qd3hcqlmedomkbkhevhmdykq'
const CID_OURS = 'bafkreic6es2jnutvrav3rbcg2w4xme3ojceuvpttcn65cemjthm2opxexa'

async function main () {
  // Our listener is the DHT's bootstrap node.
  const ourNode = await startUntil('listening', ours, ['listen', '--listen', '/ip4/127.0.0.1/tcp/0'])
  const ourAddr = ourNode.first.addrs[0]

  // js -> ours: FIND_NODE (the js lookup) and ADD_PROVIDER.
  const provided = (await startUntil('provided', process.execPath, [...jsPeer, 'dht-provide', ourAddr, CID_JS])).first
  const jsId = provided.peer_id
  const jsAddr = withoutId(provided.addrs[0]) + '/p2p/' + jsId

  // ours -> ours and js -> ours: GET_PROVIDERS finds the js provider with its address.
  const ourFind = await runOnce(ours, ['find-providers', '--peer', ourAddr, '--cid', CID_JS])
  assert.equal(ourFind.code, 0, JSON.stringify(ourFind.lines))
  const byUs = ourFind.lines[0].providers.find((p) => p.peer_id === jsId)
  assert.ok(byUs && byUs.addrs.map(withoutId).includes(withoutId(provided.addrs[0])), JSON.stringify(ourFind.lines))
  const jsFind = await runOnce(process.execPath, [...jsPeer, 'dht-find-providers', ourAddr, CID_JS])
  assert.equal(jsFind.code, 0, JSON.stringify(jsFind.lines))
  assert.ok(jsFind.lines[0].providers.some((p) => p.peer_id === jsId), JSON.stringify(jsFind.lines))

  // js -> ours: FIND_NODE for the js provider, known to our node's routing table.
  const jsFindPeer = await runOnce(process.execPath, [...jsPeer, 'dht-find-peer', ourAddr, jsId])
  assert.equal(jsFindPeer.code, 0, JSON.stringify(jsFindPeer.lines))
  assert.equal(jsFindPeer.lines[0].peer?.peer_id, jsId, JSON.stringify(jsFindPeer.lines))

  // ours -> js: FIND_NODE (bootstrap and lookup) and ADD_PROVIDER, with the js node as bootstrap peer.
  const ours2 = (await startUntil('provided', ours, ['provide', '--peer', jsAddr, '--cid', CID_OURS, '--seconds', '60'])).first
  assert.ok(ours2.peers_reached >= 1, JSON.stringify(ours2))

  // ours -> js: GET_PROVIDERS answered by the js node's store; js -> js finds ours too.
  const ourFind2 = await runOnce(ours, ['find-providers', '--peer', jsAddr, '--cid', CID_OURS])
  assert.equal(ourFind2.code, 0, JSON.stringify(ourFind2.lines))
  assert.ok(ourFind2.lines[0].providers.some((p) => p.peer_id === ours2.peer_id), JSON.stringify(ourFind2.lines))
  const jsFind2 = await runOnce(process.execPath, [...jsPeer, 'dht-find-providers', jsAddr, CID_OURS])
  assert.equal(jsFind2.code, 0, JSON.stringify(jsFind2.lines))
  const ourRecord = jsFind2.lines[0].providers.find((p) => p.peer_id === ours2.peer_id)
  assert.ok(ourRecord && ourRecord.addrs.map(withoutId).includes(withoutId(ours2.addrs[0])), JSON.stringify(jsFind2.lines))
}

await runTest('kad interop', main)
