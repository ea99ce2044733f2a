// Web UI first paint on a large library, over loopback:
//   node bench/ui_first_page.mjs [--images 10000] [--runs 5]
// Builds a library with mklib (since the generated files do not exist, one thumbnail picture of
// each shape the records have, hard-linked for every content hash of that shape), starts http_test_server on it with the built frontend/dist,
// and measures in headless Chromium the time from navigation start to the frame in which every
// tile of the first page in view shows its decoded thumbnail. Also reports the gzip size of the
// JavaScript the page loads before any screen asks for more (the entry script and its preloads).
// Beside it, in the same run and alternating with it, the anchor: the same tiles in view (their
// boxes and pictures as the gallery drew them) as a static page served by nginx with a config of
// its own in the temporary folder, on 127.0.0.1 only; prints both medians and their ratio, and
// how many pictures and API answers the gallery had loaded by the frame its first screen was drawn in.
// Binaries: MIRROWDALE_MKLIB and MIRROWDALE_TEST_SERVER, else build/release, build/dev, build/test (a
// sanitized build only when no other has them).
// Run `npm run build` in frontend/ first (or name another built interface in MIRROWDALE_FRONTEND_DIST).
// Not part of scripts/test.
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { createRequire } from 'node:module'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { gzipSync } from 'node:zlib'

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')
const dist = process.env.MIRROWDALE_FRONTEND_DIST || path.join(root, 'frontend', 'dist')
const require = createRequire(path.join(root, 'frontend', 'package.json'))
const { chromium } = require('playwright-core')

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const images = arg('images', 10000)
const runs = arg('runs', 5)

// A build made with the sanitizers would measure them: such a build folder is taken only when no
// other has the binary, and the run says so.
function sanitized(build) {
  try {
    return /^MIRROWDALE_SANITIZE:BOOL=ON$/m.test(readFileSync(path.join(root, 'build', build, 'CMakeCache.txt'), 'utf8'))
  } catch {
    return false
  }
}

function binary(env, relative) {
  if (process.env[env]) return process.env[env]
  const builds = ['release', 'dev', 'test'].filter((b) => existsSync(path.join(root, 'build', b, relative)))
  const build = builds.find((b) => !sanitized(b)) ?? builds[0]
  if (!build) throw new Error(`no ${relative} built; set ${env}`)
  const chosen = path.join(root, 'build', build, relative)
  if (sanitized(build)) console.log(`note: ${chosen} is a sanitized build; set ${env} to a release build's for true figures`)
  return chosen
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

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer()
    probe.once('error', reject)
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address()
      probe.close(() => resolve(port))
    })
  })
}

// The anchor: the tiles as they were drawn, each a box of its own at the same place and size with
// a picture of its own name (the same file, as the library's thumbnails are), served by nginx.
async function startAnchor(tiles) {
  const site = path.join(work, 'anchor')
  const pictures = path.join(site, 'thumbnails')
  mkdirSync(path.join(site, 'logs'), { recursive: true })
  mkdirSync(pictures, { recursive: true })
  const boxes = tiles.map((t, i) => {
    linkSync(path.join(work, 'thumb.webp'), path.join(pictures, `${i}.webp`))
    const place = `left:${t.left}px;top:${t.top}px;width:${t.width}px;height:${t.height}px`
    return `<div class="media-item loaded" style="${place}"><img src="/thumbnails/${i}.webp" alt=""></div>`
  })
  writeFileSync(path.join(site, 'index.html'), `<!DOCTYPE html>
<html lang="en"><head><meta charset="UTF-8"><title>anchor</title><style>
body { margin: 0; background: #141414; }
.media-item { position: absolute; overflow: hidden; border-radius: 8px; }
.media-item img { width: 100%; height: 100%; object-fit: cover; display: block; }
</style></head><body>
${boxes.join('\n')}
</body></html>
`)
  const port = await freePort()
  const conf = path.join(site, 'nginx.conf')
  writeFileSync(conf, `daemon off; master_process on; worker_processes 1; user root root; pid ${site}/nginx.pid;
error_log ${site}/logs/error.log;
events { worker_connections 256; }
http { access_log off; sendfile on; tcp_nopush on; gzip on; gzip_types text/html;
  types { text/html html; image/webp webp; }
  client_body_temp_path ${site}/body; proxy_temp_path ${site}/proxy; fastcgi_temp_path ${site}/fastcgi;
  uwsgi_temp_path ${site}/uwsgi; scgi_temp_path ${site}/scgi;
  server { listen 127.0.0.1:${port}; root ${site}; } }
`)
  const nginx = spawn('nginx', ['-p', site, '-c', conf, '-e', path.join(site, 'logs', 'error.log')], { stdio: 'ignore' })
  const url = `http://127.0.0.1:${port}/`
  for (let tries = 0; ; tries++) {
    if ((await fetch(url).catch(() => null))?.ok) break
    if (tries > 200 || nginx.exitCode !== null) throw new Error('nginx did not answer')
    await new Promise((r) => setTimeout(r, 25))
  }
  return { url, stop: () => nginx.kill('SIGQUIT') }
}

const work = mkdtempSync(path.join(tmpdir(), 'mirrowdale-ui-bench-'))
let server
let anchor
try {
  const library = path.join(work, 'library')
  execFileSync(binary('MIRROWDALE_MKLIB', 'bench/mklib'), [library, '--images', String(images), '--directories', '1'], { stdio: 'ignore' })
  const thumbs = path.join(library, 'thumbnails')
  mkdirSync(thumbs, { recursive: true })
  // A thumbnail keeps its picture's shape: one picture 400 wide for each shape the records have,
  // hard-linked for every content hash of that shape (records without a size get the 400x300 one,
  // which the anchor uses too).
  const picture = path.join(work, 'thumb.webp')
  const pictures = new Map()
  const pictureFor = (width, height) => {
    const tall = width > 0 && height > 0 ? Math.max(1, Math.round((400 * height) / width)) : 300
    if (!pictures.has(tall)) {
      const file = tall === 300 ? picture : path.join(work, `thumb-${tall}.webp`)
      execFileSync('convert', ['-size', `400x${tall}`, 'gradient:#3a6ea5-#f4a261', '-define', 'webp:lossless=true', file])
      pictures.set(tall, file)
    }
    return pictures.get(tall)
  }
  pictureFor(0, 0)
  for (const db of readdirSync(path.join(library, 'directories')).filter((f) => f.endsWith('.db'))) {
    const rows = execFileSync('sqlite3', [path.join(library, 'directories', db),
      'SELECT file_hash, coalesce(max(width), 0), coalesce(max(height), 0) FROM images GROUP BY file_hash'], { maxBuffer: 1 << 26 })
      .toString().split('\n').filter(Boolean)
    for (const row of rows) {
      const [hash, width, height] = row.split('|')
      const target = path.join(thumbs, `${hash.slice(0, 16)}.webp`)
      if (!existsSync(target)) linkSync(pictureFor(Number(width), Number(height)), target)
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
  // One visit in a fresh context (nothing cached, as on a first visit): the page's own clock,
  // which starts at navigation, at the frame where every tile in view shows its decoded picture.
  const visit = async (address) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    const page = await context.newPage()
    await page.goto(address, { waitUntil: 'commit' })
    const painted = await page.evaluate(() => new Promise((resolve) => {
      const drawn = () => {
        const tiles = [...document.querySelectorAll('.media-item')]
        const inView = tiles.filter((t) => t.getBoundingClientRect().top < innerHeight)
        const done = inView.length > 0 && inView.every((t) => {
          const img = t.querySelector('img')
          return t.classList.contains('loaded') && img?.complete && img.naturalWidth > 0
        })
        return done ? inView : null
      }
      // Tiles not yet on screen keep their stand-in height until the frame that finds them in
      // view lays them out, so a frame counts only when the next one still finds every tile in
      // view drawn.
      const check = () => {
        if (!drawn()) {
          requestAnimationFrame(check)
          return
        }
        requestAnimationFrame(() => {
          const inView = drawn()
          if (!inView) {
            requestAnimationFrame(check)
            return
          }
          resolve({
            at: performance.now(),
            // What the page had loaded by then, by its own resource timings (finished requests).
            ...performance.getEntriesByType('resource').reduce((asked, e) => {
              if (e.initiatorType === 'img') asked.pictures += 1
              else if (new URL(e.name).pathname.startsWith('/api/')) asked.api += 1
              return asked
            }, { pictures: 0, api: 0 }),
            tiles: inView.map((t) => {
              const box = t.getBoundingClientRect()
              return { left: box.left, top: box.top, width: box.width, height: box.height }
            }),
          })
        })
      }
      check()
    }))
    await context.close()
    return painted
  }

  // The first visit warms the server's caches and tells where the tiles in view are drawn.
  const warm = await visit(url)
  console.log(`tiles in view: ${warm.tiles.length}`)
  anchor = await startAnchor(warm.tiles)
  const ours = []
  const theirs = []
  const asked = []
  await visit(anchor.url)
  for (let run = 0; run < runs; run++) {
    const product = await visit(url)
    ours.push(product.at)
    asked.push(product)
    theirs.push((await visit(anchor.url)).at)
  }
  await browser.close()
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)]
  const spread = (list) => `min ${Math.min(...list).toFixed(0)} ms, max ${Math.max(...list).toFixed(0)} ms`
  console.log(`library: ${images} images`)
  console.log(`navigation to first page of thumbnails painted: median ${median(ours).toFixed(0)} ms, ` +
    `${spread(ours)} over ${runs} runs (target < 600 ms)`)
  console.log(`anchor, the same ${warm.tiles.length} tiles as a static page from nginx: median ${median(theirs).toFixed(0)} ms, ${spread(theirs)}`)
  console.log(`ratio gallery / static page: ${(median(ours) / median(theirs)).toFixed(2)}`)
  console.log(`loaded by the frame the first screen was drawn in: ${asked.map((a) => a.pictures).join(', ')} pictures, ` +
    `${asked.map((a) => a.api).join(', ')} API answers`)
  const js = initialScriptBytes()
  console.log(`initial JavaScript: ${(js.gzip / 1024).toFixed(1)} KB gzip (${(js.raw / 1024).toFixed(1)} KB raw) in ${js.files.join(', ')} (target < 250 KB)`)
} finally {
  anchor?.stop()
  server?.kill('SIGTERM')
  rmSync(work, { recursive: true, force: true })
}
