// The curation game from the keyboard against the real server: D and ArrowLeft discard, K and
// ArrowRight keep, U and Backspace undo, and Delete and F, the viewer's delete and favourite keys
// elsewhere, do nothing inside the game (no delete dialog, no favourite).
import assert from 'node:assert/strict'
import { readdir } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { assertCleanPage, listImages, newWatchedPage, startLiveLibrary, until } from './realServer.js'

let live

before(async () => {
  live = await startLiveLibrary({ name: 'keys', media: { count: 8, prefix: 'key', size: 110 }, add: true })
})
after(async () => {
  await live?.stop()
})

const dumpster = async () => (await readdir(path.join(live.folder, 'dumpster')).catch(() => [])).length
const idOf = (src) => Number(src.match(/\/api\/images\/(\d+)\//)[1])

test('D and ArrowLeft discard, U and Backspace undo a keep, and Delete and F do nothing in the game', async () => {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  // The add-on manager is not part of this server: its list is answered here for the game.
  await page.route('**/api/addons', (route) => route.fulfill({
    status: 200, contentType: 'application/json', body: JSON.stringify([{ id: 'curation-game', installed: true }]),
  }))
  await page.goto(`${live.server.url}/`)
  await page.locator('.media-item.loaded').first().waitFor()
  await page.getByRole('button', { name: 'Open Curation Game' }).click()
  const media = page.locator('.lightbox.curation-active img.lightbox-media')
  await media.waitFor()
  const processed = () => page.locator('.curation-processed').textContent().then((t) => t.trim())
  const idle = () => until(async () => !(await page.locator('.curation-keep').isDisabled()), { what: 'the game to be idle' })
  const favourites = async () => (await listImages(live.server)).images.filter((i) => i.is_favorite).map((i) => i.id)
  const press = async (key) => {
    await idle()
    const before = await media.getAttribute('src')
    await page.keyboard.press(key)
    await until(async () => (await media.getAttribute('src').catch(() => before)) !== before, { what: `the item to change after ${key}` })
    return before
  }

  // Delete and F, pressed before every decision, open nothing and mark nothing.
  const quiet = async () => {
    await idle()
    for (const key of ['Delete', 'f', 'Shift+F']) await page.keyboard.press(key)
  }
  let discarded = 0
  for (const key of ['d', 'ArrowLeft', 'Shift+D']) {
    await quiet()
    const gone = await press(key)
    discarded += 1
    assert.equal(await processed(), `Curated ${discarded}`)
    await until(async () => (await page.locator('.curation-remaining').textContent()) === `${8 - discarded} queued`, { what: 'the queue count' })
    await until(async () => (await dumpster()) === discarded, { what: `the file discarded with ${key} in the dumpster` })
    assert.equal((await listImages(live.server)).images.some((i) => i.id === idOf(gone)), false, `${key} took the item out of the view`)
    assert.equal(await page.locator('.lightbox-confirm-overlay').count(), 0, 'no delete dialog')
    assert.deepEqual(await favourites(), [], 'F marked no favourite')
  }

  // Undo takes back the last decision; a keep is undone by clearing the favourite.
  for (const [keepKey, undoKey] of [['k', 'u'], ['ArrowRight', 'Backspace'], ['Shift+K', 'Shift+U']]) {
    const kept = await press(keepKey)
    await until(async () => (await favourites()).includes(idOf(kept)), { what: `the item kept with ${keepKey}` })
    await idle()
    await page.keyboard.press(undoKey)
    await until(async () => (await media.getAttribute('src')) === kept, { what: `the item back after ${undoKey}` })
    assert.equal(await processed(), `Curated ${discarded}`)
    assert.deepEqual(await favourites(), [], `${undoKey} cleared the favourite`)
  }

  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  assertCleanPage(opened)
})
