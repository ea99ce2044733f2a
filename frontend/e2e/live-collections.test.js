// The collections screens against the real server: a collection made on its screen, filled from
// the viewer, opened, rearranged, thinned and deleted, with what each step shows checked on the
// screen and in the server's own answers.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { answerAppDialog, watchNativeDialogs } from './harness.js'
import {
  assertCleanPage,
  clickInViewer,
  clickUntilShown,
  imageKey as keyOf,
  listImages,
  newWatchedPage,
  startLiveLibrary,
  until,
} from './realServer.js'

let live
let server

before(async () => {
  live = await startLiveLibrary({ name: 'album', media: { count: 8, prefix: 'album', size: 110 }, add: true })
  ;({ server } = live)
})
after(async () => {
  await live?.stop()
})

const decoded = (locator) => locator.evaluate((img) => img.complete && img.naturalWidth > 0)
const arrangedNames = (page) => page.locator('.collection-arrange .arrange-name').allTextContents()

test('create a collection, add from the viewer, open, reorder, remove and delete it', async () => {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  const native = watchNativeDialogs(page)

  await page.goto(`${server.url}/collections`)
  await page.getByText('No collections yet').waitFor()
  await page.getByRole('button', { name: 'New Collection' }).click()
  const nameField = page.getByPlaceholder('Collection name...')
  await nameField.fill('Holiday')
  await nameField.press('Enter')
  const card = page.locator('.collection-card', { hasText: 'Holiday' })
  await card.waitFor()
  assert.equal(await card.locator('.collection-count').textContent(), '0 items')

  // Three images from the gallery's viewer, one after another.
  const images = (await listImages(server, 'sort=newest')).images
  await page.goto(`${server.url}/`)
  await clickUntilShown(
    page.locator(`.media-item[data-image-key="${keyOf(images[0])}"]`),
    page.locator('.lightbox img.lightbox-media'),
  )
  const added = []
  for (let i = 0; i < 3; i++) {
    const shown = await page.locator('.lightbox-counter').textContent()
    await clickInViewer(page, page.locator('.lightbox-collection'))
    await page.locator('.collection-picker-item', { hasText: `Holiday (${i})` }).click()
    await page.locator('.collection-picker-feedback', { hasText: 'Added!' }).waitFor()
    await page.locator('.collection-picker').waitFor({ state: 'detached' })
    added.push(images[Number(shown.split('/')[0].trim()) - 1])
    await page.keyboard.press('ArrowRight')
    await until(async () => (await page.locator('.lightbox-counter').textContent()) !== shown, { what: 'the next image' })
  }
  const addedNames = added.map((i) => i.filename)

  // The list shows the count and the cover, decoded.
  await page.goto(`${server.url}/collections`)
  await card.locator('.collection-count', { hasText: '3 items' }).waitFor()
  const cover = card.locator('.collection-cover img')
  await until(() => decoded(cover), { what: 'the cover picture' })

  // The collection opens on its tiles, in the order they were added.
  await card.click()
  await page.waitForURL(/\/collections\/\d+$/)
  const id = Number(new URL(page.url()).pathname.split('/').pop())
  await page.locator('.collection-title', { hasText: 'Holiday' }).waitFor()
  assert.match(await page.locator('.collection-title').textContent(), /Holiday \(3 items\)/)
  await until(async () => (await page.locator('.media-item.loaded').count()) === 3, { what: 'three loaded tiles' })
  const tileKeys = await page.locator('.media-item').evaluateAll((els) => els.map((e) => e.dataset.imageKey))
  assert.deepEqual(tileKeys.sort(), added.map(keyOf).sort())
  for (const img of await page.locator('.media-item img').all()) assert.ok(await decoded(img))

  // Arranging: the first goes down one place, and the server keeps the new order.
  await page.getByRole('button', { name: 'Arrange' }).click()
  assert.deepEqual(await arrangedNames(page), addedNames)
  await page.getByRole('button', { name: `Move ${addedNames[0]} down` }).click()
  const moved = [addedNames[1], addedNames[0], addedNames[2]]
  await until(async () => JSON.stringify(await arrangedNames(page)) === JSON.stringify(moved), { what: 'the moved item' })
  await until(async () => {
    const { json } = await server.api('GET', `/collections/${id}`)
    return JSON.stringify(json.images.map((i) => i.filename)) === JSON.stringify(moved)
  }, { what: 'the stored order' })
  // Opened again from the list, the collection shows the stored order.
  await page.getByRole('button', { name: 'Back', exact: true }).click()
  await card.click()
  await page.getByRole('button', { name: 'Arrange' }).click()
  assert.deepEqual(await arrangedNames(page), moved)

  // Removing one leaves the other two, here and on the server.
  await page.getByRole('button', { name: `Remove ${moved[1]}` }).click()
  await until(async () => (await arrangedNames(page)).length === 2, { what: 'two items left' })
  assert.deepEqual(await arrangedNames(page), [moved[0], moved[2]])
  await page.locator('.collection-title', { hasText: '(2 items)' }).waitFor()
  const { json: after2 } = await server.api('GET', `/collections/${id}`)
  assert.equal(after2.item_count, 2)

  // Renaming through the title.
  await page.locator('.collection-title').click()
  const editor = page.getByLabel('Collection name')
  await editor.fill('Summer')
  await editor.press('Enter')
  await page.locator('.collection-title', { hasText: 'Summer' }).waitFor()

  // Back to the list, and the collection goes; its images stay in the library.
  await page.getByRole('button', { name: 'Back', exact: true }).click()
  const renamed = page.locator('.collection-card', { hasText: 'Summer' })
  await renamed.waitFor()
  await page.getByRole('button', { name: 'Delete Summer', exact: true }).press('Enter')
  const asked = await answerAppDialog(page)
  assert.deepEqual(asked, {
    role: 'alertdialog', title: 'Delete this collection?', text: 'Images will not be deleted.', buttons: ['Cancel', 'Delete Collection'], drawn: [true, true],
  })
  await page.getByText('No collections yet').waitFor()
  assert.deepEqual(native, [])
  assert.deepEqual((await server.api('GET', '/collections')).json.collections, [])
  assert.equal((await listImages(server)).total, images.length)
  assertCleanPage(opened)
  await page.close()
})
