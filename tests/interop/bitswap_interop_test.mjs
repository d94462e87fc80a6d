// Bitswap interop of our node (p2p-peer) with the npm Bitswap package on
// js-libp2p: ours serves a file's blocks and a js node fetches them, then a js
// node serves and ours fetches with get-blocks (and ours from ours, with fewer
// wants open than blocks); every block is checked against the file. Blocks of 1 MiB and a short last one (stock js Bitswap caps blocks
// below 4 MiB). A block nobody holds fails our query. Runs inside a network
// namespace.
//
//   node --import ./polyfill.mjs bitswap_interop_test.mjs /path/to/p2p-peer
import { createHash, randomBytes } from 'node:crypto'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import assert from 'node:assert/strict'
import { jsPeer, ours, runOnce, runTest, startUntil } from './harness.mjs'

const BLOCK = 1 << 20

// Starts a serving peer; resolves with the CIDs of its "blocks" line and its listen address.
async function startServer (cmd, args) {
  const r = await startUntil('listening', cmd, args)
  return { cids: r.lines.find((l) => l.event === 'blocks')?.cids ?? null, addr: r.first.addrs[0] }
}

// The file's blocks as {length, sha256}, in order (computed here, independently of both peers).
function expectedBlocks (data) {
  const out = []
  for (let off = 0; off < data.length; off += BLOCK) {
    const b = data.subarray(off, off + BLOCK)
    out.push({ length: b.length, sha256: createHash('sha256').update(b).digest('hex') })
  }
  return out
}

function checkFetched (lines, cids, want, who) {
  const blocks = lines.filter((l) => l.event === 'block')
  assert.equal(blocks.length, cids.length, `${who}: one line per block: ${JSON.stringify(lines)}`)
  const got = new Map(blocks.map((l) => [l.cid, l]))
  assert.equal(got.size, cids.length, `${who}: ${JSON.stringify(lines)}`)
  cids.forEach((cid, i) => {
    const l = got.get(cid)
    assert.ok(l, `${who}: block ${i} missing`)
    assert.equal(l.length, want[i].length, `${who}: length of block ${i}`)
    assert.equal(l.sha256, want[i].sha256, `${who}: content of block ${i}`)
  })
}

async function main (dir) {
  const data = randomBytes(2 * BLOCK + 300000)
  const file = path.join(dir, 'data.bin')
  writeFileSync(file, data)
  const want = expectedBlocks(data)

  // Ours serves, js fetches.
  const ourServer = await startServer(ours, ['serve-blocks', '--file', file, '--block-size', String(BLOCK),
    '--listen', '/ip4/127.0.0.1/tcp/0'])
  assert.equal(ourServer.cids.length, want.length)
  const jsGet = await runOnce(process.execPath, [...jsPeer, 'bitswap-get', ourServer.addr, '2', ...ourServer.cids])
  assert.equal(jsGet.code, 0, JSON.stringify(jsGet.lines))
  checkFetched(jsGet.lines, ourServer.cids, want, 'js fetching from ours')

  // Ours fetches from ours with fewer wants open than blocks: each block
  // received opens the next want.
  const ourOwn = await runOnce(ours, ['get-blocks', '--peer', ourServer.addr, '--window', '2',
    ...ourServer.cids.flatMap((c) => ['--cid', c])])
  assert.equal(ourOwn.code, 0, JSON.stringify(ourOwn.lines))
  checkFetched(ourOwn.lines, ourServer.cids, want, 'ours fetching from ours, two wants open')

  // js serves, ours fetches; the CIDs agree with ours for the same file.
  const jsServer = await startServer(process.execPath, [...jsPeer, 'bitswap-serve', file, String(BLOCK)])
  assert.deepEqual(jsServer.cids, ourServer.cids)
  const ourGet = await runOnce(ours, ['get-blocks', '--peer', jsServer.addr, ...jsServer.cids.flatMap((c) => ['--cid', c])])
  assert.equal(ourGet.code, 0, JSON.stringify(ourGet.lines))
  checkFetched(ourGet.lines, jsServer.cids, want, 'ours fetching from js')

  // A block the js node does not hold: our query fails (DONT_HAVE) and get-blocks says so.
  const missing = 'bafkreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy'
  const none = await runOnce(ours, ['get-blocks', '--peer', jsServer.addr, '--cid', missing])
  assert.equal(none.code, 1, JSON.stringify(none.lines))
  assert.match(none.lines.at(-1).error, /DONT_HAVE/)
}

const dir = mkdtempSync(path.join(tmpdir(), 'velquin-bitswap-interop-'))
await runTest('bitswap interop', () => main(dir), () => rmSync(dir, { recursive: true, force: true }))
