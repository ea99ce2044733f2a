// The real test server for browser tests: http_test_server on a free loopback port with a fresh
// data folder, serving the built dist/ itself, and folders of generated media to watch.
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { mkdir, mkdtemp, readdir, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { CSP, launchBrowser, watchProblems } from './harness.js'

export { clickInViewer, clickUntilShown, showViewerControls } from './harness.js'

const run = promisify(execFile)
const here = path.dirname(fileURLToPath(import.meta.url))
export const ROOT = path.resolve(here, '../..')
export const DIST = path.resolve(here, '../dist')
export const ARTIFACTS = path.join(ROOT, 'build', 'artifacts')

// MIRROWDALE_TEST_SERVER overrides; otherwise the suite's own build, then the developer's.
export function findServerBinary() {
  if (process.env.MIRROWDALE_TEST_SERVER) return process.env.MIRROWDALE_TEST_SERVER
  for (const build of ['test', 'dev', 'release']) {
    const candidate = path.join(ROOT, 'build', build, 'tests', 'http_test_server')
    if (existsSync(candidate)) return candidate
  }
  return null
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Polls `probe` until it answers something truthy; every wait of the suite is bounded.
export async function until(probe, { timeout = 30000, every = 100, what = 'condition' } = {}) {
  const end = Date.now() + timeout
  for (;;) {
    const value = await probe()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(every)
  }
}

// `prepare` may fill the data folder before the server starts; `env` adds to its environment.
export async function startServer({ prepare, env = {} } = {}) {
  const binary = findServerBinary()
  if (!binary) throw new Error('no http_test_server built (scripts/build build/dev Debug sanitize)')
  const work = await mkdtemp(path.join(tmpdir(), 'mirrowdale-e2e-'))
  const data = path.join(work, 'data')
  await mkdir(data)
  await prepare?.(data)
  const child = spawn(binary, ['--data', data, '--port', '0', '--frontend', DIST], {
    stdio: ['ignore', 'pipe', 'pipe'],
    // The server runs until it is killed; a leak report at that point would only be noise.
    env: { ...process.env, ASAN_OPTIONS: 'detect_leaks=0', ...env },
  })
  const log = []
  child.stderr.on('data', (chunk) => log.push(chunk.toString()))
  const exited = new Promise((r) => child.once('exit', r))
  const port = await new Promise((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error(`http_test_server did not listen:\n${log.join('')}`)), 20000)
    child.stdout.on('data', (chunk) => {
      out += chunk.toString()
      const m = out.match(/PORT (\d+)/)
      if (m) {
        clearTimeout(timer)
        resolve(Number(m[1]))
      }
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`http_test_server exited with ${code}:\n${log.join('')}`))
    })
  })
  const url = `http://127.0.0.1:${port}`
  const api = async (method, route, body) => {
    const res = await fetch(`${url}/api${route}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const text = await res.text()
    let json = null
    try {
      json = text ? JSON.parse(text) : null
    } catch {
      json = text
    }
    return { status: res.status, json }
  }
  await until(async () => (await fetch(`${url}/health`).catch(() => null))?.ok, { what: 'the server health' })
  return {
    url,
    port,
    data,
    work,
    api,
    log,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM')
        await Promise.race([exited, sleep(5000)])
        if (child.exitCode === null) child.kill('SIGKILL')
      }
      await rm(work, { recursive: true, force: true })
    },
  }
}

// A folder of `count` distinct small pictures made by one ffmpeg run per format (testsrc2 moves
// from frame to frame, so every frame is a different file), landscape PNGs and portrait JPEGs
// `size` pixels long (folders of other sizes share no file), plus `clips` short MP4 clips.
export async function makeMediaFolder(folder, { count = 200, clips = 0, prefix = 'shot', size = 96 } = {}) {
  await mkdir(folder, { recursive: true })
  const png = Math.ceil(count / 2)
  const jpg = count - png
  const frames = (size, n, start, pattern, extra = []) => [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=25`,
    '-frames:v', String(n), ...extra, '-start_number', String(start), path.join(folder, pattern),
  ]
  const jobs = [run('ffmpeg', frames(`${size}x${Math.round(size * 0.75)}`, png, 1, `${prefix}_%04d.png`))]
  if (jpg > 0) jobs.push(run('ffmpeg', frames(`${Math.round(size * 0.75)}x${size}`, jpg, png + 1, `${prefix}_%04d.jpg`, ['-q:v', '5'])))
  for (let i = 0; i < clips; i++) {
    jobs.push(run('ffmpeg', [
      '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc=duration=1:size=160x120:rate=10,hue=h=${i * 90}`,
      '-pix_fmt', 'yuv420p', '-c:v', 'libx264', path.join(folder, `${prefix}_clip${i + 1}.mp4`),
    ]))
  }
  await Promise.all(jobs)
  return count + clips
}

// A 30-second 320x240 clip at 25 frames per second in the server's watched folder "films", once
// it is in the library with its thumbnail: its library record.
export async function watchedClip(server, name) {
  const folder = path.join(server.work, 'films')
  await mkdir(folder)
  await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=30',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', path.join(folder, name),
  ])
  const added = await server.api('POST', '/directories', { path: folder, name: 'films' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  return (await waitForLibrary(server, 1)).images[0]
}

// One more picture, written beside the folder first and then renamed in, so the watcher sees a
// whole file appear at once.
export async function addPicture(folder, name, colour = 'orange') {
  const staging = path.join(path.dirname(folder), `.${name}`)
  await run('convert', ['-size', '90x60', `xc:${colour}`, '-fill', 'black', '-draw', 'circle 45,30 45,10', staging])
  const { rename } = await import('node:fs/promises')
  await rename(staging, path.join(folder, name))
}

// The server's own answer for a gallery query (500 a page unless the query says otherwise).
export async function listImages(server, query = '') {
  const q = new URLSearchParams(query)
  if (!q.has('per_page')) q.set('per_page', '500')
  const { status, json } = await server.api('GET', `/images?${q}`)
  if (status !== 200) throw new Error(`GET /api/images answered ${status}: ${JSON.stringify(json)}`)
  return json
}

// Waits until the library lists `count` items, then makes sure each has its thumbnail by asking
// the thumbnail route, which answers the file the import wrote or makes it when still missing.
// (The import's own thumbnail pass is not waited for: a scan that never reports its end would
// hold it back, and the gallery only needs the thumbnails to be served.) Files named in `broken`
// have no thumbnail to wait for.
export async function waitForLibrary(server, count, timeout = 120000, { broken = [] } = {}) {
  await until(async () => (await listImages(server)).total >= count, { timeout, every: 250, what: `${count} images in the library` })
  const listed = await listImages(server)
  const queue = listed.images.filter((image) => !broken.includes(image.original_filename))
  const fetchOne = async () => {
    for (let image = queue.shift(); image; image = queue.shift()) {
      const res = await fetch(`${server.url}${image.thumbnail_url}`)
      const body = await res.arrayBuffer()
      if (res.status !== 200 || res.headers.get('content-type') !== 'image/webp' || body.byteLength === 0) {
        throw new Error(`thumbnail of ${image.original_filename}: ${res.status} ${res.headers.get('content-type')}`)
      }
    }
  }
  await Promise.all(Array.from({ length: 6 }, fetchOne))
  return listed
}

// Opens the server's own pages under the desktop window's content-security policy: the
// document answers get the policy header the shell would add.
export async function applyWindowPolicy(page) {
  await page.route((url) => url.pathname === '/' || !url.pathname.includes('.'), async (route) => {
    if (route.request().resourceType() !== 'document') return route.fallback()
    const response = await route.fetch()
    await route.fulfill({ response, headers: { ...response.headers(), 'content-security-policy': CSP } })
  })
}

// Routes the UI asks for that this server does not serve yet, each with the console line the
// page writes when its answer is a 404 (null: the page only shows the failure, if at all).
export const NOT_SERVED = new Map([
  ['/api/settings/saved-searches', 'Failed to load saved searches:'],
  ['/api/settings/family-mode', null],
  ['/api/settings/util/dimensions', 'Failed to fetch dimensions:'],
])

// Every 404 the page met, by path.
export function watchNotFound(page) {
  const missing = new Set()
  page.on('response', (r) => r.status() === 404 && missing.add(new URL(r.url()).pathname))
  return missing
}

// The page's problems (console errors, uncaught errors, policy violations) less the browser's
// line for each 404 and the page's own line for a route this server does not serve; and every
// 404 of a route it does serve. A clean page answers two empty lists.
export function problemsBeyondMissingRoutes(problems, missing) {
  const expected = [...missing].map((p) => NOT_SERVED.get(p)).filter(Boolean)
  const errors = problems.filter((p) => !/^Failed to load resource: the server responded with a status of 404/.test(p) &&
    !expected.some((prefix) => p.startsWith(prefix)))
  return { errors, notFound: [...missing].filter((p) => !NOT_SERVED.has(p)) }
}

// What a live suite stands on: the real server, a generated folder of media in its work folder
// (`media` as makeMediaFolder takes it), and a browser. With `add` the folder is added as a
// watched directory and waited for until every file is served. `stop` ends what was started,
// also when the set-up itself failed half-way.
export async function startLiveLibrary({ name, media = {}, add = false, env }) {
  const live = {
    server: null,
    browser: null,
    async stop() {
      await live.browser?.close()
      await live.server?.stop()
    },
  }
  try {
    live.server = await startServer({ env })
    live.folder = path.join(live.server.work, name)
    live.count = await makeMediaFolder(live.folder, media)
    if (add) {
      const added = await live.server.api('POST', '/directories', { path: live.folder, name })
      assert.equal(added.status, 200, JSON.stringify(added.json))
      await waitForLibrary(live.server, live.count)
    }
    live.browser = await launchBrowser()
  } catch (e) {
    await live.stop()
    throw e
  }
  return live
}

// A fresh page under the window's policy, with its problems and its 404s watched.
export async function newWatchedPage(browser) {
  const page = await browser.context.newPage()
  await applyWindowPolicy(page)
  const problems = await watchProblems(page)
  const missing = watchNotFound(page)
  return { page, problems, missing }
}

// A page met no problem beyond the routes this server does not serve.
export function assertCleanPage({ problems, missing }) {
  assert.deepEqual(problemsBeyondMissingRoutes(problems, missing), { errors: [], notFound: [] })
}

// A screenshot of the page into build/artifacts, to look at after the run.
export async function shoot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true })
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) })
}

// The key a gallery tile carries for an image of the list.
export const imageKey = (image) => `${encodeURIComponent(image.library_id)}:${image.directory_id}:${image.id}`

// The first and last list positions (one-based) of the gallery's tiles inside the window, below
// the controls row that stays above them.
export const visibleTilePositions = (page) =>
  page.locator('.masonry-grid [data-position]').evaluateAll((tiles) => {
    const top = document.querySelector('.gallery-toolbar')?.getBoundingClientRect().bottom ?? 0
    const shown = tiles.filter((t) => {
      const r = t.getBoundingClientRect()
      return r.bottom > top && r.top < innerHeight && r.height > 0
    }).map((t) => Number(t.dataset.position) + 1)
    return { first: Math.min(...shown), last: Math.max(...shown) }
  })

