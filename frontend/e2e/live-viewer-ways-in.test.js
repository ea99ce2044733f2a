// Every way into the viewer opens the item it names, whatever the gallery has loaded, and closing
// it gives the page back as it was; the viewer's delete keeps the user's file unless asked, and
// the build's SVG logo is served as itself.
// Against the real server, on a library of several pages whose clip is on none of the first.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { existsSync } from 'node:fs'
import { utimes } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { launchBrowser } from './harness.js'
import {
  assertCleanPage, clickInViewer, clickUntilShown, imageKey, listImages, makeMediaFolder, newWatchedPage, shoot, startServer,
  until, waitForLibrary,
} from './realServer.js'

const run = promisify(execFile)
let server
let browser
let folder
let clip
let pictures

before(async () => {
  server = await startServer()
  folder = path.join(server.work, 'mixed')
  await makeMediaFolder(folder, { count: 160, prefix: 'pic' })
  // The oldest file of the folder, so "newest first" lists it last, pages away from the top.
  const film = path.join(folder, 'old-film.mp4')
  await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25:duration=8',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', film,
  ])
  const old = new Date('2001-02-03T04:05:06Z')
  await utimes(film, old, old)
  const added = await server.api('POST', '/directories', { path: folder, name: 'mixed' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  const listed = await waitForLibrary(server, 161)
  clip = listed.images.find((i) => i.original_filename === 'old-film.mp4')
  pictures = listed.images.filter((i) => i !== clip)
  const stored = await server.api('POST', `/watch-history/${clip.id}?directory_id=${clip.directory_id}`, { playback_position: 3, duration: 8 })
  assert.equal(stored.status, 200, JSON.stringify(stored.json))
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const viewerVideo = (page) => page.locator('.lightbox video.lightbox-media')
const showsClip = (page) => until(async () => {
  const src = await viewerVideo(page).getAttribute('src', { timeout: 1000 }).catch(() => null)
  return Boolean(src && src.includes(`/api/images/${clip.id}/file`))
}, { what: 'the viewer to show the clip' })

// The gallery as it is with no viewer: the grid, the sidebar in place, no viewer.
async function galleryRestored(page) {
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  await page.locator('.masonry-grid .media-item').first().waitFor()
  await until(async () => (await page.locator('.sidebar.lightbox-mode').count()) === 0, { what: 'the sidebar back in place' })
  // It slides back in: waited for until it is whole on screen.
  await until(async () => (await page.locator('.sidebar').evaluate((el) => el.getBoundingClientRect().left)) >= 0, { what: 'the sidebar on screen' })
}

test('a Continue Watching card opens its clip on the default gallery, and back, reload and forward keep to it', async () => {
  const watched = await newWatchedPage(browser)
  const { page } = watched
  await page.goto(`${server.url}/`)
  await page.locator('.masonry-grid .media-item.loaded').first().waitFor()
  const card = page.locator('.continue-watching-card', { hasText: 'old-film.mp4' })
  await card.waitFor()
  assert.equal(await page.locator(`.media-item[data-image-key="${imageKey(clip)}"]`).count(), 0, 'the clip is not among the loaded tiles')

  await card.click()
  await showsClip(page)
  await page.locator('.sidebar.lightbox-mode').waitFor({ state: 'attached' })
  await shoot(page, 'viewer-ways-in-shelf')
  await page.keyboard.press('Escape')
  await galleryRestored(page)
  await card.waitFor()

  // The open viewer is the page's history entry: a reload shows the clip again, Back leaves it
  // for the gallery, Forward opens it once more.
  await card.click()
  await showsClip(page)
  await page.reload()
  await showsClip(page)
  await page.goBack()
  await galleryRestored(page)
  await page.goForward()
  await showsClip(page)
  await page.keyboard.press('Escape')
  await galleryRestored(page)
  assertCleanPage(watched)
  await page.close()
})

test('a collection item and a filtered gallery open the item named, and close back to their page', async () => {
  const made = await server.api('POST', '/collections', { name: 'Keep' })
  assert.equal(made.status, 200, JSON.stringify(made.json))
  const id = made.json.id
  const fill = await server.api('POST', `/collections/${id}/items`, { image_ids: [pictures[0].id, clip.id], directory_id: clip.directory_id })
  assert.equal(fill.status, 200, JSON.stringify(fill.json))

  const watched = await newWatchedPage(browser)
  const { page } = watched
  await page.goto(`${server.url}/collections/${id}`)
  const tile = page.locator(`.media-item[data-image-key="${imageKey(clip)}"]`)
  await clickUntilShown(tile, viewerVideo(page))
  await showsClip(page)
  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  await page.locator('.collection-title', { hasText: 'Keep' }).waitFor()
  assert.equal(new URL(page.url()).pathname, `/collections/${id}`)

  // From the gallery filtered to pictures only, the shelf still opens the clip.
  await page.goto(`${server.url}/?filename=pic_`)
  await page.locator('.masonry-grid .media-item.loaded').first().waitFor()
  await page.locator('.continue-watching-card', { hasText: 'old-film.mp4' }).click()
  await showsClip(page)
  await page.goBack()
  await galleryRestored(page)
  assert.equal(new URL(page.url()).search, '?filename=pic_')
  assertCleanPage(watched)
  await page.close()
})

test("the viewer's delete removes the record only unless the box for the file is ticked, and names a clip a video", async () => {
  const watched = await newWatchedPage(browser)
  const { page } = watched
  const [kept, doomed] = [pictures[0], pictures[1]]
  const openOn = async (image) => {
    await page.goto(`${server.url}/`)
    await clickUntilShown(page.locator(`.media-item[data-image-key="${imageKey(image)}"]`), page.locator('.lightbox img.lightbox-media'))
  }
  const inLibrary = async (image) => (await listImages(server, 'per_page=500')).images.some((i) => i.id === image.id && i.directory_id === image.directory_id)

  // One key and Enter on Delete: the record goes, the file stays in its folder.
  await openOn(kept)
  await page.keyboard.press('Delete')
  const dialog = page.getByRole('alertdialog', { name: 'Delete Image?' })
  await dialog.waitFor()
  const box = dialog.getByLabel('Also delete original files from disk')
  assert.equal(await box.isChecked(), false, 'the file is kept unless asked')
  await dialog.getByText('Its file stays in its folder, so the next scan adds it to the library again, without its favourite and rating.').waitFor()
  assert.equal(await dialog.getByText('This action cannot be undone.').count(), 0)
  await shoot(page, 'viewer-delete-record-only')
  await page.keyboard.press('ArrowRight')
  await page.keyboard.press('Enter')
  await dialog.waitFor({ state: 'detached' })
  await until(async () => !(await inLibrary(kept)), { what: 'the record to go' })
  assert.ok(existsSync(path.join(folder, kept.original_filename)), 'the file is still in its folder')

  // A clip's dialog says what it deletes.
  await page.keyboard.press('Escape')
  await page.locator('.continue-watching-card', { hasText: 'old-film.mp4' }).click()
  await showsClip(page)
  await clickInViewer(page, page.locator('.lightbox-delete'))
  const clipDialog = page.getByRole('alertdialog', { name: 'Delete Video?' })
  await clipDialog.getByRole('heading', { name: 'Delete Video?' }).waitFor()
  await clipDialog.getByRole('button', { name: 'Cancel' }).click()
  await clipDialog.waitFor({ state: 'detached' })

  // Ticked, the dialog names the file and deletes it.
  await page.keyboard.press('Escape')
  await openOn(doomed)
  await clickInViewer(page, page.locator('.lightbox-delete'))
  await dialog.waitFor()
  await box.check()
  await dialog.getByText('This will permanently delete 1 file from your filesystem:').waitFor()
  await dialog.locator('.lightbox-confirm-files li', { hasText: doomed.original_filename }).waitFor()
  await clickInViewer(page, dialog.getByRole('button', { name: 'Delete' }))
  await dialog.waitFor({ state: 'detached' })
  await until(() => !existsSync(path.join(folder, doomed.original_filename)), { what: 'the file to go' })
  assert.equal(await inLibrary(doomed), false)
  assertCleanPage(watched)
  await page.close()
})

test("/vite.svg answers the build's SVG logo, not the page", async () => {
  const res = await fetch(`${server.url}/vite.svg`)
  assert.equal(res.status, 200)
  assert.equal(res.headers.get('content-type'), 'image/svg+xml')
  const text = await res.text()
  assert.match(text, /^<svg [^>]*viewBox="0 0 256 257"/)
})
