// The web player against the real server and the real ffmpeg: a clip plays from its own file,
// a pause stores its position, opening it again offers to resume past 10 seconds, the gallery's
// continue-watching row lists it, and a quality preset plays it through a live HLS transcode.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { clickInViewer, launchBrowser } from './harness.js'
import { clickUntilShown, imageKey, newWatchedPage, startServer, until, waitForLibrary } from './realServer.js'

const run = promisify(execFile)
let server
let browser
let clip

before(async () => {
  server = await startServer()
  const folder = path.join(server.work, 'films')
  await mkdir(folder)
  await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=640x480:rate=25:duration=30',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=30', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac',
    '-shortest', path.join(folder, 'evening.mp4'),
  ])
  const added = await server.api('POST', '/directories', { path: folder, name: 'films' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  clip = (await waitForLibrary(server, 1)).images[0]
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const video = (page) => page.locator('.lightbox video.lightbox-media')
const state = (page) => video(page).evaluate((v) => ({
  time: v.currentTime, paused: v.paused, width: v.videoWidth, height: v.videoHeight, ready: v.readyState,
}))

async function openClip() {
  const opened = await newWatchedPage(browser)
  const { page } = opened
  await page.goto(`${server.url}/`)
  const tile = page.locator(`.media-item[data-image-key="${imageKey(clip)}"]`)
  // The continue-watching row can come in above the grid after the tiles, moving them down.
  await clickUntilShown(tile, video(page))
  return opened
}

// Playing means decoded pictures of the clip's size and a clock that moves.
async function assertPlaying(page, { width = 640, height = 480, slack = 0 } = {}) {
  // The element keeps the previous source's size until the new one has decoded a picture.
  await until(async () => {
    const s = await state(page)
    return s.width === width && Math.abs(s.height - height) <= slack && s.ready >= 2
  }, { timeout: 40000, what: `decoded ${width}x${height} video` })
  await video(page).evaluate((v) => v.play())
  const start = (await state(page)).time
  await until(async () => (await state(page)).time > start + 0.5, { timeout: 20000, what: 'the clock to move' })
}

test('a clip plays from its file, a pause stores where it was, and reopening offers to resume', async () => {
  const { page } = await openClip()
  await page.locator('.lightbox video:not(.transcode-streaming):not(.svp-streaming)').waitFor()
  await assertPlaying(page)
  assert.equal(await page.locator('.quality-btn').getAttribute('title'), 'Quality: Original')

  // Paused as soon as the seek lands, so that the stored place does not depend on how fast the
  // machine plays.
  await video(page).evaluate((v) => new Promise((resolve) => {
    v.addEventListener('seeked', () => { v.pause(); resolve() }, { once: true })
    v.currentTime = 15
  }))
  const stored = await until(async () => {
    const { json } = await server.api('GET', `/watch-history/${clip.id}?directory_id=${clip.directory_id}`)
    return json?.playback_position >= 14.9 && json
  }, { what: 'the saved position' })
  assert.ok(stored.playback_position < 16, JSON.stringify(stored))
  assert.ok(Math.abs(stored.duration - 30) < 0.5, JSON.stringify(stored))
  assert.equal(stored.completed, false)
  await page.close()

  const again = await openClip()
  const offer = again.page.locator('.resume-toast')
  await offer.waitFor()
  assert.equal((await offer.locator('span').textContent()).trim(), 'Resume from 0:15?')
  await offer.getByRole('button', { name: 'Resume' }).click()
  await until(async () => (await state(again.page)).time >= 14.5, { what: 'playback at the stored position' })
  await offer.waitFor({ state: 'detached' })
  await again.page.close()
})

test('the gallery lists the clip under Continue Watching with its position', async () => {
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/`)
  const row = page.locator('.continue-watching')
  await row.waitFor({ timeout: 20000 })
  assert.equal((await row.locator('h3').textContent()).trim(), 'Continue Watching (1)')
  const card = row.locator('.continue-watching-card')
  assert.equal((await card.locator('.continue-watching-name').textContent()).trim(), 'evening.mp4')
  assert.match(await card.locator('.continue-watching-time').textContent(), /^0:1[45] \/ 0:30$/)
  await clickUntilShown(card, video(page))
  await page.close()
})

test('a quality preset plays the clip through a live HLS transcode', async () => {
  const { page } = await openClip()
  await assertPlaying(page)
  const playlists = []
  page.on('response', (r) => r.url().includes('/api/settings/transcode/stream/') && playlists.push(r.status()))
  await clickInViewer(page, page.locator('.quality-btn'))
  const popup = page.locator('.quality-selector-popup')
  await popup.waitFor()
  // The clip's own height is known from the start: no quality above its 480 lines is offered.
  assert.deepEqual(await popup.locator('.quality-option-label').allTextContents(), ['Original', '480p'])
  await clickInViewer(page, popup.getByRole('button', { name: /^480p/ }))
  await page.locator('.lightbox video.transcode-streaming').waitFor({ timeout: 30000 })
  assert.equal(await page.locator('.quality-btn').getAttribute('title'), 'Quality: 480p')
  // 480p scales to 854 wide, keeping the aspect ratio (within the encoder's rounding).
  await assertPlaying(page, { width: 854, height: 640, slack: 2 })
  assert.ok(playlists.length > 0 && playlists.every((s) => s === 200), JSON.stringify(playlists))
  await clickInViewer(page, page.locator('.quality-btn'))
  await clickInViewer(page, page.getByRole('button', { name: /^Original/ }))
  await page.locator('.lightbox video:not(.transcode-streaming):not(.svp-streaming)').waitFor()
  await assertPlaying(page)
  await page.close()
})
