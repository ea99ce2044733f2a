// Frame interpolation in the web player against the real server: without the SVP add-on the
// player offers no SVP controls; with it installed but unable to run (no VapourSynth on this
// machine) the side menu says what is missing, a start fails with a visible message and the clip
// plays on from its file; and with the add-on's answers stood in by a real HLS stream made with
// ffmpeg, the player plays the interpolated stream and shows its frame rate.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { chmod, mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { createServer } from 'node:net'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { launchBrowser } from './harness.js'
import {
  ROOT,
  clickInViewer,
  clickUntilShown,
  showViewerControls,
  imageKey,
  newWatchedPage,
  startServer,
  until,
  waitForLibrary,
} from './realServer.js'

const run = promisify(execFile)
const servers = []
let browser
let hlsDir

async function freePort() {
  const probe = createServer()
  await new Promise((r) => probe.listen(0, '127.0.0.1', r))
  const { port } = probe.address()
  await new Promise((r) => probe.close(r))
  return port
}

// The real add-on, run by the system's Python, with stand-ins for what this machine lacks:
// VapourSynth's module (its core has the L-SMASH source plug-in), vspipe, the SVPflow plug-in
// files, and an ffmpeg whose encoder list has no NVIDIA encoder.
async function addonStandIns() {
  const tools = await mkdtemp(path.join(tmpdir(), 'mirrowdale-svp-tools-'))
  await mkdir(path.join(tools, 'vapoursynth'))
  await writeFile(path.join(tools, 'vapoursynth', '__init__.py'), 'class _Core:\n    lsmas = object()\n\ncore = _Core()\n')
  await mkdir(path.join(tools, 'plugins'))
  for (const name of ['libsvpflow1.so', 'libsvpflow2.so']) await writeFile(path.join(tools, 'plugins', name), '')
  await writeFile(path.join(tools, 'ffmpeg'), '#!/bin/sh\n[ "$2" = -encoders ] && { echo " V..... libx264"; exit 0; }\nexec ffmpeg "$@"\n')
  await chmod(path.join(tools, 'ffmpeg'), 0o755)
  return {
    PYTHONPATH: tools,
    MIRROWDALE_VSPIPE: path.join(ROOT, 'addons', 'svp', 'tests', 'fake_vspipe.py'),
    MIRROWDALE_SVP_PLUGIN_PATH: path.join(tools, 'plugins'),
    MIRROWDALE_FFMPEG: path.join(tools, 'ffmpeg'),
  }
}

async function runnableEnvironment(data) {
  const bin = path.join(data, 'addons', 'svp', 'venv', 'bin')
  await mkdir(bin, { recursive: true })
  await writeFile(path.join(bin, 'python'), '#!/bin/sh\nexec /usr/bin/python3 "$@"\n')
  await chmod(path.join(bin, 'python'), 0o755)
}

async function libraryWithClip({ svpInstalled, svpRunnable = false }) {
  const server = await startServer({
    // The add-on counts as installed once its environment folder exists; unless it is made
    // runnable it holds no Python, so the add-on cannot start.
    prepare: svpRunnable
      ? runnableEnvironment
      : svpInstalled ? (data) => mkdir(path.join(data, 'addons', 'svp', 'venv'), { recursive: true }) : undefined,
    env: { MIRROWDALE_TEST_ADDON_PORTS: `svp=${await freePort()}`, ...(svpRunnable ? await addonStandIns() : {}) },
  })
  servers.push(server)
  const folder = path.join(server.work, 'films')
  await mkdir(folder)
  await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=640x480:rate=25:duration=20',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', path.join(folder, 'evening.mp4'),
  ])
  const added = await server.api('POST', '/directories', { path: folder, name: 'films' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  const clip = (await waitForLibrary(server, 1)).images[0]
  return { server, clip }
}

before(async () => {
  browser = await launchBrowser()
  // What the add-on would serve: an HLS stream at twice the clip's frame rate and another size.
  hlsDir = path.join(process.env.TMPDIR || '/tmp', `mirrowdale-svp-hls-${process.pid}`)
  await mkdir(hlsDir, { recursive: true })
  await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=480x360:rate=50:duration=20',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '50', '-f', 'hls', '-hls_time', '2', '-hls_list_size', '0',
    path.join(hlsDir, 'stream.m3u8'),
  ])
})
after(async () => {
  await browser?.close()
  for (const server of servers) await server.stop()
})

const video = (page) => page.locator('.lightbox video.lightbox-media')
const decoded = (page, width, height, what, slack = 0) => until(async () => {
  const s = await video(page).evaluate((v) => ({ width: v.videoWidth, height: v.videoHeight, ready: v.readyState }))
  return s.width === width && Math.abs(s.height - height) <= slack && s.ready >= 2
}, { timeout: 40000, what })

async function openClip(server, clip, prepare) {
  const opened = await newWatchedPage(browser)
  await prepare?.(opened.page)
  await opened.page.goto(`${server.url}/`)
  await clickUntilShown(opened.page.locator(`.media-item[data-image-key="${imageKey(clip)}"]`), video(opened.page))
  return opened
}

test('without the SVP add-on the player offers no SVP controls and plays the file', async () => {
  const { server, clip } = await libraryWithClip({ svpInstalled: false })
  const { page } = await openClip(server, clip)
  await decoded(page, 640, 480, 'the clip from its file')
  await page.locator('.quality-btn').waitFor()
  assert.equal(await page.locator('.svp-toggle-btn').count(), 0)
  assert.equal(await page.locator('.lightbox-svp').count(), 0)
  await page.close()
})

test('with the SVP add-on unable to run, the menu says so and playback falls back to the file', async () => {
  const { server, clip } = await libraryWithClip({ svpInstalled: true })
  assert.equal((await server.api('POST', '/settings/svp', { enabled: true })).status, 200)
  let playAnswer
  const { page } = await openClip(server, clip, (p) => {
    playAnswer = p.waitForResponse((r) => r.url().includes('/api/settings/svp/play'), { timeout: 60000 })
  })

  // SVP is on, so the player tries it first; the add-on cannot start and the file plays instead.
  assert.equal((await playAnswer).status(), 503)
  const error = page.locator('.svp-error')
  await error.waitFor({ timeout: 10000 })
  assert.match(await error.textContent(), /^SVP: Failed to start SVP stream: /)
  await page.locator('.lightbox video:not(.transcode-streaming):not(.svp-streaming)').waitFor()
  await decoded(page, 640, 480, 'the clip from its file after the failed start')

  await clickInViewer(page, page.locator('.lightbox-svp'))
  const menu = page.locator('.svp-side-menu')
  await menu.waitFor()
  assert.equal((await menu.locator('h3').textContent()).trim(), 'SVP Settings')
  await menu.getByText('Components:').waitFor()
  assert.match(await menu.locator('.svp-menu-file').textContent(), /File: evening\.mp4/)
  assert.deepEqual(await menu.locator('.svp-badge').allTextContents(), ['VS: ✗', 'SVP: ✗', 'VP: ✗', 'SRC: ✗', 'OF: ✗', 'ENC: ✗'])
  assert.equal((await menu.locator('.svp-menu-warning').textContent()).trim(), 'The SVP add-on is not running')
  assert.equal(await menu.locator('select').nth(4).isDisabled(), true, 'NVIDIA OF needs optical flow')

  // Nothing changed yet: Save is off. Switching SVP off and saving stores it.
  const save = menu.getByRole('button', { name: 'Save' })
  assert.equal(await save.isDisabled(), true)
  await menu.getByLabel('Use SVP for videos').uncheck()
  await save.click()
  await until(async () => (await server.api('GET', '/settings/svp')).json?.enabled === false, { what: 'the saved section' })
  await page.keyboard.press('Escape')
  await menu.waitFor({ state: 'detached' })
  // Closing the menu takes up what was saved there.
  await until(async () => (await page.locator('.svp-toggle-btn').getAttribute('title')) === 'Enable SVP interpolation', { what: 'the toggle to show SVP off' })

  // A quality still plays through a transcode.
  await clickInViewer(page, page.locator('.quality-btn'))
  await clickInViewer(page, page.locator('.quality-selector-popup').getByRole('button', { name: /^480p/ }))
  await page.locator('.lightbox video.transcode-streaming').waitFor({ timeout: 30000 })
  // 480p scales to 854 wide, keeping the aspect ratio (within the encoder's rounding).
  await decoded(page, 854, 640, 'the 480p transcode', 2)
  await page.close()
})

test('switching SVP on plays the interpolated stream with its frame rate shown', async () => {
  const { server, clip } = await libraryWithClip({ svpInstalled: true })
  const plays = []
  const { page } = await openClip(server, clip, async (p) => {
    // The add-on's answers, as it would give them with VapourSynth present.
    await p.route('**/api/settings/svp/play', async (route) => {
      plays.push(route.request().postDataJSON())
      await route.fulfill({ json: { success: true, stream_url: '/api/settings/svp/stream/standin/stream.m3u8', duration: 20 } })
    })
    await p.route('**/api/settings/svp/stream/standin/*', async (route) => {
      const name = path.basename(new URL(route.request().url()).pathname)
      const type = name.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t'
      await route.fulfill({ body: await readFile(path.join(hlsDir, name)), contentType: type })
    })
  })
  await decoded(page, 640, 480, 'the clip from its file')
  const toggle = page.locator('.svp-toggle-btn')
  assert.equal(await toggle.getAttribute('title'), 'Enable SVP interpolation')
  await clickInViewer(page, toggle)
  await page.locator('.lightbox video.svp-streaming').waitFor({ timeout: 30000 })
  await decoded(page, 480, 360, 'the interpolated stream')
  assert.equal((await page.locator('.svp-badge').textContent()).trim(), 'SVP 60 FPS')
  assert.equal(await toggle.getAttribute('title'), 'Disable SVP interpolation')
  assert.equal(plays.length, 1)
  assert.equal(plays[0].file_path, clip.file_path)
  assert.ok(Number.isInteger(plays[0].client_transition_id) && plays[0].client_transition_id > Date.now(), JSON.stringify(plays[0]))

  // Off again: the file itself plays.
  await clickInViewer(page, toggle)
  await page.locator('.lightbox video:not(.transcode-streaming):not(.svp-streaming)').waitFor({ timeout: 30000 })
  await decoded(page, 640, 480, 'the clip from its file again')
  assert.equal((await server.api('GET', '/settings/svp')).json.enabled, false)
  await page.close()
})

test('the side menu shows the components the running add-on found', async () => {
  const { server, clip } = await libraryWithClip({ svpInstalled: true, svpRunnable: true })
  const started = await server.api('POST', '/addons/svp/start')
  assert.equal(started.status, 200, JSON.stringify(started.json))
  const { page } = await openClip(server, clip)
  await decoded(page, 640, 480, 'the clip from its file')
  await clickInViewer(page, page.locator('.lightbox-svp'))
  const menu = page.locator('.svp-side-menu')
  await menu.getByText('Components:').waitFor()
  assert.deepEqual(await menu.locator('.svp-badge').allTextContents(), ['VS: ✓', 'SVP: ✓', 'VP: ✓', 'SRC: lsmas', 'OF: ✗', 'ENC: ✗'])
  assert.equal((await menu.locator('.svp-menu-ready').textContent()).trim(), 'SVP ready')
  assert.equal(await menu.locator('select').nth(4).isDisabled(), true, 'no optical flow without an NVIDIA driver')
  await page.close()
})

test('a seek outside the interpolated stream waits with "Buffering to", merges with later seeks, and one inside it stays', async () => {
  const { server, clip } = await libraryWithClip({ svpInstalled: true })
  const plays = []
  let release
  const held = new Promise((r) => {
    release = r
  })
  const { page } = await openClip(server, clip, async (p) => {
    // The stream covers 20 s of a source the add-on says is 60 s long.
    await p.route('**/api/settings/svp/play', async (route) => {
      const body = route.request().postDataJSON()
      plays.push(body.start_position)
      if (plays.length === 2) await held
      await route.fulfill({ json: { success: true, stream_url: '/api/settings/svp/stream/standin/stream.m3u8', duration: 60 } })
    })
    await p.route('**/api/settings/svp/stream/standin/*', async (route) => {
      const name = path.basename(new URL(route.request().url()).pathname)
      const type = name.endsWith('.m3u8') ? 'application/vnd.apple.mpegurl' : 'video/mp2t'
      await route.fulfill({ body: await readFile(path.join(hlsDir, name)), contentType: type })
    })
  })
  await decoded(page, 640, 480, 'the clip from its file')
  await clickInViewer(page, page.locator('.svp-toggle-btn'))
  await page.locator('.lightbox video.svp-streaming').waitFor({ timeout: 30000 })
  await decoded(page, 480, 360, 'the interpolated stream')
  await until(async () => (await page.locator('.lightbox .video-time').nth(1).textContent()) === '1:00', { what: 'the source duration' })

  const timeline = page.locator('.video-timeline')
  // The controls slide in as they show: the thin timeline is clicked only once it has stopped
  // where it is, or a busy machine's click lands beside it.
  const clickAt = async (seconds) => {
    await showViewerControls(page)
    let box = await timeline.boundingBox()
    for (;;) {
      await new Promise((resolve) => setTimeout(resolve, 100))
      const now = await timeline.boundingBox()
      if (now && box && now.x === box.x && now.y === box.y && now.width === box.width) break
      box = now
    }
    await page.mouse.click(box.x + (box.width * seconds) / 60, box.y + box.height / 2)
  }
  await clickAt(40)
  await page.locator('.svp-loading', { hasText: /^Buffering to 0:(39|40)\.\.\./ }).waitFor({ timeout: 30000 })
  await until(() => plays.length === 2, { what: 'the restart at 40 s' })
  // Two more seeks while it runs: only the newest is kept.
  await clickAt(45)
  await clickAt(48)
  release()
  await until(() => plays.length === 3, { what: 'the merged restart' })
  assert.ok(Math.abs(plays[1] - 40) < 0.5 && Math.abs(plays[2] - 48) < 0.5, JSON.stringify(plays))
  await until(async () => {
    const s = await video(page).evaluate((v) => ({ ready: v.readyState, buffered: v.buffered.length ? v.buffered.end(0) : 0 }))
    return s.ready >= 2 && s.buffered > 5
  }, { timeout: 30000, what: 'the stream from 48 s' })
  await page.locator('.svp-loading').waitFor({ state: 'detached', timeout: 30000 })

  // A seek inside what the stream has buffered moves the element and asks the server nothing.
  await clickAt(50)
  await until(async () => Math.abs((await video(page).evaluate((v) => v.currentTime)) - 2) < 0.6, { what: 'the element 2 s into the stream' })
  assert.equal(plays.length, 3, JSON.stringify(plays))
  await page.close()
})
