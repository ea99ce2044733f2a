// Web UI first paint on a large library, over loopback:
//   node bench/ui_first_page.mjs [--images 10000] [--runs 5]
// Builds a library with mklib (one thumbnail picture hard-linked for every content hash, since
// the generated files do not exist), starts http_test_server on it with the built frontend/dist,
// and measures in headless Chromium the time from navigation start to the frame in which every
// tile of the first page in view shows its decoded thumbnail. Also reports the gzip size of the
// JavaScript the page loads before any screen asks for more (the entry script and its preloads).
// Binaries: MIRROWDALE_MKLIB and MIRROWDALE_TEST_SERVER, else build/release, build/dev, build/test.
// Run `npm run build` in frontend/ first. Not part of scripts/test.
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { gzipSync } from 'node:zlib'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const dist = path.join(root, 'frontend', 'dist')
const require = createRequire(path.join(root, 'frontend', 'package.json'))
const { chromium } = require('playwright-core')

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const images = arg('images', 10000)
const runs = arg('runs', 5)

function binary(env, relative) {
  if (process.env[env]) return process.env[env]
  for (const build of ['release', 'dev', 'test']) {
    const candidate = path.join(root, 'build', build, relative)
    if (existsSync(candidate)) return candidate
  }
  throw new Error(`no ${relative} built; set ${env}`)
}

function initialScriptBytes() {
  const html = readFileSync(path.join(dist, 'index.html'), 'utf8')
  const refs = [...html.matchAll(/<(?:script[^>]*\ssrc|link[^>]*rel="modulepreload"[^>]*\shref)="\.?\/?([^"]+\.js)"/g)].map((m) => m[1])
  let raw = 0
  let gzip = 0
  for (const ref of new Set(refs)) {
    const bytes = readFileSync(path.join(dist, ref))
    raw += bytes.length
    gzip += gzipSync(bytes, { level: 9 }).length
  }
  return { files: [...new Set(refs)], raw, gzip }
}

const work = mkdtempSync(path.join(tmpdir(), 'mirrowdale-ui-bench-'))
let server
try {
  const library = path.join(work, 'library')
  execFileSync(binary('MIRROWDALE_MKLIB', 'bench/mklib'), [library, '--images', String(images), '--directories', '1'], { stdio: 'ignore' })
  const thumbs = path.join(library, 'thumbnails')
  mkdirSync(thumbs, { recursive: true })
  const picture = path.join(work, 'thumb.webp')
  execFileSync('convert', ['-size', '400x300', 'gradient:#3a6ea5-#f4a261', '-define', 'webp:lossless=true', picture])
  for (const db of readdirSync(path.join(library, 'directories')).filter((f) => f.endsWith('.db'))) {
    const hashes = execFileSync('sqlite3', [path.join(library, 'directories', db), 'SELECT DISTINCT file_hash FROM images'], { maxBuffer: 1 << 26 })
      .toString().split('\n').filter(Boolean)
    for (const hash of hashes) {
      const target = path.join(thumbs, `${hash.slice(0, 16)}.webp`)
      if (!existsSync(target)) linkSync(picture, target)
    }
  }

  server = spawn(binary('MIRROWDALE_TEST_SERVER', 'tests/http_test_server'), ['--data', library, '--port', '0', '--frontend', dist], {
    stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0' },
  })
  const port = await new Promise((resolve, reject) => {
    let out = ''
    server.stdout.on('data', (c) => {
      out += c
      const m = out.match(/PORT (\d+)/)
      if (m) resolve(Number(m[1]))
    })
    server.once('exit', (code) => reject(new Error(`server exited with ${code}`)))
  })
  const url = `http://127.0.0.1:${port}/`

  const browser = await chromium.launch({ executablePath: process.env.MIRROWDALE_CHROMIUM || '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] })
  const times = []
  for (let run = 0; run < runs + 1; run++) {
    // A fresh context each time: nothing cached, as on a first visit.
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    const page = await context.newPage()
    // Times are read from the page's own clock, which starts at navigation.
    await page.goto(url, { waitUntil: 'commit' })
    const painted = await page.evaluate(() => new Promise((resolve) => {
      const check = () => {
        const tiles = [...document.querySelectorAll('.media-item')]
        const inView = tiles.filter((t) => t.getBoundingClientRect().top < innerHeight)
        const done = inView.length > 0 && inView.every((t) => {
          const img = t.querySelector('img')
          return t.classList.contains('loaded') && img?.complete && img.naturalWidth > 0
        })
        if (done) requestAnimationFrame(() => resolve({ at: performance.now(), tiles: inView.length }))
        else requestAnimationFrame(check)
      }
      check()
    }))
    if (run > 0) times.push(painted.at) // the first run warms the server's caches
    else console.log(`tiles in view: ${painted.tiles}`)
    await context.close()
  }
  await browser.close()
  times.sort((a, b) => a - b)
  const js = initialScriptBytes()
  console.log(`library: ${images} images`)
  console.log(`navigation to first page of thumbnails painted: median ${times[Math.floor(times.length / 2)].toFixed(0)} ms, ` +
    `min ${times[0].toFixed(0)} ms, max ${times.at(-1).toFixed(0)} ms over ${times.length} runs (target < 1000 ms)`)
  console.log(`initial JavaScript: ${(js.gzip / 1024).toFixed(1)} KB gzip (${(js.raw / 1024).toFixed(1)} KB raw) in ${js.files.join(', ')} (target < 250 KB)`)
} finally {
  server?.kill('SIGTERM')
  rmSync(work, { recursive: true, force: true })
}
