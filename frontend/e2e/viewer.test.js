import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { after, before, test } from 'node:test'
import { clickInViewer, launchBrowser, reply, scriptApi, startPreview, unexpected, watchProblems } from './harness.js'

let site
let browser
const icon = await readFile(new URL('../public/icon.png', import.meta.url))

before(async () => {
  site = await startPreview()
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await site?.close()
})

const image = (id, extra = {}) => ({
  id, directory_id: 1, library_id: 'primary', filename: `p${id}.png`, width: 400, height: 300, rating: 'pg', is_favorite: false,
  thumbnail_url: `/thumbnails/p${id}.webp?directory_id=1`, url: `/api/images/${id}/file?directory_id=1`, ...extra,
})

const BASE_API = {
  '/api/tags': { tags: [] },
  '/api/library/stats': {},
  '/api/library/events': 204,
  '/api/addons': [],
  '/api/directories': [],
  '/api/settings/saved-searches': { searches: [] },
  '/api/settings/family-mode': { enabled: false, is_locked: false },
  '/api/watch-history/continue-watching': { items: [] },
  // The player asks where video 7 was left and stores where it stops.
  '/api/watch-history/7': { image_id: 7, playback_position: 0, duration: 0, progress: 0, completed: false, last_watched: null },
  // It reads whether to move on when a video ends, and how loud the file is.
  '/api/settings/video-playback': { auto_advance_enabled: false, auto_advance_delay: 5 },
  'POST /api/settings/audio-gain': { gain_db: 0 },
}

async function openGallery(images, extraApi = {}) {
  const page = await browser.context.newPage()
  const problems = await watchProblems(page)
  const api = await scriptApi(page, { ...BASE_API, '/api/images': { images, total: images.length, page: 1 }, ...extraApi })
  const media = (route) => route.fulfill({ status: 200, contentType: 'image/png', body: icon })
  await page.route('**/thumbnails/**', media)
  await page.route(/\/api\/images\/\d+\/file/, media)
  await page.goto(`${site.url}/`)
  await page.locator('.media-item.loaded').first().waitFor()
  return { page, problems, api }
}

const counter = (page) => page.locator('.lightbox-counter').textContent()

test('the viewer opens from a tile, steps with keys and clicks, and Back closes it', async () => {
  const { page, problems } = await openGallery([image(1), image(2), image(3)])
  const before = await page.evaluate(() => history.length)
  await page.locator('.media-item').first().click()
  await page.locator('.lightbox img.lightbox-media').waitFor()
  assert.equal(await counter(page), '1 / 3')
  assert.equal(await page.evaluate(() => history.length), before + 1)

  await page.keyboard.press('ArrowRight')
  assert.equal(await counter(page), '2 / 3')
  await page.keyboard.press('d')
  assert.equal(await counter(page), '3 / 3')
  await page.keyboard.press('ArrowLeft')
  assert.equal(await counter(page), '2 / 3')
  await page.keyboard.press('a')
  assert.equal(await counter(page), '1 / 3')
  assert.match(await page.locator('.lightbox img.lightbox-media').getAttribute('src'), /\/api\/images\/1\/file/)

  // Click zones: the right part pages forward, the left part (past the margin) back.
  const box = await page.locator('.lightbox').boundingBox()
  await page.mouse.click(box.x + box.width * 0.8, box.y + box.height / 2)
  assert.equal(await counter(page), '2 / 3')
  await page.mouse.click(box.x + 150, box.y + box.height / 2)
  assert.equal(await counter(page), '1 / 3')
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), 'hidden')

  await page.goBack()
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  assert.equal(new URL(page.url()).pathname, '/')
  assert.equal(await page.locator('.media-item').count(), 3)

  // Escape closes through history too, leaving no extra entry behind.
  await page.locator('.media-item').nth(1).click()
  assert.equal(await counter(page), '2 / 3')
  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  assert.equal(await page.evaluate(() => history.length), before + 1)
  assert.deepEqual(unexpected(problems), [])
  await page.close()
})

test('the wheel zooms around the pointer, a drag pans, a double click resets', async () => {
  const { page, problems } = await openGallery([image(1), image(2)])
  await page.locator('.media-item').first().click()
  const img = page.locator('.lightbox img.lightbox-media')
  await img.waitFor()
  const box = await page.locator('.lightbox').boundingBox()
  const cx = box.x + box.width / 2
  const cy = box.y + box.height / 2
  await page.mouse.move(cx + 100, cy)
  for (let i = 0; i < 5; i++) await page.mouse.wheel(0, -100)
  await page.locator('.lightbox.zoomed').waitFor()
  const zoomed = await img.evaluate((el) => el.style.transform)
  const [, x1, scale] = zoomed.match(/translate\((-?[\d.]+)px, -?[\d.]+px\) scale\(([\d.]+)\)/).map(Number)
  assert.ok(Math.abs(scale - 1.05 ** 5) < 1e-4, zoomed)
  // The point under the pointer (100 px right of centre) stays put: x = 100 - 100 * scale.
  assert.ok(Math.abs(x1 - (100 - 100 * scale)) < 1e-3, zoomed)

  await page.mouse.down()
  await page.mouse.move(cx + 40, cy + 30, { steps: 4 })
  await page.mouse.up()
  const panned = await img.evaluate((el) => el.style.transform)
  const [, x2, y2] = panned.match(/translate\((-?[\d.]+)px, (-?[\d.]+)px\)/).map(Number)
  assert.ok(Math.abs(x2 - (x1 - 60)) < 1e-3 && Math.abs(y2 - 30) < 1e-3, panned)
  // The click that ends a drag does not page, nor does a click on a zoomed image of a wide window.
  await page.mouse.click(box.x + box.width * 0.8, cy)
  assert.equal(await counter(page), '1 / 2')

  await page.mouse.dblclick(cx, cy)
  await page.locator('.lightbox.zoomed').waitFor({ state: 'detached' })
  assert.equal(await img.evaluate((el) => el.style.transform), '')

  // Fullscreen takes the viewer itself, and the button follows the document's state.
  await clickInViewer(page, page.locator('.lightbox-fullscreen'))
  await page.locator('.lightbox.fullscreen').waitFor()
  assert.equal(await page.evaluate(() => document.fullscreenElement?.classList.contains('lightbox')), true)
  assert.equal(await page.locator('.lightbox-fullscreen').getAttribute('title'), 'Exit fullscreen')
  await clickInViewer(page, page.locator('.lightbox-fullscreen'))
  await page.locator('.lightbox.fullscreen').waitFor({ state: 'detached' })
  assert.deepEqual(unexpected(problems), [])
  await page.close()
})

test('a favourite shows at once and reverts when the server fails', async () => {
  let release
  const held = new Promise((r) => (release = r))
  const calls = []
  const { page, problems } = await openGallery([image(1)], {
    'POST /api/images/1/favorite': async (url) => {
      calls.push(url.search)
      await held
      return reply(500, { detail: 'Database error: disk I/O error' })
    },
  })
  await page.locator('.media-item').first().click()
  await page.locator('.lightbox img.lightbox-media').waitFor()
  const star = page.locator('.lightbox-toolbar .lightbox-favorite')
  assert.equal(await star.getAttribute('title'), 'Add to favorites (F)')
  await page.keyboard.press('f')
  await page.locator('.lightbox-toolbar .lightbox-favorite.active').waitFor()
  assert.equal(await star.getAttribute('title'), 'Remove from favorites (F)')
  assert.equal(await star.isDisabled(), true)
  release()
  await page.locator('.lightbox-toolbar .lightbox-favorite:not(.active):not([disabled])').waitFor()
  assert.deepEqual(calls, ['?directory_id=1&library_id=primary'])
  assert.deepEqual(unexpected(problems, ['status of 500', '[Viewer] Failed to toggle favorite']), [])
  await page.close()
})

test('a rating shows at once and reverts when the server refuses it', async () => {
  let release
  const held = new Promise((r) => (release = r))
  const calls = []
  const { page, problems } = await openGallery([image(1)], {
    'PATCH /api/images/1/rating': async (url) => {
      calls.push(url.search)
      await held
      return reply(500, { detail: 'Database error: disk I/O error' })
    },
  })
  await page.locator('.media-item').first().click()
  await page.locator('.lightbox-rating-btn.rating-pg.active').waitFor()
  await clickInViewer(page, page.locator('.lightbox-rating-btn', { hasText: /^XXX$/ }))
  await page.locator('.lightbox-rating-btn.rating-xxx.active[disabled]').waitFor()
  release()
  await page.locator('.lightbox-rating-btn.rating-pg.active:not([disabled])').waitFor()
  assert.equal(await page.locator('.lightbox-rating-btn.active').count(), 1)
  assert.deepEqual(calls, ['?rating=xxx&directory_id=1&library_id=primary'])
  assert.deepEqual(unexpected(problems, ['status of 500', '[Viewer] Failed to set rating']), [])
  await page.close()
})

test('an offline drive shows its panel; a VR video without WebGL falls back with a toast', async () => {
  const video = image(7, { filename: 'trip_vr180.mp4', original_filename: 'trip_vr180.mp4', url: '/api/images/7/file?directory_id=1' })
  const { page, problems } = await openGallery([image(1, { file_status: 'drive_offline' }), video])
  await page.addInitScript(() => {
    const original = HTMLCanvasElement.prototype.getContext
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      return kind === 'webgl' ? null : original.call(this, kind, ...rest)
    }
  })
  await page.reload()
  await page.locator('.media-item').first().click()
  await page.locator('.lightbox-unavailable.drive_offline', { hasText: 'Drive Offline' }).waitFor()
  assert.equal(await page.locator('.lightbox img.lightbox-media').count(), 0)

  await page.keyboard.press('ArrowRight')
  await page.locator('.toast-error', { hasText: 'VR view unavailable: WebGL is not supported by this device' }).waitFor()
  await page.locator('.vr-toggle-btn:not(.active)').waitFor()
  assert.equal(await page.locator('.vr-video-canvas').count(), 0)
  assert.equal(await page.locator('video.lightbox-media.vr-video-source').count(), 0)
  assert.deepEqual(unexpected(problems), [])
  await page.close()
})

test('with WebGL the VR view draws on its own canvas and takes the arrow keys', async () => {
  const video = image(7, { filename: 'dome 360.mp4', original_filename: 'dome 360.mp4' })
  const { page, problems } = await openGallery([video, image(2)])
  await page.evaluate(() => localStorage.setItem('mirrowdale_vr_view_settings', JSON.stringify({ inputProjection: 'equirectangular', projection: '360', stereo: 'mono', fov: 200 })))
  await page.locator('.media-item').first().click()
  const canvas = page.getByLabel('360 degree VR video view. Drag to look around.')
  await canvas.waitFor()
  assert.equal(await page.locator('.vr-fov').textContent(), '120°')
  await canvas.focus()
  await page.keyboard.press('+')
  assert.equal(await page.locator('.vr-fov').textContent(), '115°')
  // Arrows turn the view rather than paging.
  await page.keyboard.press('ArrowRight')
  assert.equal(await page.locator('.lightbox-video').count(), 1)
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('mirrowdale_vr_view_settings')))
  assert.equal(stored.fov, 115)
  await page.screenshot({ path: new URL('../../build/artifacts/player-vr.png', import.meta.url).pathname }).catch(() => {})
  // The VR view's own controls sit above the player's rows, not on them.
  const vrBottom = await page.locator('.vr-video-controls').evaluate((el) => el.getBoundingClientRect().bottom)
  const rowTop = await page.locator('.lightbox-video-controls .video-controls-row').first().evaluate((el) => el.getBoundingClientRect().top)
  assert.ok(vrBottom <= rowTop, `VR controls end at ${vrBottom}, the player's rows start at ${rowTop}`)
  await page.keyboard.press('v')
  await canvas.waitFor({ state: 'detached' })
  assert.deepEqual(unexpected(problems, [/WebGL|GPU stall|GL Driver/]), [])
  await page.close()
})
