// The web player's own controls against the real server and real clips: one time readout and no
// native controls, the keys change the element (pause, mute, speed with its badge, seeking,
// frame steps, volume, statistics, bare mode), the volume slider and display modes, taps on the
// picture and sideways drags seek, the timeline shows preview frames, and an ended clip either counts down to the
// next item or starts again from 0.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { ARTIFACTS, assertCleanPage, clickInViewer, clickUntilShown, newWatchedPage, showViewerControls, startServer, until, waitForLibrary } from './realServer.js'
import { launchBrowser } from './harness.js'

const run = promisify(execFile)
let server
let browser
let clips

const CLIP_SECONDS = 20

before(async () => {
  server = await startServer()
  const folder = path.join(server.work, 'films')
  await mkdir(folder)
  const make = (name, hue) => run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25:duration=${CLIP_SECONDS},hue=h=${hue}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${CLIP_SECONDS}`, '-c:v', 'libx264', '-g', '25', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-shortest', path.join(folder, name),
  ])
  await Promise.all([make('first.mp4', 0), make('second.mp4', 120)])
  const added = await server.api('POST', '/directories', { path: folder, name: 'films' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  clips = (await waitForLibrary(server, 2)).images
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const video = (page) => page.locator('.lightbox video.lightbox-media')
const state = (page) => video(page).evaluate((v) => ({
  time: v.currentTime, paused: v.paused, muted: v.muted, volume: v.volume, rate: v.playbackRate, src: v.currentSrc,
  ready: v.readyState, className: v.className, controls: v.hasAttribute('controls'), ended: v.ended,
}))
const settle = (page, probe, what, timeout = 20000) => until(async () => probe(await state(page)), { what, timeout })
const press = async (page, key) => {
  await page.evaluate(() => document.activeElement?.blur?.())
  await page.keyboard.press(key)
}

async function setAutoAdvance(enabled, delay = 2) {
  const answer = await server.api('POST', '/settings/video-playback', { auto_advance_enabled: enabled, auto_advance_delay: delay })
  assert.equal(answer.status, 200, JSON.stringify(answer.json))
}

// Opens the first tile of the gallery and waits for its clip to play.
async function openFirst() {
  const opened = await newWatchedPage(browser)
  const { page } = opened
  await page.setViewportSize({ width: 1100, height: 720 })
  await page.goto(`${server.url}/`)
  await clickUntilShown(page.locator('.media-item').first(), video(page))
  await settle(page, (s) => s.ready >= 2 && s.time > 0.3 && !s.paused, 'the clip to play', 40000)
  return opened
}

test('one time readout, the keys act on the element, the slider and display modes, taps and drags seek', async () => {
  await setAutoAdvance(false)
  const opened = await openFirst()
  const { page } = opened

  // The player's own bar is the only readout: no native controls, one current time and one duration.
  assert.equal((await state(page)).controls, false)
  await page.locator('.lightbox-video-controls .video-controls-row').first().waitFor()
  assert.equal(await page.locator('.lightbox .video-time').count(), 2)
  assert.equal(await page.locator('.lightbox').evaluate((el) => /\d:\d\d \/ \d:\d\d/.test(el.innerText)), false)
  await until(async () => (await page.locator('.lightbox .video-time').nth(1).textContent()) === `0:${CLIP_SECONDS}`, { what: 'the duration shown' })
  await page.screenshot({ path: path.join(ARTIFACTS, 'player-controls.png') }).catch(() => {})
  // Nothing sits on anything else: the VR label beside, not on, the play button; the toolbar's
  // circles above the picture and the control rows below it.
  const rect = (sel) => page.locator(sel).first().evaluate((el) => el.getBoundingClientRect().toJSON())
  const [vr, playButton, toolbar, picture, timeRow] = await Promise.all([
    rect('.vr-toggle-btn'), rect('.video-play-btn-center'), rect('.lightbox-toolbar'), rect('.lightbox video.lightbox-media'), rect('.video-controls-row'),
  ])
  const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top
  assert.ok(apart(vr, playButton), `VR ${JSON.stringify(vr)} over play ${JSON.stringify(playButton)}`)
  assert.ok(toolbar.bottom <= picture.top, `toolbar ${JSON.stringify(toolbar)} over the picture ${JSON.stringify(picture)}`)
  assert.ok(timeRow.top >= picture.bottom, `controls ${JSON.stringify(timeRow)} over the picture ${JSON.stringify(picture)}`)

  // Space pauses and plays again.
  await press(page, ' ')
  await settle(page, (s) => s.paused, 'Space to pause')
  // The button follows the element's pause event on the page's next render.
  await until(async () => (await page.locator('.video-play-btn-center').getAttribute('title')) === 'Play (Space)', {
    what: 'the play button after the pause',
  })
  // e steps one frame while paused.
  const before = (await state(page)).time
  await press(page, 'e')
  await settle(page, (s) => Math.abs(s.time - (before + 1 / 30)) < 0.005, 'e to step one frame')
  // Shift+ArrowRight seeks one second, Shift+ArrowLeft back.
  const t0 = (await state(page)).time
  await press(page, 'Shift+ArrowRight')
  await settle(page, (s) => Math.abs(s.time - (t0 + 1)) < 0.05, 'Shift+ArrowRight to seek 1 s')
  await press(page, 'Shift+ArrowLeft')
  await settle(page, (s) => Math.abs(s.time - t0) < 0.05, 'Shift+ArrowLeft to seek back 1 s')
  // Ctrl+ArrowRight seeks 30 s, which stops at the end.
  await press(page, 'Control+ArrowRight')
  await settle(page, (s) => s.time > CLIP_SECONDS - 0.5, 'Ctrl+ArrowRight to seek 30 s')
  await press(page, 'Control+ArrowLeft')
  await settle(page, (s) => s.time < 0.5, 'Ctrl+ArrowLeft to seek back 30 s')
  await press(page, ' ')
  await settle(page, (s) => !s.paused, 'Space to play')
  const moving = (await state(page)).time
  await settle(page, (s) => s.time > moving + 0.5, 'the clock to move')

  // m mutes and unmutes; the arrows up and down change the volume.
  await press(page, 'm')
  await settle(page, (s) => s.muted, 'm to mute')
  assert.equal(await page.locator('.video-mute-btn').getAttribute('title'), 'Unmute (M)')
  await press(page, 'm')
  await settle(page, (s) => !s.muted && s.volume > 0, 'm to unmute')
  const loud = (await state(page)).volume
  await press(page, 'ArrowDown')
  await settle(page, (s) => s.volume < loud - 0.01, 'ArrowDown to lower the volume')
  assert.equal(await page.locator('.video-volume-slider').getAttribute('title'), 'Volume: 95%')
  await press(page, 'ArrowUp')
  await settle(page, (s) => Math.abs(s.volume - loud) < 0.01, 'ArrowUp to raise the volume')

  // ] and [ change the speed with its badge; Backspace resets it.
  await press(page, ']')
  await settle(page, (s) => s.rate === 1.25, '] to speed up')
  assert.equal(await page.locator('.playback-speed-badge').textContent(), '1.25x')
  await press(page, ']')
  await press(page, ']')
  await settle(page, (s) => s.rate === 1.75, '] twice more')
  await press(page, '[')
  await settle(page, (s) => s.rate === 1.5, '[ to slow down')
  assert.equal(await page.locator('.playback-speed-badge').textContent(), '1.5x')
  await press(page, 'Backspace')
  await settle(page, (s) => s.rate === 1, 'Backspace to reset the speed')
  assert.equal(await page.locator('.playback-speed-badge').count(), 0)

  // i shows the statistics; b hides the toolbar and the controls, and brings them back.
  await press(page, 'i')
  await until(async () => /rAF: [\d.]+ fps \| press B for bare/.test(await page.locator('.playback-stats-overlay').textContent()), { what: 'the statistics' })
  assert.match(await page.locator('.playback-stats-overlay').textContent(), /Size: 320x240/)
  await press(page, 'b')
  await until(async () => (await page.locator('.lightbox-toolbar').count()) === 0 && (await page.locator('.lightbox-video-controls').count()) === 0, { what: 'bare mode' })
  await until(async () => /BARE MODE/.test(await page.locator('.playback-stats-overlay').textContent()), { what: 'the statistics to say bare' })
  await press(page, 'b')
  await page.locator('.lightbox-video-controls').waitFor()
  await press(page, 'i')
  await until(async () => (await page.locator('.playback-stats-overlay').count()) === 0, { what: 'the statistics to go' })

  // The volume slider sets the element's volume.
  await page.locator('.video-volume-slider').fill('0.5')
  await settle(page, (s) => s.volume > 0 && s.volume <= 0.5 + 1e-6 && !s.muted, 'the slider to set the volume')
  assert.equal(await page.locator('.video-volume-slider').getAttribute('title'), 'Volume: 50%')

  // The display-mode button cycles fit, original, fill.
  const mode = page.locator('.lightbox-display-mode')
  assert.equal(await mode.getAttribute('title'), 'Display: fit (click to cycle)')
  await clickInViewer(page, mode)
  await settle(page, (s) => s.className.includes('video-display-original'), 'the original size')
  await clickInViewer(page, mode)
  await settle(page, (s) => s.className.includes('video-display-fill'), 'the filled view')
  await clickInViewer(page, mode)
  await settle(page, (s) => s.className.includes('video-display-fit'), 'fit again')

  // A tap on the right of the picture seeks ten seconds on and shows where.
  const tapFrom = (await state(page)).time
  const box = await video(page).boundingBox()
  await showViewerControls(page)
  await page.mouse.click(box.x + box.width * 0.9, box.y + box.height / 2)
  await page.locator('.video-tap-seek-indicator.right', { hasText: '+10s' }).waitFor()
  await settle(page, (s) => s.time >= Math.min(tapFrom + 9.5, CLIP_SECONDS - 0.5), 'the tap to seek 10 s')
  // The middle plays or pauses.
  await showViewerControls(page)
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2)
  await settle(page, (s) => s.paused, 'a tap in the middle to pause')

  // A sideways touch drag seeks by tens of seconds (40 pixels: 10 s), showing the amount while it runs.
  await video(page).evaluate((v) => {
    v.currentTime = 3
  })
  await settle(page, (s) => Math.abs(s.time - 3) < 0.1, 'the clip at 3 s')
  const touchAt = (type, x, y) => video(page).evaluate((v, [kind, px, py]) => {
    const t = new Touch({ identifier: 1, target: v, clientX: px, clientY: py })
    const list = kind === 'touchend' ? [] : [t]
    v.dispatchEvent(new TouchEvent(kind, { touches: list, targetTouches: list, changedTouches: [t], bubbles: true, cancelable: true }))
  }, [type, x, y])
  const mid = { x: box.x + box.width / 2, y: box.y + box.height / 2 }
  await touchAt('touchstart', mid.x, mid.y)
  await touchAt('touchmove', mid.x + 15, mid.y + 2)
  assert.equal(await page.locator('.video-seek-overlay').count(), 0)
  await touchAt('touchmove', mid.x + 40, mid.y + 3)
  assert.equal(await page.locator('.video-seek-overlay').textContent(), '+10s')
  await touchAt('touchend', mid.x + 40, mid.y + 3)
  await settle(page, (s) => Math.abs(s.time - 13) < 0.3, 'the drag to seek 10 s on')
  assert.equal(await page.locator('.video-seek-overlay').count(), 0)
  assert.equal(await page.locator('.sidebar.open, .sidebar.mobile-open').count(), 0)

  assertCleanPage(opened)
  await page.close()
})

test('the timeline shows preview frames and its time on hover; a click seeks there', async () => {
  await setAutoAdvance(false)
  const opened = await openFirst()
  const { page } = opened
  const timeline = page.locator('.video-timeline')
  await until(async () => (await page.locator('.lightbox .video-time').nth(1).textContent()) === `0:${CLIP_SECONDS}`, { what: 'the duration' })
  const box = await timeline.boundingBox()
  const frame = page.locator('.video-timeline-preview img')
  await until(async () => {
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2)
    await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2)
    return (await frame.count()) > 0
  }, { timeout: 60000, every: 500, what: 'a preview frame on the timeline' })
  assert.equal(await page.locator('.video-timeline-preview .preview-time').textContent(), '0:15')
  const src = await frame.getAttribute('src')
  assert.match(src, /preview/)
  const loaded = await frame.evaluate((img) => img.complete && img.naturalWidth > 0)
  assert.ok(loaded, `the frame ${src} did not load`)
  await page.screenshot({ path: path.join(ARTIFACTS, 'player-preview.png') }).catch(() => {})
  // A press on the timeline seeks to that point.
  await page.mouse.click(box.x + box.width * 0.25, box.y + box.height / 2)
  await settle(page, (s) => Math.abs(s.time - CLIP_SECONDS * 0.25) < 1, 'the click to seek')
  await page.setViewportSize({ width: 420, height: 780 })
  await page.mouse.move(200, 400)
  await page.screenshot({ path: path.join(ARTIFACTS, 'player-phone.png') }).catch(() => {})
  assertCleanPage(opened)
  await page.close()
})

test('with auto-advance off an ended clip starts again from 0; with it on the next item opens', async () => {
  await setAutoAdvance(false)
  let opened = await openFirst()
  let { page } = opened
  const firstSrc = (await state(page)).src
  await video(page).evaluate((v, t) => {
    v.currentTime = t
  }, CLIP_SECONDS - 1.5)
  // The clip ends, starts again at 0 and plays on; the element does not loop by itself.
  await settle(page, (s) => s.time < 3 && !s.paused && s.src === firstSrc && s.className.includes('lightbox-media'), 'the ended clip to start again', 30000)
  assert.equal(await video(page).evaluate((v) => v.loop), false)
  assert.equal(await page.locator('.auto-advance-overlay').count(), 0)
  await page.close()

  await setAutoAdvance(true, 2)
  opened = await openFirst()
  page = opened.page
  const start = (await state(page)).src
  await video(page).evaluate((v, t) => {
    v.currentTime = t
  }, CLIP_SECONDS - 1.5)
  const overlay = page.locator('.auto-advance-overlay')
  await overlay.waitFor({ timeout: 30000 })
  assert.match(await overlay.locator('.auto-advance-text').textContent(), /^Next in [12]s$/)
  await overlay.locator('.auto-advance-thumb').waitFor()
  await settle(page, (s) => s.src && s.src !== start && s.time > 0.3 && !s.paused, 'the next clip to play', 40000)
  assertCleanPage(opened)
  await page.close()

  // Cancel stops the countdown and lets the clip loop where it is.
  opened = await openFirst()
  page = opened.page
  const same = (await state(page)).src
  await video(page).evaluate((v, t) => {
    v.currentTime = t
  }, CLIP_SECONDS - 1.5)
  await page.locator('.auto-advance-overlay').waitFor({ timeout: 30000 })
  await page.locator('.auto-advance-overlay').getByRole('button', { name: 'Cancel' }).click()
  await page.locator('.auto-advance-overlay').waitFor({ state: 'detached' })
  assert.equal(await video(page).evaluate((v) => v.loop), true)
  await video(page).evaluate((v, t) => {
    v.currentTime = t
  }, CLIP_SECONDS - 1)
  await settle(page, (s) => s.time < 3 && !s.paused && s.src === same, 'the clip to loop', 30000)
  assert.equal(await page.locator('.auto-advance-overlay').count(), 0)
  assertCleanPage(opened)
  await page.close()
  await setAutoAdvance(false)
})
