// The directories screen and the viewer against the real server: a generated folder added
// through the screen (only the desktop's folder picker stood in), the gallery filling with it
// and following new files live, then the viewer's paging, zoom, favourite, rating and delete.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { installShell } from './harness.js'
import {
  addPicture,
  assertCleanPage,
  clickInViewer,
  clickUntilShown,
  imageKey as keyOf,
  listImages,
  newWatchedPage,
  startLiveLibrary,
  until,
  waitForLibrary,
} from './realServer.js'

let live
let server
let folder
let count

const assertClean = (problems, missing) => assertCleanPage({ problems, missing })

before(async () => {
  // Fewer pictures than a page holds: new arrivals merge into a first-page view.
  live = await startLiveLibrary({ name: 'holiday', media: { count: 30, prefix: 'holiday', size: 120 } })
  ;({ server, folder, count } = live)
})
after(async () => {
  await live?.stop()
})

const newPage = () => newWatchedPage(live.browser)

test('a folder added on the directories screen shows its card, fills the gallery and follows new files', async () => {
  const { page, problems, missing } = await newPage()
  // Inside the window the page talks to the local server's fixed port; here that is this
  // server's port.
  await installShell(page, { backend_health_check: true, 'dialog|open': folder, get_app_version: '2.0.4' })
  const local = `http://127.0.0.1:8790`
  await page.route(`${local}/**`, (route) => route.continue({ url: route.request().url().replace(local, server.url) }))
  await page.goto(`${server.url}/directories`)
  await page.getByText('No directories added yet. Add a folder to get started!').waitFor()
  await page.getByRole('button', { name: '+ Add Directory' }).click()
  const card = page.locator('.directory-card', { hasText: 'holiday' })
  await card.waitFor()
  assert.match(await card.textContent(), new RegExp(folder.replace(/[/.]/g, '\\$&')))
  const listed = await server.api('GET', '/directories')
  assert.deepEqual((listed.json.directories ?? listed.json).map((d) => d.path), [folder])

  await waitForLibrary(server, count)
  await page.locator('.nav-link', { hasText: 'Gallery' }).click()
  await until(async () => (await page.locator('.media-item').count()) === count, { timeout: 30000, what: `${count} tiles` })

  await addPicture(folder, 'late-arrival.png')
  const added = await until(async () => (await listImages(server, 'filename=late-arrival')).images[0],
    { timeout: 30000, what: 'the new picture in the library' })
  await page.locator(`.media-item[data-image-key="${keyOf(added)}"]`).waitFor({ timeout: 30000 })
  assert.equal(await page.locator('.media-item').count(), count + 1)
  count += 1
  assertClean(problems, missing)
  await page.close()
})

async function openViewer(index = 0) {
  const opened = await newPage()
  const { page } = opened
  await page.goto(`${server.url}/`)
  await until(async () => (await page.locator('.media-item').count()) === count, { timeout: 30000, what: 'the gallery' })
  const images = (await listImages(server)).images
  await clickUntilShown(
    page.locator(`.media-item[data-image-key="${keyOf(images[index])}"]`),
    page.locator('.lightbox img.lightbox-media'),
  )
  return { ...opened, images }
}

const counter = (page) => page.locator('.lightbox-counter').textContent()
const shownSource = (page) => page.locator('.lightbox img.lightbox-media').getAttribute('src')

test('the viewer opens from a tile, pages with the keys, zooms and pans, and Back closes it', async () => {
  const { page, problems, missing, images } = await openViewer()
  assert.equal(await counter(page), `1 / ${count}`)
  assert.equal(await shownSource(page), images[0].url)
  await page.keyboard.press('ArrowRight')
  assert.equal(await counter(page), `2 / ${count}`)
  assert.equal(await shownSource(page), images[1].url)
  await page.keyboard.press('ArrowLeft')
  assert.equal(await counter(page), `1 / ${count}`)
  // The real file decodes.
  await page.waitForFunction(() => document.querySelector('.lightbox img.lightbox-media')?.naturalWidth > 0)

  const img = page.locator('.lightbox img.lightbox-media')
  const box = await page.locator('.lightbox').boundingBox()
  const cx = box.x + box.width / 2
  const cy = box.y + box.height / 2
  await page.mouse.move(cx, cy)
  for (let i = 0; i < 4; i++) await page.mouse.wheel(0, -100)
  await page.locator('.lightbox.zoomed').waitFor()
  const scale = Number((await img.evaluate((el) => el.style.transform)).match(/scale\(([\d.]+)\)/)[1])
  assert.ok(Math.abs(scale - 1.05 ** 4) < 1e-4)
  await page.mouse.down()
  await page.mouse.move(cx + 30, cy + 20, { steps: 3 })
  await page.mouse.up()
  const [, x, y] = (await img.evaluate((el) => el.style.transform)).match(/translate\((-?[\d.]+)px, (-?[\d.]+)px\)/).map(Number)
  assert.ok(Math.abs(x - 30) < 1e-3 && Math.abs(y - 20) < 1e-3)
  await page.mouse.dblclick(cx, cy)
  await page.locator('.lightbox.zoomed').waitFor({ state: 'detached' })

  await page.goBack()
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  assert.equal(await page.locator('.media-item').count(), count)
  assertClean(problems, missing)
  await page.close()
})

test('favourite and rating change on the server and show in the gallery', async () => {
  const { page, problems, missing, images } = await openViewer(2)
  const image = images[2]
  const star = page.locator('.lightbox-toolbar .lightbox-favorite')
  await page.keyboard.press('f')
  await page.locator('.lightbox-toolbar .lightbox-favorite.active:not([disabled])').waitFor()
  assert.equal(await star.getAttribute('title'), 'Remove from favorites (F)')
  const detail = async () => (await server.api('GET', `/images/${image.id}?directory_id=${image.directory_id}&library_id=${image.library_id}`)).json
  assert.equal((await detail()).is_favorite, true)

  assert.equal(await page.locator('.lightbox-rating-btn.active').textContent(), image.rating.toUpperCase())
  await clickInViewer(page, page.locator('.lightbox-rating-btn', { hasText: /^R$/ }))
  await page.locator('.lightbox-rating-btn.rating-r.active:not([disabled])').waitFor()
  assert.equal((await detail()).rating, 'r')

  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  const tile = page.locator(`.media-item[data-image-key="${keyOf(image)}"]`)
  await tile.locator('.favorite-indicator').waitFor()
  // Toggling back leaves the library as it was.
  await clickUntilShown(tile, page.locator('.lightbox img.lightbox-media'))
  await page.keyboard.press('f')
  await page.locator('.lightbox-toolbar .lightbox-favorite:not(.active):not([disabled])').waitFor()
  assert.equal((await detail()).is_favorite, false)
  assertClean(problems, missing)
  await page.close()
})

test('delete asks first with Cancel focused; Delete removes the image and its file', async () => {
  const { page, problems, missing, images } = await openViewer()
  const doomed = images[0]
  await page.keyboard.press('Delete')
  await page.locator('.lightbox-confirm-dialog', { hasText: 'Delete Image?' }).waitFor()
  await page.waitForFunction(() => document.activeElement?.classList.contains('lightbox-confirm-cancel'))
  await page.keyboard.press('Enter')
  await page.locator('.lightbox-confirm-overlay').waitFor({ state: 'detached' })
  assert.equal((await listImages(server)).total, count)

  await clickInViewer(page, page.locator('.lightbox-delete'))
  await page.locator('.lightbox-confirm-dialog').getByLabel('Also delete original files from disk').check()
  await clickInViewer(page, page.locator('.lightbox-confirm-delete'))
  await page.locator('.lightbox-confirm-overlay').waitFor({ state: 'detached' })
  await until(async () => (await counter(page)) === `1 / ${count - 1}`, { what: 'the counter after delete' })
  assert.equal(await shownSource(page), images[1].url)
  const left = await listImages(server)
  assert.equal(left.total, count - 1)
  assert.ok(!left.images.some((i) => i.id === doomed.id))
  const { existsSync } = await import('node:fs')
  assert.equal(existsSync(doomed.file_path), false, 'the file is gone from the folder')
  count -= 1
  assertClean(problems, missing)
  await page.close()
})
