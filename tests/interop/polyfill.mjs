// Node 20 lacks Promise.withResolvers, which the pinned js-libp2p packages use.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve, reject
    const promise = new this((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}

// Node 20 has no zstd: undici (pulled in by the js Bitswap's libp2p glue)
// binds zlib.createZstdDecompress when it loads. Nothing here uses zstd.
import zlib from 'node:zlib'
if (typeof zlib.createZstdDecompress !== 'function') {
  zlib.createZstdDecompress = () => { throw new Error('zstd is not available in this Node.js') }
}
