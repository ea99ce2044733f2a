// The viewer's video from opening to closing, against the real server and the real ffmpeg: a
// file the browser cannot decode plays through its transcode (and, when that fails too, the
// viewer says so in words); leaving the item or closing the viewer stops the transcode on the
// server and leaves no ffmpeg behind, not even a zombie; a file whose clock stops after its first
// frames falls back to the transcode too, and the viewer says why, while a file that is only slow
// to arrive plays from itself; the position when the viewer is closed with Esc is the one stored,
// and Continue Watching shows it without a reload.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, readFile, readdir } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { launchBrowser } from './harness.js'
import { assertCleanPage, clickUntilShown, imageKey, newWatchedPage, startServer, until, waitForLibrary } from './realServer.js'

const run = promisify(execFile)
let server
let browser
let clip
let avi
let serverPid
// The gallery's order of the two items (the server's default list).
let imagesOrder = []

// The server's pid, found by the data folder on its command line.
async function findServerPid(data) {
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    const cmdline = await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '')
    if (cmdline.includes('http_test_server') && cmdline.split('\0').includes(data)) return Number(entry)
  }
  return null
}

// The ffmpeg children of the server with their state ("R", "S", "Z" for one not waited for).
async function ffmpegChildren() {
  const found = []
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '')
    const close = stat.lastIndexOf(')')
    if (close < 0) continue
    const name = stat.slice(stat.indexOf('(') + 1, close)
    const [state, ppid] = stat.slice(close + 2).split(' ')
    if (Number(ppid) !== serverPid || !name.startsWith('ffmpeg')) continue
    const args = (await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '')).split('\0').join(' ')
    found.push({ pid: Number(entry), state, args })
  }
  return found
}

// Collects the playlist and segment answers the page gets from the server's transcode: one
// answered 200 shows the transcode ran there. (A short clip is transcoded to its end, and its
// ffmpeg gone, faster than a look through the server's children can be sure to catch it on a
// busy machine.) Attached before the page loads, so that no early answer is missed.
function watchStream(page) {
  const served = []
  page.on('response', (r) => {
    if (r.status() === 200 && new URL(r.url()).pathname.startsWith('/api/settings/transcode/stream/')) served.push(r.url())
  })
  return served
}

// The transcode's ffmpeg gone and no ffmpeg child left unreaped; a timeout names the ones left.
// Other ffmpeg work the viewer asked for (the timeline's preview frames) may still be finishing:
// on a busy machine it takes longer than the viewer stays open.
async function untilNoFfmpeg() {
  let left = []
  const stale = (c) => c.state === 'Z' || c.args.includes('playlist.m3u8')
  await until(async () => (left = (await ffmpegChildren()).filter(stale)).length === 0, { timeout: 20000 }).catch(() => {
    throw new Error(`ffmpeg children left: ${left.map((c) => `${c.pid} (${c.state}) ${c.args}`).join('; ')}`)
  })
}

before(async () => {
  server = await startServer()
  serverPid = await findServerPid(server.data)
  assert.ok(serverPid, 'the server process is found')
  const folder = path.join(server.work, 'films')
  await mkdir(folder)
  const lavfi = (source) => ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', source]
  await Promise.all([
    run('ffmpeg', [...lavfi('testsrc2=size=320x240:rate=25:duration=30'), '-c:v', 'libx264', '-pix_fmt', 'yuv420p',
      path.join(folder, 'a_evening.mp4')]),
    // MPEG-4 Part 2 in AVI: neither the container nor the codec is one a browser plays. Large
    // enough that its transcode is still running while the viewer shows it.
    run('ffmpeg', [...lavfi('testsrc=size=1280x720:rate=25:duration=60'), '-c:v', 'mpeg4', '-q:v', '8',
      path.join(folder, 'b_archive.avi')]),
  ])
  const added = await server.api('POST', '/directories', { path: folder, name: 'films' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  const { images } = await waitForLibrary(server, 2)
  clip = images.find((i) => i.original_filename === 'a_evening.mp4')
  avi = images.find((i) => i.original_filename === 'b_archive.avi')
  imagesOrder = (await server.api('GET', '/images?per_page=10')).json.images.map((i) => i.id)
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const video = (page) => page.locator('.lightbox video.lightbox-media')
const state = (page) => video(page).evaluate((v) => ({ time: v.currentTime, paused: v.paused, width: v.videoWidth, ready: v.readyState }))

async function open(item, { prepare } = {}) {
  const opened = await newWatchedPage(browser)
  const { page } = opened
  await prepare?.(page)
  await page.goto(`${server.url}/`)
  await clickUntilShown(page.locator(`.media-item[data-image-key="${imageKey(item)}"]`), video(page))
  return opened
}

async function assertMoving(page) {
  await until(async () => (await state(page)).width > 0, { timeout: 60000, what: 'a decoded picture' })
  const start = (await state(page)).time
  await until(async () => (await state(page)).time > start + 0.5, { timeout: 30000, what: 'the clock to move' })
}

test('a file the browser cannot decode plays through its transcode, and closing stops it and leaves no ffmpeg', async () => {
  let served
  const { page } = await open(avi, { prepare: (p) => { served = watchStream(p) } })
  const stops = []
  page.on('request', (r) => r.url().endsWith('/api/settings/transcode/stop') && r.method() === 'POST' && stops.push(r.url()))
  // From the first try of the file to the stream, the element shows no controls of its own (no
  // sound-only bar), only the player's.
  assert.equal(await video(page).evaluate((v) => v.hasAttribute('controls')), false)
  await page.locator('.lightbox video.transcode-streaming').waitFor({ timeout: 60000 })
  assert.equal(await video(page).evaluate((v) => v.hasAttribute('controls')), false)
  await page.locator('.lightbox-video-controls .video-play-btn-center').waitFor()
  await assertMoving(page)
  assert.deepEqual(await page.locator('.video-playback-error').allInnerTexts(), [])
  // The user is told why the picture comes from a converted stream.
  assert.match(await page.locator('.lightbox .video-fallback-notice').innerText(), /^Playing a converted stream: \S/)
  await until(() => served.length > 0, { what: 'the transcode served by the server' })

  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  await until(() => stops.length > 0, { what: 'the stop request' })
  await untilNoFfmpeg()
  await page.close()
})

// The desktop window's media stack has done this to some files: the element keeps saying it plays
// while its clock stays on a frame near the start and it claims only that frame, with the whole
// file loaded past it or, as it reports it, hardly any. Chromium plays the file; the page is made
// to see it so.
for (const [loaded, bufferedEnd] of [['the whole file', null], ['a low fill', 0.2]]) {
  test(`a file whose clock stops after its first frames, with ${loaded} loaded, falls back to the transcode and says why`, async () => {
    let served
    const { page } = await open(clip, {
      prepare: async (p) => {
        served = watchStream(p)
        await p.addInitScript(([file, end]) => {
          const proto = HTMLMediaElement.prototype
          const time = Object.getOwnPropertyDescriptor(proto, 'currentTime')
          const ready = Object.getOwnPropertyDescriptor(proto, 'readyState')
          const buffered = Object.getOwnPropertyDescriptor(proto, 'buffered')
          const stuck = (el) => el.currentSrc.includes(file)
          Object.defineProperty(proto, 'currentTime', {
            configurable: true,
            get() { const t = time.get.call(this); return stuck(this) ? Math.min(t, 0.17) : t },
            set(value) { time.set.call(this, value) },
          })
          Object.defineProperty(proto, 'readyState', {
            configurable: true,
            get() { const r = ready.get.call(this); return stuck(this) ? Math.min(r, 2) : r },
          })
          Object.defineProperty(proto, 'buffered', {
            configurable: true,
            get() {
              const real = buffered.get.call(this)
              if (end === null || !stuck(this) || real.length === 0) return real
              return { length: 1, start: () => 0, end: () => Math.min(end, real.end(real.length - 1)) }
            },
          })
        }, [`/api/images/${clip.id}/file`, bufferedEnd])
      },
    })
    await page.locator('.lightbox video.transcode-streaming').waitFor({ timeout: 60000 })
    const notice = page.locator('.lightbox .video-fallback-notice')
    assert.equal(await notice.innerText(), 'Playing a converted stream: playback stopped after its first frames')
    assert.ok(await notice.isVisible(), 'the notice is on screen')
    await assertMoving(page)
    await until(() => served.length > 0, { what: 'the transcode served by the server' })
    await page.keyboard.press('Escape')
    await page.locator('.lightbox').waitFor({ state: 'detached' })
    await untilNoFfmpeg()
    await page.close()
  })
}

test('a file whose first bytes come late plays from the file: a slow start is no stall', async () => {
  // A slow network: nothing of the file arrives for 9 s, longer than the 6 s a clock that stopped
  // is given.
  const { page } = await open(clip, {
    prepare: (p) => p.route(`**/api/images/${clip.id}/file*`, async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 9000))
      await route.continue().catch(() => {})
    }),
  })
  await assertMoving(page)
  assert.equal(await page.locator('.lightbox video.transcode-streaming').count(), 0)
  assert.deepEqual(await page.locator('.lightbox .video-fallback-notice').allInnerTexts(), [])
  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  await page.close()
})

test('a transcode that is slow to start is waited for: the viewer shows no failure meanwhile and then plays it', async () => {
  // A slow machine: the transcode's answer comes 10 s late, well after the 6 s the viewer gives a
  // file whose clock does not move.
  const { page } = await open(avi, {
    prepare: (p) => p.route('**/api/settings/transcode/play', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 10000))
      await route.continue()
    }),
  })
  await page.locator('.lightbox video.transcode-streaming').waitFor({ timeout: 60000 })
  await assertMoving(page)
  assert.deepEqual(await page.locator('.video-playback-error').allInnerTexts(), [])
  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  await untilNoFfmpeg()
  await page.close()
})

test('moving from a transcoded item to the next one stops its transcode', async () => {
  const { page } = await open(avi)
  const stops = []
  page.on('request', (r) => r.url().endsWith('/api/settings/transcode/stop') && r.method() === 'POST' && stops.push(r.url()))
  await page.locator('.lightbox video.transcode-streaming').waitFor({ timeout: 60000 })
  await assertMoving(page)
  // The gallery lists the newest first: the clip is the other item.
  await page.keyboard.press(imagesOrder.indexOf(avi.id) === 0 ? 'ArrowRight' : 'ArrowLeft')
  await page.locator('.lightbox video:not(.transcode-streaming):not(.svp-streaming)').waitFor({ timeout: 30000 })
  await until(() => stops.length > 0, { what: 'the stop request' })
  await untilNoFfmpeg()
  await assertMoving(page)
  await page.close()
})

test('when the transcode of an undecodable file fails too, the viewer says so in words', async () => {
  const { page } = await open(avi, {
    prepare: (p) => p.route('**/api/settings/transcode/play', (route) => route.fulfill({
      status: 500, contentType: 'application/json', body: JSON.stringify({ detail: 'FFmpeg exited early' }),
    })),
  })
  const notice = page.locator('.video-playback-error')
  await notice.waitFor({ timeout: 30000 })
  assert.match(await notice.innerText(), /This video cannot be played here: FFmpeg exited early\./)
  assert.equal(await notice.getAttribute('role'), 'alert')
  await page.close()
})

test('the position when the viewer is closed with Esc is stored, and Continue Watching shows it at once', async () => {
  const opened = await open(clip)
  const { page } = opened
  await assertMoving(page)
  // To 20 s, past any place an earlier test stored, so that the saves follow this play, and
  // paused there as soon as the seek lands: where the viewer is closed then does not depend on
  // how fast the machine plays. The pause stores its place; its answer (the page's watch history
  // event) is waited for, so that it cannot land after the save on closing.
  await video(page).evaluate((v) => {
    window.__pauseStored = false
    window.addEventListener('mirrowdale-watch-history-changed', () => { window.__pauseStored = true }, { once: true })
    v.addEventListener('seeked', () => v.pause(), { once: true })
    v.currentTime = 20
  })
  await until(() => page.evaluate(() => window.__pauseStored), { what: 'the save of the pause at 20 s' })
  await video(page).evaluate((v) => new Promise((resolve) => {
    v.addEventListener('seeked', resolve, { once: true })
    v.currentTime = 24
  }))
  const left = (await state(page)).time
  assert.equal(left, 24)
  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  const stored = await until(async () => {
    const { json } = await server.api('GET', `/watch-history/${clip.id}?directory_id=${clip.directory_id}`)
    return Math.abs(json?.playback_position - left) < 0.05 && json
  }, { what: `the stored position ${left} s` })
  assert.equal(stored.completed, false, JSON.stringify(stored))

  const card = page.locator('.continue-watching .continue-watching-card', { hasText: 'a_evening.mp4' })
  await card.waitFor({ timeout: 20000 })
  // The pause before stored (and the card may show) an earlier position; the card then follows
  // the last save as soon as its answer is in.
  let shown = ''
  await until(async () => /^0:24 \/ 0:30$/.test(shown = await card.locator('.continue-watching-time').textContent()),
    { timeout: 10000 }).catch(() => assert.fail(`the card shows ${shown}`))
  assertCleanPage(opened)
  await page.close()
})
