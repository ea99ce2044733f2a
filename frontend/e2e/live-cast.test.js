// Casting from the viewer against the real server and a stand-in cast add-on with two devices
// (tests/support/fake_cast_addon.py), started by the real add-on manager with its access token:
// pick a device, see the cast on screen, steer it, stop it.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { chmod, mkdir, writeFile } from 'node:fs/promises'
import { createServer } from 'node:net'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { launchBrowser } from './harness.js'
import {
  ROOT,
  clickInViewer,
  clickUntilShown,
  imageKey,
  newWatchedPage,
  startServer,
  until,
  waitForLibrary,
} from './realServer.js'

const run = promisify(execFile)
let server
let browser
let clip
let addonPort

const freePort = () => new Promise((resolve) => {
  const probe = createServer().listen(0, '127.0.0.1', () => {
    const { port } = probe.address()
    probe.close(() => resolve(port))
  })
})

const fake = async (route, init) => (await fetch(`http://127.0.0.1:${addonPort}${route}`, init)).json()

before(async () => {
  addonPort = await freePort()
  // The add-on's environment, whose interpreter runs the stand-in whatever it is asked to run;
  // in place before the server starts, so the add-on manager finds it installed.
  const prepare = async (data) => {
    const bin = path.join(data, 'addons', 'cast', 'venv', 'bin')
    await mkdir(bin, { recursive: true })
    const script = path.join(ROOT, 'tests', 'support', 'fake_cast_addon.py')
    await writeFile(path.join(bin, 'python'), `#!/bin/sh\nexec /usr/bin/python3 ${script} "$@"\n`)
    await chmod(path.join(bin, 'python'), 0o755)
  }
  server = await startServer({ prepare, env: { MIRROWDALE_TEST_ADDON_PORTS: `cast=${addonPort}` } })
  const folder = path.join(server.work, 'films')
  await mkdir(folder)
  await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=20',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', path.join(folder, 'harbour.mp4'),
  ])
  const added = await server.api('POST', '/directories', { path: folder, name: 'films' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  clip = (await waitForLibrary(server, 1)).images[0]

  const started = await server.api('POST', '/addons/cast/start')
  assert.equal(started.status, 200, JSON.stringify(started.json))
  await until(async () => (await server.api('GET', '/cast/devices')).json?.devices?.length === 2, { what: 'the cast add-on' })
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

test('a video is cast to a chosen device, paused, moved on and stopped from the viewer', async () => {
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/`)
  await clickUntilShown(
    page.locator(`.media-item[data-image-key="${imageKey(clip)}"]`),
    page.locator('.lightbox video.lightbox-media'),
  )

  await clickInViewer(page, page.locator('.lightbox-cast'))
  const picker = page.locator('.cast-device-picker')
  await picker.waitFor()
  await until(async () => (await picker.locator('.cast-picker-subtitle').textContent()) === '2 devices found', { what: 'the device list' })
  assert.deepEqual(await picker.locator('.cast-device-name').allTextContents(), ['Living Room TV', 'Bedroom TV'])
  assert.deepEqual(await picker.locator('.cast-device-model').allTextContents(), ['Chromecast Ultra', 'dlna'])

  await picker.locator('.cast-picker-device', { hasText: 'Bedroom TV' }).click()
  const overlay = page.locator('.cast-overlay')
  await overlay.waitFor()
  assert.equal(await overlay.locator('.cast-overlay-status').textContent(), 'Playing on')
  assert.equal(await overlay.locator('.cast-overlay-device').textContent(), 'Bedroom TV')
  assert.equal(await page.locator('.lightbox-cast').getAttribute('aria-pressed'), 'true')
  assert.equal(await page.locator('.lightbox video.lightbox-media').evaluate((v) => v.paused), true)
  let log = await fake('/_fake/log')
  const play = log.requests.find((r) => r.path === '/play')
  assert.equal(play.body.title, `Mirrowdale #${clip.id} - harbour`)
  assert.ok(log.requests.every((r) => r.token_ok), JSON.stringify(log.requests))

  await overlay.locator('.cast-play-pause').click()
  await until(async () => (await overlay.locator('.cast-overlay-status').textContent()) === 'Paused on', { what: 'the paused cast' })
  await overlay.locator('.cast-seek-forward').click()
  // The status stream brings the device's own position back onto the screen.
  await until(async () => (await overlay.locator('.cast-overlay-time').textContent()).startsWith('0:10'), { what: 'the new position' })
  log = await fake('/_fake/log')
  assert.deepEqual(log.requests.filter((r) => r.path === '/control').map((r) => [r.body.action, r.body.value]), [['pause', null], ['seek', 10]])

  await overlay.getByRole('button', { name: 'Stop Casting' }).click()
  await overlay.waitFor({ state: 'detached' })
  assert.equal(await page.locator('.lightbox-cast').getAttribute('aria-pressed'), 'false')
  log = await fake('/_fake/log')
  assert.equal(log.session, null)
  const status = await server.api('GET', '/cast/devices')
  assert.equal(status.status, 200)
  await page.close()
})

test('a device the add-on cannot play on shows the error and playback goes on here', async () => {
  await fake('/_fake/answer', {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ path: '/play', status: 503, body: '{"detail": "pychromecast not installed"}' }),
  })
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/`)
  // The first journey left a watch position, so the continue-watching row comes in above the grid.
  await clickUntilShown(
    page.locator(`.media-item[data-image-key="${imageKey(clip)}"]`),
    page.locator('.lightbox video.lightbox-media'),
  )
  await clickInViewer(page, page.locator('.lightbox-cast'))
  await page.locator('.cast-picker-device', { hasText: 'Living Room TV' }).click()
  const error = page.locator('.cast-error')
  await error.waitFor()
  assert.equal(await error.textContent(), 'pychromecast not installed')
  assert.equal(await page.locator('.cast-overlay').count(), 0)
  await page.close()
})

test('the add-on settings tab shows the cast add-on and keeps a curation goal that the game then shows', async () => {
  const installed = await server.api('POST', '/addons/curation-game/install')
  assert.equal(installed.status, 200, JSON.stringify(installed.json))
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/settings`)
  await page.locator('.settings-tab', { hasText: 'Add-on Settings' }).click()
  const tab = page.locator('.settings-tab-content[data-tab="addon-settings"]')
  const cast = tab.locator('.cast-settings')
  await until(async () => (await cast.locator('.addon-status').textContent().catch(() => '')) === 'running', { what: 'the cast status' })

  const section = tab.locator('.curation-game-settings')
  await section.getByLabel('Track a curation goal').check()
  await section.getByLabel('Weekly').check()
  await section.getByLabel('Target items').fill('5')
  assert.equal((await section.locator('.curation-goal-progress').textContent()).trim(), 'Current progress: 0 / 5')
  await section.getByRole('button', { name: 'Save' }).click()
  await section.getByRole('button', { name: 'Saved' }).waitFor()

  await page.reload()
  await page.locator('.settings-tab', { hasText: 'Add-on Settings' }).click()
  const again = page.locator('.settings-tab-content[data-tab="addon-settings"] .curation-game-settings')
  await again.waitFor()
  assert.equal(await again.getByLabel('Track a curation goal').isChecked(), true)
  assert.equal(await again.getByLabel('Weekly').isChecked(), true)
  assert.equal(await again.getByLabel('Target items').inputValue(), '5')

  await page.goto(`${server.url}/`)
  await page.getByRole('button', { name: 'Open Curation Game' }).click()
  await page.locator('.curation-controls .curation-goal').waitFor()
  assert.equal((await page.locator('.curation-goal').textContent()).trim(), 'Weekly goal 0 / 5')
  await page.close()
})
