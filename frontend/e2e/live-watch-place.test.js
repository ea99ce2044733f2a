// The player keeps the user's place and shows what it plays, against the real server and real
// clips: an ignored "Resume from" offer stays and loses nothing, a clip watched to its end counts
// as watched and leaves Continue Watching, the curation game (which plays videos by itself)
// leaves a stored place alone, a phone video stored on its side is reported upright with its
// duration, the information panel and the game's controls leave the control bar in sight, a
// tile's hover text does not stay over the viewer it opened, a file opened from outside the
// library shows no controls that cannot work for it, and Continue Watching and the gallery's
// add-on buttons follow what another client stores or installs.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { desktopShell } from './desktopShell.js'
import { clickInViewer, launchBrowser, showViewerControls } from './harness.js'
import { clickUntilShown, imageKey, newWatchedPage, shoot, startServer, until, waitForLibrary } from './realServer.js'

const run = promisify(execFile)
let server
let browser
const clips = {}

async function makeClip(folder, name, seconds, extra = []) {
  await run('ffmpeg', [
    '-hide_banner',
    '-loglevel',
    'error',
    '-f',
    'lavfi',
    '-i',
    `testsrc2=size=320x240:rate=25:duration=${seconds}`,
    '-f',
    'lavfi',
    '-i',
    `sine=frequency=440:duration=${seconds}`,
    '-c:v',
    'libx264',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'aac',
    '-shortest',
    ...extra,
    path.join(folder, name),
  ])
}

before(async () => {
  server = await startServer()
  const folder = path.join(server.work, 'films')
  await mkdir(folder)
  await makeClip(folder, 'evening.mp4', 30)
  await makeClip(folder, 'short.mp4', 4)
  // A phone held upright: stored 320x240 with a quarter turn to show.
  await makeClip(folder, 'flat.mp4', 3)
  await run('ffmpeg', [
    '-loglevel',
    'error',
    '-i',
    path.join(folder, 'flat.mp4'),
    '-c',
    'copy',
    '-metadata:s:v:0',
    'rotate=270',
    path.join(folder, 'upright.mp4'),
  ])
  await run('rm', [path.join(folder, 'flat.mp4')])
  // A JPEG's opening bytes and nothing a decoder can read: listed, and its tile says so on hover.
  await writeFile(
    path.join(folder, 'broken.jpg'),
    Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.from('not a picture\n')]),
  )
  const added = await server.api('POST', '/directories', { path: folder, name: 'films' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  for (const image of (await waitForLibrary(server, 4, 120000, { broken: ['broken.jpg'] })).images)
    clips[image.original_filename] = image
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const video = (page) => page.locator('.lightbox video.lightbox-media')
const timeOf = (page) => video(page).evaluate((v) => v.currentTime)
const stored = async (clip) =>
  (await server.api('GET', `/watch-history/${clip.id}?directory_id=${clip.directory_id}`)).json
const store = (clip, position, duration) =>
  server.api('POST', `/watch-history/${clip.id}?directory_id=${clip.directory_id}`, {
    playback_position: position,
    duration,
  })
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function openClip(clip) {
  const opened = await newWatchedPage(browser)
  await opened.page.goto(`${server.url}/`)
  await clickUntilShown(opened.page.locator(`.media-item[data-image-key="${imageKey(clip)}"]`), video(opened.page))
  return opened
}
async function closeViewer(page) {
  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
}
// The curation game (its add-on answered here: the add-on manager is not part of this server),
// kept to its first video: a picture before it is kept, which moves the game on.
async function openGameVideo() {
  const opened = await newWatchedPage(browser)
  const { page } = opened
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
  await page.locator('.lightbox.curation-active').waitFor()
  await until(
    async () => {
      if ((await page.locator('.lightbox.curation-active video.lightbox-media').count()) > 0) return true
      if (
        !(await page
          .locator('.curation-keep')
          .isDisabled()
          .catch(() => true))
      )
        await page.keyboard.press('k')
      return false
    },
    { timeout: 40000, every: 500, what: 'a video in the game' },
  )
  return opened
}

// Where the video's picture is drawn inside its element (`object-fit: contain`).
const pictureOf = (page) =>
  video(page).evaluate((v) => {
    const r = v.getBoundingClientRect()
    const scale = Math.min(r.width / v.videoWidth, r.height / v.videoHeight)
    const width = v.videoWidth * scale
    const height = v.videoHeight * scale
    return { left: r.left + (r.width - width) / 2, bottom: r.top + (r.height + height) / 2 }
  })

// Whether the element's centre is what a click there reaches: nothing lies over it.
const onTop = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect()
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)
    return r.width > 0 && !!top && (top === el || el.contains(top))
  })

test('an ignored resume offer stays, and neither leaving nor the curation game loses the stored place', async () => {
  const clip = clips['evening.mp4']
  await store(clip, 20, 30)
  const first = await openClip(clip)
  const offer = first.page.locator('.resume-toast')
  await offer.waitFor()
  assert.equal((await offer.locator('span').textContent()).trim(), 'Resume from 0:20?')
  // The video plays from the start meanwhile; the offer is still there past the old 5 s.
  await until(async () => (await timeOf(first.page)) > 1, { what: 'the clip to play from its start' })
  await pause(6000)
  assert.ok(await offer.isVisible(), 'the offer is still shown after six seconds')
  await closeViewer(first.page)
  await pause(500)
  assert.equal((await stored(clip)).playback_position, 20, 'leaving before the stored place keeps it')
  await first.page.close()

  // The curation game plays its first video by itself, and is left: that video's place stays.
  await store(clips['short.mp4'], 3, 4)
  await store(clips['upright.mp4'], 2.5, 3)
  const game = await openGameVideo()
  await until(async () => (await timeOf(game.page)) > 1, { what: 'the game to play its video' })
  const src = await video(game.page).getAttribute('src')
  const inGame = Object.values(clips).find((c) => src && src.includes(`/api/images/${c.id}/file`))
  assert.ok(inGame, `the game's video ${src} is one of the clips`)
  const before = (await stored(inGame)).playback_position
  await game.page.keyboard.press('Escape')
  await game.page.locator('.lightbox').waitFor({ state: 'detached' })
  await pause(500)
  assert.equal(
    (await stored(inGame)).playback_position,
    before,
    `the game left the stored place of ${inGame.original_filename} alone`,
  )
  await game.page.close()

  // The offer is still made, and answering it plays from the stored place.
  const again = await openClip(clip)
  const offerAgain = again.page.locator('.resume-toast')
  await offerAgain.waitFor()
  await pause(4500)
  await offerAgain.getByRole('button', { name: 'Resume' }).click()
  await until(async () => (await timeOf(again.page)) >= 19.5, { what: 'playback at the stored place' })
  await offerAgain.waitFor({ state: 'detached' })
  assert.equal(await video(again.page).evaluate((v) => v.paused), false, 'the click on Resume did not pause the video')
  await until(async () => (await timeOf(again.page)) > 22, { what: 'playback past the stored place' })
  await closeViewer(again.page)
  await until(async () => (await stored(clip)).playback_position > 21, { what: 'the later place stored' })
  await again.page.close()

  // "Start Over" is the user's own choice: what they watch then is stored, smaller or not.
  const over = await openClip(clip)
  await over.page.locator('.resume-toast').getByRole('button', { name: 'Start Over' }).click()
  await until(async () => (await timeOf(over.page)) > 2, { what: 'the clip to play from its start' })
  await closeViewer(over.page)
  await until(async () => (await stored(clip)).playback_position < 10, { what: 'the new place stored' })
  await over.page.close()
})

test('a clip watched to its end is stored as watched and leaves Continue Watching', async () => {
  const clip = clips['short.mp4']
  const { page } = await openClip(clip)
  // It ends and starts again from 0 by itself; leaving then must not store the new start.
  let seenEnd = false
  await until(
    async () => {
      const t = await timeOf(page)
      if (t > 3) seenEnd = true
      return seenEnd && t > 0.5 && t < 2
    },
    { timeout: 30000, what: 'the clip to end and start again' },
  )
  await closeViewer(page)
  await pause(500)
  const record = await stored(clip)
  assert.equal(record.completed, true, JSON.stringify(record))
  assert.ok(record.playback_position > 3.5, JSON.stringify(record))
  await page.goto(`${server.url}/`)
  await page.locator('.media-item.loaded').first().waitFor()
  await pause(1500)
  const names = await page.locator('.continue-watching .continue-watching-name').allTextContents()
  assert.ok(!names.includes('short.mp4'), `Continue Watching lists ${JSON.stringify(names)}`)
  await page.close()
})

test("a video's buttons are named for a video and name no key that does something else to it", async () => {
  const { page } = await openClip(clips['evening.mp4'])
  await until(async () => (await timeOf(page)) > 0.2, { what: 'the clip to play' })
  await showViewerControls(page)
  const titles = await page.evaluate(() => ({
    delete: document.querySelector('.lightbox .lightbox-delete')?.title,
    favorite: document.querySelector('.lightbox .lightbox-favorite')?.title,
  }))
  // F is full screen for a video, so the favourite's tooltip names no key.
  assert.deepEqual(titles, { delete: 'Delete video', favorite: 'Add to favorites' })
  await page.close()
})

test('a phone video stored on its side is reported upright, with its duration, and the panel leaves the control bar in sight', async () => {
  const clip = clips['upright.mp4']
  // The size is recorded by the import's completion, which may still run when the suite starts.
  const detail = await until(async () => {
    const { json } = await server.api('GET', `/images/${clip.id}?directory_id=${clip.directory_id}`)
    return json?.width != null && json
  }, { what: 'the recorded size' })
  assert.deepEqual([detail.width, detail.height], [240, 320])
  const { page } = await openClip(clip)
  await until(async () => (await video(page).evaluate((v) => v.videoHeight)) > 0, { what: 'the picture' })
  await clickInViewer(page, page.locator('.lightbox-menu'))
  const panel = page.locator('.sidebar.lightbox-hover')
  await panel.waitFor()
  const row = (label) =>
    panel.locator('.info-row', { has: page.locator('.info-label', { hasText: label }) }).locator('.info-value')
  await until(
    async () => (await row('Resolution').count()) > 0 && (await row('Resolution').textContent()) === '240x320',
    { what: 'the upright size in the panel' },
  )
  assert.equal(await row('Duration').textContent(), '0:03')
  await showViewerControls(page)
  const times = page.locator('.lightbox-video-controls .video-time')
  assert.ok(await onTop(times.first()), 'the current time is not under the panel')
  assert.ok(
    await page.locator('.video-timeline').evaluate((el) => {
      const r = el.getBoundingClientRect()
      const top = document.elementFromPoint(r.left + 3, r.top + r.height / 2)
      return el.contains(top)
    }),
    'the start of the timeline is not under the panel',
  )
  const [panelBox, picture] = await Promise.all([panel.boundingBox(), pictureOf(page)])
  assert.ok(picture.left >= panelBox.x + panelBox.width - 1, 'the picture is beside the panel, not under it')
  await shoot(page, 'viewer-info-panel-upright-video')
  await page.close()
})

test("the curation game's controls leave the video's timeline and play button in sight", async () => {
  const { page } = await openGameVideo()
  await showViewerControls(page)
  await page.locator('.curation-controls').waitFor()
  for (const selector of ['.video-play-btn-center', '.video-timeline', '.lightbox-video-controls .video-time']) {
    assert.ok(await onTop(page.locator(selector).first()), `${selector} is not under the game's controls`)
  }
  const [picture, controls] = await Promise.all([pictureOf(page), page.locator('.curation-controls').boundingBox()])
  assert.ok(picture.bottom <= controls.y + 1, `the picture ends at ${picture.bottom}, above the game's controls at ${controls.y}`)
  await shoot(page, 'viewer-curation-video')
  await page.close()
})

test("a tile's hover text does not stay over the viewer it opened", async () => {
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/`)
  const tile = page.locator(`.media-item[data-image-key="${imageKey(clips['broken.jpg'])}"]`)
  const unavailable = tile.locator('.thumbnail-unavailable')
  await unavailable.waitFor({ timeout: 30000 })
  // A native tooltip is the desktop's own window, which the page cannot take down: none is used.
  assert.equal(await tile.locator('[title]').count(), 0)
  await unavailable.hover()
  assert.match(
    await unavailable.evaluate((el) => getComputedStyle(el, '::after').content),
    /No thumbnail can be made of this file/,
  )
  const box = await unavailable.boundingBox()
  await clickUntilShown(unavailable, page.locator('.lightbox'))
  const covered = await page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y)?.closest('.lightbox'), {
    x: box.x + box.width / 2,
    y: box.y + box.height - 12,
  })
  assert.ok(covered, 'the viewer covers where the hover text was')
  await page.close()
})

test('a file opened from outside the library plays without controls that cannot work for it', async () => {
  const clip = clips['evening.mp4']
  const { page } = await newWatchedPage(browser)
  await desktopShell(page, server)
  await page.addInitScript(
    (record) => {
      let given = false
      window.__phoneCommands = { take_startup_media_file: () => (given ? null : ((given = true), record)) }
    },
    {
      id: -5,
      filename: 'holiday.mp4',
      original_filename: 'holiday.mp4',
      file_path: '/elsewhere/holiday.mp4',
      direct_file: true,
      url: clip.url,
      direct_file_token: 'token-1',
      svp: false,
      muted: false,
      video_fps: 25,
      video_width: 320,
      video_height: 240,
    },
  )
  await page.goto(`${server.url}/`)
  await video(page).waitFor({ timeout: 30000 })
  await until(async () => (await timeOf(page)) > 0.5, { what: 'the file to play' })
  await showViewerControls(page)
  for (const selector of [
    '.lightbox-favorite',
    '.lightbox-mobile-favorite',
    '.lightbox-collection',
    '.lightbox-share',
    '.lightbox-delete',
    '.lightbox-menu',
    '.video-nav-btn',
  ]) {
    assert.equal(await page.locator(selector).count(), 0, `${selector} is shown`)
  }
  assert.ok(await onTop(page.locator('.video-play-btn-center')), 'the play button is shown')
  await page.close()
})

test('Continue Watching follows places stored and forgotten by another client, without a reload', async () => {
  const clip = clips['evening.mp4']
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/`)
  await page.locator('.media-item.loaded').first().waitFor()
  const card = page.locator('.continue-watching-card', {
    has: page.locator('.continue-watching-name', { hasText: 'evening.mp4' }),
  })
  // Another client (a phone, another window) stores a place, then forgets it.
  assert.equal((await store(clip, 15, 30)).status, 200)
  await until(
    async () =>
      (await card.count()) === 1 &&
      /^0:15 \/ 0:30$/.test((await card.locator('.continue-watching-time').textContent()).trim()),
    {
      what: 'the card at the other client’s place',
    },
  )
  const forgotten = await server.api('DELETE', `/watch-history/${clip.id}?directory_id=${clip.directory_id}`)
  assert.equal(forgotten.status, 200, JSON.stringify(forgotten.json))
  await until(async () => (await card.count()) === 0, { what: 'the card to leave the shelf' })
  await page.close()
})

test('the gallery follows an add-on another client installs and removes, without a reload', async () => {
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/`)
  await page.locator('.media-item.loaded').first().waitFor()
  const game = page.getByRole('button', { name: 'Open Curation Game' })
  assert.equal(await game.count(), 0)
  // Another client (the browser on a second machine, a script) installs the curation game.
  const installed = await server.api('POST', '/addons/curation-game/install', {})
  assert.equal(installed.status, 200, JSON.stringify(installed.json))
  await game.waitFor({ timeout: 20000 })
  assert.ok(await onTop(game), 'the Curation Game button is on screen')
  const removed = await server.api('POST', '/addons/curation-game/uninstall', {})
  assert.equal(removed.status, 200, JSON.stringify(removed.json))
  await game.waitFor({ state: 'detached', timeout: 20000 })
  await page.close()
})
