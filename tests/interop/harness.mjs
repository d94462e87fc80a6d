// Shared by the interop tests: starting peers, running one-shot commands and
// collecting their JSON lines. Every test runs as
//   node --import ./polyfill.mjs TEST.mjs /path/to/p2p-peer
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import path from 'node:path'

const here = path.dirname(fileURLToPath(import.meta.url))
// Our p2p-peer program, and the command line of the js test peer.
export const ours = process.argv[2]
export const jsPeer = ['--import', path.join(here, 'polyfill.mjs'), path.join(here, 'js_peer.mjs')]
const children = []

// Starts a long-running peer; resolves with its first `event` line and a list
// that collects every line, later ones included. An "error" line fails it.
export function startUntil (event, cmd, args, timeoutMs = 60000) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  children.push(child)
  const lines = []
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} ${args[0]}: no ${event} line: ${JSON.stringify(lines)}`)), timeoutMs)
    createInterface({ input: child.stdout }).on('line', (line) => {
      const msg = JSON.parse(line)
      lines.push(msg)
      if (msg.event === event) {
        clearTimeout(timer)
        resolve({ first: msg, lines })
      }
      if (msg.event === 'error') reject(new Error(line))
    })
    child.on('exit', (code) => reject(new Error(`${cmd} exited early with ${code}`)))
  })
}

// Runs a one-shot command; resolves with its exit code and parsed lines.
export function runOnce (cmd, args, timeoutMs = 60000) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'inherit'] })
  const lines = []
  createInterface({ input: child.stdout }).on('line', (line) => lines.push(JSON.parse(line)))
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${cmd} ${args.join(' ')} timed out`)) }, timeoutMs)
    child.on('close', (code) => { clearTimeout(timer); resolve({ code, lines }) })
  })
}

export const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// Polls `cond` until it holds or `ms` pass; events of the other side arrive
// asynchronously, later on a loaded machine.
export async function until (cond, ms = 10000) {
  const deadline = Date.now() + ms
  while (!cond() && Date.now() < deadline) await wait(50)
  return cond()
}

// Runs `main`, reports "NAME: ok" or the failure (exit status 1), then stops
// every started peer and calls `cleanup`.
export async function runTest (name, main, cleanup = () => {}) {
  try {
    await main()
    console.log(`${name}: ok`)
  } catch (err) {
    console.error(`${name}: FAILED:`, err)
    process.exitCode = 1
  } finally {
    for (const c of children) c.kill('SIGTERM')
    cleanup()
  }
}
