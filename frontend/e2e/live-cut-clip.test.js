// A clip cut short (a download broken off after a third of a 30 s clip), against the real server
// in Chromium: the player says the file ends early and how much of it there is, plays what there
// is once and stays at its end, stores only the place the play reached (not watched, so the clip
// stays on Continue Watching), and the curation game's autoplay does the same. Two kinds of cut:
// an MP4 whose element gives up at the break (the converted stream then plays the rest) and a
// WebM whose element ends at the break and jumps its clock to the claimed length.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, stat, truncate } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { launchBrowser } from './harness.js'
import { clickUntilShown, imageKey, newWatchedPage, shoot, startServer, until, waitForLibrary } from './realServer.js'

const run = promisify(execFile)
let server
let browser
const clips = {}
const FULL_SECONDS = 30

// A 30 s clip cut to its first 30 %, as a download stopped part way leaves it.
async function makeCutClip(folder, name, codec) {
  const file = path.join(folder, name)
  // The MP4 keeps its index at the front, as a download that can be played while it arrives does.
  const video =
    codec === 'vp8'
      ? ['-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '300k']
      : ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart']
  await run('ffmpeg', [
    '-hide_banner',
    '-loglevel',
    'error',
    '-f',
    'lavfi',
    '-i',
    `testsrc2=size=320x240:rate=25:duration=${FULL_SECONDS}`,
    ...video,
    file,
  ])
  await truncate(file, Math.floor(((await stat(file)).size * 30) / 100))
}

before(async () => {
  server = await startServer()
  const folder = path.join(server.work, 'partial')
  await mkdir(folder)
  await makeCutClip(folder, 'broken-off.mp4', 'h264')
  await makeCutClip(folder, 'broken-off.webm', 'vp8')
  const added = await server.api('POST', '/directories', { path: folder, name: 'partial' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  for (const image of (await waitForLibrary(server, 2, 120000)).images) clips[image.original_filename] = image
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const video = (page) => page.locator('.lightbox video.lightbox-media')
const notice = (page) => page.locator('.lightbox .video-ends-early')
const stored = async (clip) =>
  (await server.api('GET', `/watch-history/${clip.id}?directory_id=${clip.directory_id}`)).json
const NOTICE = /^This file ends early: only 0:0[89] of its 0:30 is there$/

// What the element is doing: a play that loops back to the start would be playing again.
const settledAtEnd = (page) =>
  video(page).evaluate((v) => ({ paused: v.paused, time: v.currentTime, ended: v.ended }))

for (const name of ['broken-off.mp4', 'broken-off.webm']) {
  test(`${name}: says it ends early, stops at its end and keeps only the place reached`, async () => {
    const clip = clips[name]
    const { page } = await newWatchedPage(browser)
    await page.goto(`${server.url}/`)
    await clickUntilShown(page.locator(`.media-item[data-image-key="${imageKey(clip)}"]`), video(page))
    await notice(page).waitFor({ timeout: 60000 })
    assert.match((await notice(page).textContent()).trim(), NOTICE)
    // A converted stream may still play out the last fraction of a second of what there is.
    const state = await until(
      async () => {
        const now = await settledAtEnd(page)
        return now.paused ? now : null
      },
      { what: 'the play to stop at the end' },
    )
    await shoot(page, `cut-clip-${name}`)
    // The shown time is where the data ends, not 0:00 again nor the claimed 0:30.
    const shown = (await page.locator('.lightbox .video-time').first().textContent()).trim()
    assert.match(shown, /^0:0[89]\b/, `the time shown at the end: ${shown}`)
    assert.equal(state.paused, true, `nothing plays on after the end: ${JSON.stringify(state)}`)

    await page.keyboard.press('Escape')
    await page.locator('.lightbox').waitFor({ state: 'detached' })
    const record = await until(
      async () => {
        const r = await stored(clip)
        return r?.playback_position > 5 ? r : null
      },
      { what: `a stored place for ${name}` },
    )
    assert.equal(record.completed, false, JSON.stringify(record))
    assert.ok(record.playback_position < 10, `stored a place the play reached: ${JSON.stringify(record)}`)
    // Not watched: it waits on Continue Watching.
    await page.close()
    const gallery = (await newWatchedPage(browser)).page
    await gallery.goto(`${server.url}/`)
    await until(
      async () => (await gallery.locator('.continue-watching .continue-watching-name').allTextContents()).includes(name),
      { timeout: 30000, what: `${name} on Continue Watching` },
    )
    await gallery.close()
  })
}

test("the curation game's autoplay plays a cut clip once and stays at its end", async () => {
  const { page } = await newWatchedPage(browser)
  // The game's add-on answered here: the add-on manager is not part of this server.
  await page.route('**/api/addons', (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify([{ id: 'curation-game', installed: true }]),
    }),
  )
  await page.goto(`${server.url}/`)
  await page.locator('.media-item.loaded').first().waitFor()
  await page.getByRole('button', { name: 'Open Curation Game' }).click()
  await page.locator('.lightbox.curation-active video.lightbox-media').waitFor()
  await notice(page).waitFor({ timeout: 60000 })
  assert.match((await notice(page).textContent()).trim(), NOTICE)
  const state = await until(
    async () => {
      const now = await settledAtEnd(page)
      return now.paused ? now : null
    },
    { what: 'the play to stop at the end' },
  )
  assert.equal(state.paused, true, `nothing plays on after the end: ${JSON.stringify(state)}`)
  await page.close()
})
