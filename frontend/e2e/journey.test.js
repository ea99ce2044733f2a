// A new user's first minutes against the real server: a folder of mixed pictures (several formats,
// one picture at two paths, a broken file, a clip with a single keyframe) watched from the start,
// then the gallery, its screens and its live changes as a person sees them: decoded pictures and
// visible text after real navigation.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { copyFile, mkdir, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { clickInViewer, clickUntilShown, launchBrowser } from './harness.js'
import {
  ARTIFACTS, imageKey, listImages, makeMediaFolder, newWatchedPage, problemsBeyondMissingRoutes, startServer, until, waitForLibrary,
} from './realServer.js'

const run = promisify(execFile)
const BROKEN = 'broken.jpg'
const CLIP = 'one_keyframe.mp4'
const DUPLICATE = 'shot_0001.png'

let server
let browser
let folder
let count

before(async () => {
  server = await startServer()
  folder = path.join(server.work, 'pictures')
  // 120 PNG and JPEG frames, one picture each in three more formats, a second path of one PNG,
  // a file named .jpg that only starts like one and a two-second clip whose only keyframe is its first frame.
  const frames = await makeMediaFolder(folder, { count: 120, prefix: 'shot', size: 96 })
  for (const [name, colour] of [['teal.webp', 'teal'], ['plum.gif', 'plum'], ['olive.bmp', 'olive']]) {
    await run('convert', ['-size', '80x60', `xc:${colour}`, path.join(folder, name)])
  }
  await mkdir(path.join(folder, 'copies'))
  await copyFile(path.join(folder, DUPLICATE), path.join(folder, 'copies', DUPLICATE))
  // A JPEG's opening bytes and then nothing a decoder can read: recorded, but no thumbnail can be made.
  await writeFile(path.join(folder, BROKEN), Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.from('this is not a picture\n')]))
  await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=duration=2:size=160x120:rate=10',
    '-pix_fmt', 'yuv420p', '-c:v', 'libx264', '-g', '1000', path.join(folder, CLIP),
  ])
  count = frames + 3 + 1 + 1
  const added = await server.api('POST', '/directories', { path: folder, name: 'pictures' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  // The clip's thumbnail is not waited for: a clip may have none (its tile then says so).
  await waitForLibrary(server, count, 180000, { broken: [BROKEN, CLIP] })
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  // The server's own account of the run, for a failure to be read from.
  await mkdir(ARTIFACTS, { recursive: true })
  if (server) await writeFile(path.join(ARTIFACTS, 'journey-server.log'), server.log.join('')).catch(() => {})
  await server?.stop()
})

// A page of the size the interface is built for, with its image-list requests recorded (the
// one-item lists with which a shown view checks its total are left out).
async function openPage(address = '/') {
  const opened = await newWatchedPage(browser)
  const { page } = opened
  await page.setViewportSize({ width: 1280, height: 800 })
  const lists = []
  page.on('request', (r) => {
    const url = new URL(r.url())
    if (url.pathname === '/api/images' && url.searchParams.get('per_page') !== '1') lists.push(url.searchParams)
  })
  await page.goto(`${server.url}${address}`)
  return { ...opened, lists }
}

const tileOf = (page, image) => page.locator(`.media-item[data-image-key="${imageKey(image)}"]`)
const byName = async (name) => (await listImages(server)).images.find((i) => i.original_filename === name)

// What each tile in the grid shows: its picture decoded and drawn, or the words of an
// unavailable one. Tiles are brought into view one by one (their pictures load lazily).
// A grid that is replaced while it is being looked at (the previous view's tiles still up when the
// first look is taken, as after opening a folder on a busy machine) is looked at again from the start.
async function tilesAsShown(page, what) {
  for (let attempt = 1; ; attempt++) {
    const shown = await tilesOfOneGrid(page, what)
    if (shown) return shown
    assert.ok(attempt < 5, `${what}: the grid kept changing while its tiles were looked at`)
  }
}

// The tiles of the grid as it stands, or null when one of them went away meanwhile.
async function tilesOfOneGrid(page, what) {
  const keys = await page.locator('.media-item').evaluateAll((els) => els.map((e) => e.dataset.imageKey))
  const shown = []
  for (const key of keys) {
    const tile = page.locator(`.media-item[data-image-key="${key}"]`)
    try {
      const state = await tileAsShown(tile, key, what)
      if (state) shown.push(state)
    } catch (error) {
      if ((await tile.count()) === 0) return null
      throw error
    }
  }
  return shown
}

// What one tile shows, or null for a tile that is not looked at here (the broken file, a clip).
async function tileAsShown(tile, key, what) {
  await tile.scrollIntoViewIfNeeded({ timeout: 10000 })
  // A clip's thumbnail can take the server long (one keyframe): its tile only has to be there.
  const name = await tile.locator('img').getAttribute('alt', { timeout: 10000 })
  if (name === BROKEN) return null
  if (/\.mp4$/.test(name)) {
    assert.equal(await tile.locator('.video-indicator').count(), 1, `${what}: ${name} is marked as a video`)
    return null
  }
  return until(() => tile.evaluate((el) => {
    const img = el.querySelector('img')
    if (el.classList.contains('thumbnail-failed')) return { key: el.dataset.imageKey, name: img?.alt, shows: el.textContent.trim() }
    const drawn = el.classList.contains('loaded') && img?.complete && img.naturalWidth > 0 && getComputedStyle(img).opacity !== '0'
    return drawn ? { key: el.dataset.imageKey, name: img.alt, shows: 'picture' } : null
  }, undefined, { timeout: 10000 }), { timeout: 20000, what: `tile ${key} drawn` }).catch(async () => {
    const html = await tile.evaluate((el) => `${el.querySelector("img")?.alt} ${el.className}: ${el.querySelector('img')?.complete}/${el.querySelector('img')?.naturalWidth}`, undefined, { timeout: 5000 })
    throw new Error(`${what}: tile ${key} shows neither its picture nor "unavailable" (${html})`)
  })
}

// Every picture of the grid is drawn (what the broken file shows is looked at on its own).
async function assertEveryTileDrawn(page, what) {
  await page.locator('.media-item').first().waitFor()
  const shown = await tilesAsShown(page, what)
  const wrong = shown.filter((s) => s.name !== BROKEN && s.shows !== 'picture')
  assert.deepEqual(wrong, [], `${what}: every picture drawn`)
  return shown
}

// The page met no problem but those of routes this server does not serve yet (the parent
// directories' list is taken for a directory id) and the broken file's thumbnail.
function assertNoOtherProblems({ problems, missing }) {
  const { errors, notFound } = problemsBeyondMissingRoutes(problems, missing)
  const known = [/status of 400 \(Bad Request\)/, /^Failed to fetch parent directories:/, /^\[MediaItem\] Thumbnail load failed/]
  assert.deepEqual(errors.filter((e) => !known.some((k) => k.test(e))), [])
  assert.deepEqual(notFound.filter((p) => !/^\/api\/images\/\d+\/thumbnail$/.test(p)), [])
}

// Closes the viewer with its close button. The viewer hides its controls when the pointer rests,
// and a click while they fade only brings them back: the pointer moves and the click is repeated
// until the viewer is gone.
async function closeViewer(page) {
  const viewer = page.locator('.lightbox')
  await until(async () => {
    if ((await viewer.count()) === 0) return true
    await page.mouse.move(600 + Math.random() * 40, 380)
    await page.locator('.lightbox-close').click({ timeout: 5000 }).catch(() => {})
    return viewer.waitFor({ state: 'detached', timeout: 5000 }).then(() => true, () => false)
  }, { timeout: 60000, what: 'the viewer closed' })
}

// The page size the gallery asked for first.
const pageSizeOf = async (lists) => Number((await until(() => lists[0], { what: 'a list request' })).get('per_page'))

test('every address of the interface shows its screen, also after a reload', async () => {
  const { page, problems } = await openPage('/')
  await page.locator('.media-item.loaded').first().waitFor()
  // A drawn picture: the broken file's tile is loaded too, but shows its notice, not its picture.
  const screens = [
    ['/', '.media-item.loaded:not(.thumbnail-failed) img'],
    ['/index.html', '.media-item.loaded:not(.thumbnail-failed) img', '/'],
    ['/directories', 'text=Watch Directories'],
    ['/collections', 'h1:text-is("Collections")'],
    ['/collections/999999', 'text=Collection not found'],
    ['/settings', 'h1:text-is("Settings")'],
    ['/settings/video', '.settings-tab.active:text-is("Video")', '/settings'],
    ['/settings/nowhere', 'text=Page not found'],
    ['/watch/abc123', 'text=Session not found or expired'],
    ['/no/such/screen', 'text=Page not found'],
  ]
  for (const [address, shows, landsOn = address] of screens) {
    for (const step of ['opened', 'reloaded']) {
      if (step === 'opened') await page.goto(`${server.url}${address}`)
      else await page.reload()
      await page.locator(shows).first().waitFor({ timeout: 30000 }).catch(() => {
        throw new Error(`${address} ${step}: nothing of "${shows}" on the page: ${problems.join(' | ')}`)
      })
      assert.equal(new URL(page.url()).pathname, landsOn, `${address} ${step}`)
      assert.ok((await page.locator('#root').innerText()).trim().length > 0, `${address} ${step}: the page is not empty`)
    }
  }
  assert.deepEqual(problems.filter((p) => /MIME type|Failed to load module/.test(p)), [])
  await page.close()
})

test('the gallery draws every tile, and again after another screen, a new sort, a folder and a favourite', async () => {
  const opened = await openPage('/')
  const { page, lists } = opened
  await assertEveryTileDrawn(page, 'first visit')
  assert.ok(lists.length > 0)
  await mkdir(ARTIFACTS, { recursive: true })
  await page.locator('.media-item').first().scrollIntoViewIfNeeded()
  await page.screenshot({ path: path.join(ARTIFACTS, 'journey-gallery.png') })

  await page.locator('.nav-link', { hasText: 'Directories' }).click()
  await page.getByText('Watch Directories').waitFor()
  await page.locator('.nav-link', { hasText: 'Gallery' }).click()
  await assertEveryTileDrawn(page, 'back from the directories')

  await page.locator('.sort-select').selectOption('oldest')
  const oldest = await listImages(server, 'sort=oldest')
  await until(async () => (await page.locator('.media-item').first().getAttribute('data-image-key')) === imageKey(oldest.images[0]), { what: 'the oldest first' })
  await assertEveryTileDrawn(page, 'sorted oldest first')

  await page.locator('.filters-toggle').click()
  // The switch follows the address, which the click changes: a click, then the folders.
  await page.getByLabel('Group by Folders').click()
  await page.locator('.folder-item').first().waitFor()
  await page.locator('.folder-item').first().click()
  await page.locator('.folder-breadcrumb').waitFor()
  await assertEveryTileDrawn(page, 'a folder opened')
  await page.locator('.nav-link', { hasText: 'Gallery' }).click()
  await page.locator('.folder-item').first().waitFor({ state: 'detached' })
  // The whole gallery again, oldest first, before a tile is opened: a click on a tile of the
  // folder's grid while it is being replaced would open nothing.
  let seenKey = null
  await until(async () => (seenKey = await page.locator('.media-item').first().getAttribute('data-image-key', { timeout: 5000 }).catch((e) => String(e).slice(0, 80))) === imageKey(oldest.images[0]), { what: 'the whole gallery back' }).catch(async (e) => {
    await page.screenshot({ path: path.join(ARTIFACTS, 'journey-gallery-back.png') }).catch(() => {})
    throw new Error(`${e.message}: first tile ${seenKey}, expected ${imageKey(oldest.images[0])}, at ${page.url()}`)
  })

  const picture = page.locator('.media-item:has(img[alt^="shot_"])').nth(2)
  const favourite = page.locator('.lightbox-toolbar .lightbox-favorite')
  await clickUntilShown(picture, favourite)
  await favourite.click()
  await page.locator('.lightbox-toolbar .lightbox-favorite[aria-pressed="true"]').waitFor()
  await closeViewer(page)
  await page.locator('.media-item .favorite-indicator').first().waitFor()
  await assertEveryTileDrawn(page, 'after a favourite in the viewer')
  assertNoOtherProblems(opened)
  await page.close()
})

test('scrolled to the bottom, the gallery asks for each page once and for none past the last', async () => {
  const { page, lists } = await openPage('/')
  await page.locator('.media-item.loaded').first().waitFor()
  const first = await listImages(server, lists[0].toString())
  assert.ok(first.total_pages >= 3, `three pages or more (${first.total_pages})`)
  // The window grows after the first page (as the desktop window does when it is maximised): the
  // later pages are still pages of the first one's size.
  await page.setViewportSize({ width: 1920, height: 1080 })
  await until(async () => {
    await page.locator('.load-more-trigger').scrollIntoViewIfNeeded()
    return (await page.locator('.media-item').count()) >= first.total
  }, { timeout: 60000, every: 200, what: 'every page loaded' })
  // Staying at the bottom asks for nothing more.
  for (let i = 0; i < 15; i++) {
    await page.locator('.load-more-trigger').scrollIntoViewIfNeeded()
    await page.waitForTimeout(200)
  }
  const pages = lists.map((q) => Number(q.get('page')))
  assert.deepEqual(pages, Array.from({ length: first.total_pages }, (_, i) => i + 1))
  await page.close()
})

test('a rating chosen in the viewer shows on its tile', async () => {
  const { page, lists } = await openPage('/')
  const image = (await listImages(server, `per_page=${await pageSizeOf(lists)}`)).images.find((i) => !/\.mp4$/.test(i.original_filename) && i.original_filename !== BROKEN)
  const tile = tileOf(page, image)
  await tile.waitFor()
  const before = (await tile.locator('.rating-badge').textContent()).trim()
  const next = before === 'XXX' ? 'PG' : 'XXX'
  await clickUntilShown(tile, page.locator('.lightbox .lightbox-media'))
  await clickInViewer(page, page.locator('.lightbox-rating-btn', { hasText: new RegExp(`^${next}$`) }))
  await page.locator('.lightbox-rating-btn.active', { hasText: new RegExp(`^${next}$`) }).waitFor()
  await closeViewer(page)
  await until(async () => (await tile.locator('.rating-badge').textContent()).trim() === next, { what: `the tile's badge to read ${next}` })
  await page.close()
})

test('the broken file shows as unavailable, not as a thumbnail being made', async () => {
  const { page } = await openPage(`/?filename=${BROKEN}`)
  const broken = await byName(BROKEN)
  assert.ok(broken, 'the broken file is in the library')
  const tile = tileOf(page, broken)
  await tile.locator('text=Thumbnail unavailable').waitFor()
  assert.equal(await tile.locator('[title="Generating thumbnail…"]').count(), 0)
  await page.screenshot({ path: path.join(ARTIFACTS, 'journey-unavailable.png') })
  await page.close()
})

test('deleting an image held at two paths names both files before it removes them', async () => {
  const { page } = await openPage(`/?filename=${DUPLICATE}`)
  const image = await byName(DUPLICATE)
  await clickUntilShown(tileOf(page, image), page.locator('.lightbox .lightbox-media'))
  await clickInViewer(page, page.locator('.lightbox-delete'))
  const dialog = page.getByRole('alertdialog', { name: 'Delete Image?' })
  await dialog.getByLabel('Also delete original files from disk').check()
  await dialog.getByText('This image has 2 files. This will permanently delete all 2 from your filesystem:').waitFor()
  const listed = (await dialog.locator('.lightbox-confirm-files li').allTextContents()).sort()
  assert.deepEqual(listed, [path.join(folder, DUPLICATE), path.join(folder, 'copies', DUPLICATE)].sort())
  await page.screenshot({ path: path.join(ARTIFACTS, 'journey-delete.png') })
  await dialog.getByRole('button', { name: 'Cancel' }).click()
  await page.close()
})

test("a favourite reaches its directory's card while the screen is open", async () => {
  const { page } = await openPage('/directories')
  const card = page.locator('.directory-card', { hasText: 'pictures' })
  await card.waitFor()
  // One more favourite, set elsewhere while the screen is open.
  const image = (await listImages(server, 'favorites_only=false&sort=filename_asc')).images.find((i) => !i.is_favorite)
  const set = await server.api('POST', `/images/${image.id}/favorite?directory_id=${image.directory_id}&library_id=${image.library_id}`)
  assert.equal(set.status, 200)
  const favourites = (await listImages(server, 'favorites_only=true')).total
  await card.getByText(`Favorites: ${favourites}`).waitFor({ timeout: 20000 })
  await page.close()
})

test('a file deleted on disk leaves the open grid', async () => {
  const { page, lists } = await openPage('/')
  await page.locator('.media-item.loaded').first().waitFor()
  const gone = (await listImages(server, `per_page=${await pageSizeOf(lists)}`)).images.find((i) => /^shot_\d+\.(png|jpg)$/.test(i.original_filename) && i.original_filename !== DUPLICATE)
  const tile = tileOf(page, gone)
  await tile.waitFor()
  await rm(path.join(folder, gone.original_filename))
  await tile.waitFor({ state: 'detached', timeout: 45000 })
  await page.close()
})
