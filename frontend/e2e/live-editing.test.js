// Editing and curation against the real server: an image adjusted in the viewer shows its new
// thumbnail in the grid, three rounds of the curation game keep and discard on the server, a
// selection of five moves into another watched folder, and a delete from the library alone says
// what it does: the files stay and the next scan brings them back.
import assert from 'node:assert/strict'
import { mkdir, readdir } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import {
  assertCleanPage,
  clickInViewer,
  clickUntilShown,
  imageKey as keyOf,
  listImages,
  newWatchedPage,
  shoot,
  startLiveLibrary,
  until,
} from './realServer.js'

let live
let server

before(async () => {
  live = await startLiveLibrary({ name: 'edits', media: { count: 12, prefix: 'edit', size: 120 }, add: true })
  ;({ server } = live)
})
after(async () => {
  await live?.stop()
})

async function openGallery({ addons } = {}) {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  // The add-on manager is not part of this server: its list is answered here for the game.
  if (addons) {
    await page.route('**/api/addons', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(addons) }))
  }
  await page.goto(`${server.url}/`)
  await page.locator('.media-item.loaded').first().waitFor()
  return opened
}

// The mean of the decoded picture's pixels, as the page drew it.
const meanOf = (img) => img.evaluate((el) => {
  const canvas = document.createElement('canvas')
  canvas.width = el.naturalWidth
  canvas.height = el.naturalHeight
  const context = canvas.getContext('2d')
  context.drawImage(el, 0, 0)
  const data = context.getImageData(0, 0, canvas.width, canvas.height).data
  let sum = 0
  for (let i = 0; i < data.length; i += 4) sum += data[i] + data[i + 1] + data[i + 2]
  return sum / (data.length / 4) / 3
})

test('an image brightened in the viewer shows its new thumbnail in the grid', async () => {
  const opened = await openGallery()
  const { page } = opened
  const [image] = (await listImages(server)).images
  const tile = page.locator(`.media-item[data-image-key="${keyOf(image)}"]`)
  await tile.scrollIntoViewIfNeeded()
  await page.locator(`.media-item.loaded[data-image-key="${keyOf(image)}"]`).waitFor()
  const before = await meanOf(tile.locator('img').first())

  await clickUntilShown(tile, page.locator('.lightbox img.lightbox-media'))
  await clickInViewer(page, page.locator('.lightbox-adjust'))
  // The widest value fits its cell and keeps clear of the panel's edge; the slider wears the theme.
  await page.getByRole('slider', { name: 'Brightness' }).fill('-200')
  const fit = await page.locator('.lightbox-adjustments').evaluate((panel) => {
    const value = panel.querySelector('.adjustment-value')
    const slider = panel.querySelector('input[type="range"]')
    const probe = document.createElement('span')
    probe.style.color = 'var(--accent)'
    panel.append(probe)
    const accent = getComputedStyle(probe).color
    probe.remove()
    return {
      text: value.textContent, fits: value.scrollWidth <= value.clientWidth,
      gap: panel.getBoundingClientRect().right - value.getBoundingClientRect().right,
      accent, slider: getComputedStyle(slider).accentColor,
    }
  })
  assert.equal(fit.text, '-200')
  assert.ok(fit.fits, 'the value fits its cell')
  assert.ok(fit.gap >= 12, `the value keeps ${fit.gap}px from the panel's edge`)
  assert.equal(fit.slider, fit.accent)
  await page.getByRole('slider', { name: 'Brightness' }).fill('80')
  assert.match(await page.locator('.lightbox img.lightbox-media').evaluate((el) => el.style.filter), /brightness\(1\.8\)/)

  await page.getByRole('button', { name: 'Render Exact Preview' }).click()
  await page.getByRole('button', { name: 'Clear Exact Preview' }).waitFor()
  // Each action on one line: the preview button no taller than Reset beside it.
  const heights = await page.locator('.lightbox-adjustments .adjustment-actions button').evaluateAll((buttons) =>
    buttons.map((b) => ({ text: b.textContent, height: b.getBoundingClientRect().height, fits: b.scrollWidth <= b.clientWidth })))
  const reset = heights.find((b) => b.text === 'Reset')
  for (const b of heights) {
    assert.ok(b.fits && b.height <= reset.height + 1, `"${b.text}" sits on one line (${b.height}px beside ${reset.height}px)`)
  }
  await shoot(page, 'adjust-panel')
  const shown = page.locator('.lightbox img.lightbox-media')
  await until(async () => /\/preview\?/.test(await shown.getAttribute('src')) &&
    (await shown.evaluate((el) => el.complete && el.naturalWidth > 0)), { what: 'the exact preview decoded' })

  // Apply asks first, saying that the original file is rewritten; Cancel leaves it as it is.
  await page.getByRole('button', { name: 'Apply' }).click()
  const question = page.getByRole('alertdialog', { name: 'Rewrite the original file?' })
  assert.equal((await question.locator('p').textContent()).trim(),
    `Apply rewrites the original file: "${image.original_filename || image.filename}" is saved with these adjustments in place of the picture it holds now. This cannot be undone from Mirrowdale.`)
  await shoot(page, 'adjust-confirm')
  await question.getByRole('button', { name: 'Cancel' }).click()
  await question.waitFor({ state: 'detached' })
  assert.equal((await listImages(server)).images.find((i) => keyOf(i) === keyOf(image)).file_hash, image.file_hash)
  await page.getByRole('button', { name: 'Apply' }).click()
  await question.getByRole('button', { name: 'Rewrite File' }).click()
  await page.locator('.lightbox-adjustments').waitFor({ state: 'detached' })
  const after = (await listImages(server)).images.find((i) => keyOf(i) === keyOf(image))
  assert.notEqual(after.file_hash, image.file_hash)

  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  const thumb = tile.locator('img').first()
  await until(async () => (await thumb.getAttribute('src'))?.includes(after.file_hash) &&
    (await thumb.evaluate((el) => el.complete && el.naturalWidth > 0)), { what: 'the new thumbnail in the grid' })
  const brighter = await meanOf(thumb)
  assert.ok(brighter > before + 10, `the tile got brighter (${before.toFixed(1)} → ${brighter.toFixed(1)})`)
  assertCleanPage(opened)
})

test('three rounds of the curation game keep, discard and keep, and Undo takes back the last', async () => {
  const opened = await openGallery({ addons: [{ id: 'curation-game', installed: true }] })
  const { page } = opened
  await page.getByRole('button', { name: 'Open Curation Game' }).click()
  const media = page.locator('.lightbox.curation-active img.lightbox-media')
  await media.waitFor()
  const decided = []
  for (const choice of ['Keep', 'Discard', 'Keep']) {
    const src = await media.getAttribute('src')
    decided.push({ choice, src })
    await page.locator('.curation-controls').getByRole('button', { name: choice }).click()
    await until(async () => (await media.getAttribute('src').catch(() => src)) !== src, { what: `the item after ${choice}` })
  }
  assert.equal((await page.locator('.curation-processed').textContent()).trim(), 'Curated 3')
  const idOf = (src) => Number(src.match(/\/api\/images\/(\d+)\//)[1])
  let listed = (await listImages(server)).images
  const favourite = (id) => listed.find((i) => i.id === id)?.is_favorite
  assert.equal(favourite(idOf(decided[0].src)), true)
  assert.equal(favourite(idOf(decided[2].src)), true)
  assert.equal(listed.some((i) => i.id === idOf(decided[1].src)), false, 'the discarded image left the view')
  const dumpster = await readdir(path.join(live.folder, 'dumpster'))
  assert.equal(dumpster.length, 1)

  await page.locator('.curation-controls').getByRole('button', { name: 'Undo' }).click()
  await until(async () => (await media.getAttribute('src')) === decided[2].src, { what: 'the undone item back in front' })
  assert.equal((await page.locator('.curation-processed').textContent()).trim(), 'Curated 2')
  listed = (await listImages(server)).images
  assert.equal(favourite(idOf(decided[2].src)), false)

  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  assertCleanPage(opened)
})

test('a selection of five moves into another watched folder', async () => {
  const sorted = path.join(server.work, 'sorted')
  await mkdir(sorted, { recursive: true })
  const added = await server.api('POST', '/directories', { path: sorted, name: 'sorted' })
  assert.equal(added.status, 200, JSON.stringify(added.json))

  const beforeMove = (await listImages(server)).total
  const opened = await openGallery()
  const { page } = opened
  await page.locator('.selection-toggle').click()
  const tiles = page.locator('.media-item.selectable')
  const keys = []
  for (let i = 0; i < 5; i++) {
    keys.push(await tiles.nth(i).getAttribute('data-image-key'))
    await tiles.nth(i).click()
  }
  await page.locator('.batch-count').getByText('5 selected').waitFor()
  await page.locator('.batch-action-bar').getByRole('button', { name: 'Move' }).click()
  // The folder the five lie in already is no destination.
  await page.locator('.move-destination').first().waitFor()
  assert.deepEqual(await page.locator('.move-destination .move-name').allTextContents(), ['sorted'])
  await page.locator('.move-destination', { hasText: 'sorted' }).locator('input').check()
  await page.locator('.modal').getByRole('button', { name: 'Move' }).click()
  await page.getByText('Moved 5 images').waitFor()
  assert.equal((await readdir(sorted)).filter((n) => !n.startsWith('.')).length, 5)
  await until(async () => (await page.locator('.batch-action-bar').count()) === 0, { what: 'the selection cleared' })
  // The five now live in the other folder's directory, once each: no duplicate comes in from its
  // watcher, and every tile of the gallery shows its picture.
  const sortedId = added.json.id
  await new Promise((r) => setTimeout(r, 3000))
  const listed = (await listImages(server)).images
  assert.equal(listed.length, beforeMove, 'no image was lost or doubled')
  assert.equal(listed.filter((i) => i.directory_id === sortedId).length, 5)
  await page.reload()
  for (const image of listed.filter((i) => i.directory_id === sortedId)) {
    const tile = page.locator(`.media-item[data-image-key="${keyOf(image)}"]`)
    await tile.scrollIntoViewIfNeeded()
    await page.locator(`.media-item.loaded[data-image-key="${keyOf(image)}"]`).waitFor()
    assert.ok(await tile.locator('img').first().evaluate((el) => el.naturalWidth > 0))
  }
  assertCleanPage(opened)
})

test('the delete dialog says what each choice does, and a delete from the library alone comes back with the next scan', async () => {
  const opened = await openGallery()
  const { page } = opened
  const before = (await listImages(server)).images
  await page.locator('.selection-toggle').click()
  const tile = page.locator('.media-item.selectable').first()
  const key = await tile.getAttribute('data-image-key')
  const chosen = before.find((i) => keyOf(i) === key)
  await tile.click()
  await page.locator('.batch-count').getByText('1 selected').waitFor()
  await page.locator('.batch-action-bar').getByRole('button', { name: 'Delete' }).click()
  const dialog = page.getByRole('dialog')
  const consequence = dialog.locator('.delete-consequence')
  assert.equal(await consequence.textContent(),
    'Their files stay in their folders, so the next scan adds them to the library again as new images, without their favourites and ratings.')
  await dialog.getByLabel('Also delete original files from disk').check()
  assert.equal(await consequence.textContent(), 'Their files are deleted from disk. This action cannot be undone.')
  await dialog.getByLabel('Also delete original files from disk').uncheck()
  await shoot(page, 'batch-delete-library-only')
  await dialog.getByRole('button', { name: 'Delete' }).click()
  await dialog.waitFor({ state: 'detached' })
  await page.locator(`.media-item[data-image-key="${key}"]`).waitFor({ state: 'detached' })
  assert.equal((await listImages(server)).images.some((i) => keyOf(i) === key), false)

  // As the dialog said: the file stayed, and a scan finds it again.
  const scanned = await server.api('POST', `/directories/${chosen.directory_id}/scan`, {})
  assert.equal(scanned.status, 200, JSON.stringify(scanned.json))
  await until(async () => (await listImages(server)).images.some((i) =>
    i.directory_id === chosen.directory_id && i.file_hash === chosen.file_hash), { what: 'the picture back after the scan' })
  assertCleanPage(opened)
})
