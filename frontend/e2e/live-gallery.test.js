// The gallery against the real server: a library ingested from a generated folder, paged,
// filtered and sorted by the server, and followed live through the library event stream.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import {
  ARTIFACTS, assertCleanPage as assertClean, imageKey as keyOf, listImages, newWatchedPage, startLiveLibrary, until,
} from './realServer.js'

const execFileAsync = promisify(execFile)

let live
let server
let count

before(async () => {
  live = await startLiveLibrary({ name: 'pictures', media: { count: 240, clips: 2 }, add: true })
  ;({ server, count } = live)
})
after(async () => {
  await live?.stop()
})

async function openGallery(query = '') {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  const lists = []
  page.on('request', (r) => {
    const url = new URL(r.url())
    // The one-item lists with which a shown view checks its total are not pages of the grid.
    if (url.pathname === '/api/images' && url.searchParams.get('per_page') !== '1') lists.push(url.searchParams)
  })
  await page.goto(`${server.url}/${query}`)
  await page.locator('.media-item.loaded').first().waitFor()
  return { ...opened, lists }
}

const tileKeys = (page) => page.locator('.media-item').evaluateAll((els) => els.map((e) => e.dataset.imageKey))

test('every tile of the first page shows its thumbnail, and scrolling loads the pages after it', async () => {
  const opened = await openGallery()
  const { page, lists } = opened
  const first = lists[0]
  assert.equal(first.get('page'), '1')
  const perPage = Number(first.get('per_page'))
  assert.ok(perPage < count, `a page (${perPage}) is less than the library (${count})`)
  const expected = await listImages(server, first.toString())
  await until(async () => (await page.locator('.media-item').count()) >= perPage, { what: 'the first page of tiles' })
  const firstPage = expected.images.slice(0, perPage)
  const shownKeys = new Set(await tileKeys(page))
  assert.deepEqual(firstPage.map(keyOf).filter((k) => !shownKeys.has(k)), [], 'every image of page 1 has a tile')

  // Each tile is a lazily loaded image: bring it into view and see the picture decoded. Video
  // thumbnails are not looked into here: the server still writes a placeholder of a few bytes
  // for a clip, which no browser decodes.
  for (const image of firstPage) {
    const key = keyOf(image)
    const tile = page.locator(`.media-item[data-image-key="${key}"]`)
    await tile.scrollIntoViewIfNeeded()
    await page.locator(`.media-item.loaded[data-image-key="${key}"]`).waitFor()
    const shown = await tile.locator('img').first().evaluate((img) => ({ w: img.naturalWidth, src: img.getAttribute('src') }))
    assert.equal(shown.src, image.thumbnail_url)
    if (/\.mp4$/.test(image.original_filename)) {
      assert.equal(await tile.locator('.video-indicator').count(), 1)
      continue
    }
    assert.ok(shown.w > 0, `thumbnail of ${image.original_filename} decoded`)
  }

  const everything = count
  await until(async () => {
    // The page scrolls inside its main column, not the document.
    await page.locator('.load-more-trigger').scrollIntoViewIfNeeded()
    return (await page.locator('.media-item').count()) >= everything
  }, { timeout: 60000, every: 200, what: 'every page loaded by scrolling' }).catch(async (e) => {
    const pagesAsked = lists.map((q) => `${q.get('page')}/${q.get('per_page')}`).join(' ')
    throw new Error(`${e.message}: ${await page.locator('.media-item').count()} tiles, pages ${pagesAsked}`)
  })
  const keys = await tileKeys(page)
  assert.equal(keys.length, everything)
  assert.equal(new Set(keys).size, everything, 'no tile twice')
  const pages = lists.map((q) => Number(q.get('page')))
  const needed = Math.ceil(everything / perPage)
  assert.deepEqual(pages.slice(0, needed), Array.from({ length: needed }, (_, i) => i + 1))

  await page.locator('.media-item').first().scrollIntoViewIfNeeded()
  await mkdir(ARTIFACTS, { recursive: true })
  await page.screenshot({ path: path.join(ARTIFACTS, 'gallery.png') })
  assertClean(opened)
  await page.close()
})

test('the first screen\'s pictures, asked for while the interface loads, show at once; one still on its way fades in', async () => {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  // The early requests are the pictures made in script and not in the page; a fade is an opacity
  // transition run on a tile's picture.
  await page.addInitScript(() => {
    window.__early = []
    window.__faded = []
    const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src')
    Object.defineProperty(HTMLImageElement.prototype, 'src', {
      ...src,
      set(value) {
        if (!this.isConnected) window.__early.push(String(value))
        src.set.call(this, value)
      },
    })
    document.addEventListener('transitionrun', (e) => {
      if (e.target.tagName === 'IMG' && e.propertyName === 'opacity') window.__faded.push(e.target.getAttribute('src'))
    }, true)
  })
  await page.goto(`${server.url}/`)
  const early = await until(() => page.evaluate(() => {
    const tiles = [...document.querySelectorAll('.media-item')]
    const settled = (url) => tiles.some((t) => t.querySelector('img')?.getAttribute('src') === url && t.classList.contains('loaded'))
    return window.__early.length > 0 && window.__early.every(settled) ? window.__early : null
  }), { what: 'the tiles of the pictures asked for early, loaded' })
  const shown = await page.evaluate((urls) => urls.map((url) => {
    const img = [...document.querySelectorAll('.media-item img')].find((i) => i.getAttribute('src') === url)
    return { url, decoded: img.naturalWidth > 0, opacity: getComputedStyle(img).opacity, video: !!img.closest('.media-item').querySelector('.video-indicator') }
  }), early)
  for (const tile of shown.filter((t) => !t.video)) {
    assert.ok(tile.decoded, `${tile.url} decoded`)
    assert.equal(tile.opacity, '1', `${tile.url} fully shown`)
  }
  assert.deepEqual(await page.evaluate(() => window.__faded.filter((u) => window.__early.includes(u))), [], 'no early picture faded in')

  // Further down the page the pictures load as their tiles come near the view: those fade in.
  await page.locator('.media-item').last().scrollIntoViewIfNeeded()
  await until(() => page.evaluate(() => window.__faded.some((u) => !window.__early.includes(u))), { what: 'a later picture fading in' })
  assertClean(opened)
  await page.close()
})

test('sort, favourites and ratings go to the server as queries and the grid shows its answer', async () => {
  const all = (await listImages(server)).images
  // Two favourites and three images rated "x", set through the API.
  const favourites = all.slice(3, 5)
  for (const image of favourites) {
    const r = await server.api('POST', `/images/${image.id}/favorite?directory_id=${image.directory_id}&library_id=${image.library_id}`)
    assert.equal(r.status, 200)
  }
  const rated = all.slice(10, 13)
  for (const image of rated) {
    const r = await server.api('PATCH', `/images/${image.id}/rating?rating=x&directory_id=${image.directory_id}&library_id=${image.library_id}`)
    assert.equal(r.status, 200)
  }

  const opened = await openGallery()
  const { page, lists } = opened
  const lastList = () => lists[lists.length - 1]

  await page.locator('.sort-select').selectOption('oldest')
  await until(() => lastList().get('sort') === 'oldest', { what: 'an oldest-first request' })
  const oldest = await listImages(server, 'sort=oldest')
  await until(async () => (await tileKeys(page))[0] === keyOf(oldest.images[0]), { what: 'the oldest image first' })
  assert.equal(new URL(page.url()).searchParams.get('sort'), 'oldest')

  await page.locator('.filters-toggle').click()
  await page.getByLabel('Favorites').check()
  await until(() => lastList().get('favorites_only') === 'true', { what: 'a favourites request' })
  await until(async () => (await page.locator('.media-item').count()) === 2, { what: 'two favourite tiles' })
  assert.deepEqual((await tileKeys(page)).sort(), favourites.map(keyOf).sort())
  await page.getByLabel('Favorites').uncheck()
  await until(async () => (await page.locator('.media-item').count()) > 2, { what: 'the whole library again' })

  // Ratings are chosen first and searched with the Search button.
  for (const r of ['PG', 'PG13', 'R', 'XXX']) await page.locator('.rating-filter .rating-btn', { hasText: new RegExp(`^${r}$`) }).click()
  const before = lists.length
  await page.getByRole('button', { name: 'Search', exact: true }).click()
  await until(() => lists.length > before && lastList().get('rating') === 'x', { what: 'a request for rating x' })
  await until(async () => (await page.locator('.media-item').count()) === 3, { what: 'the three tiles rated x' })
  assert.deepEqual((await tileKeys(page)).sort(), rated.map(keyOf).sort())
  assert.equal(await page.locator('.media-item .rating-badge.rating-x').count(), 3)
  assertClean(opened)
  await page.close()
})

test('typing in the tag field offers the server\'s own tags, prefix matches first, and picking one filters', async () => {
  // The library's vocabulary, written straight into its main database as tagging would.
  await execFileAsync('sqlite3', [path.join(server.data, 'library.db'),
    "INSERT INTO tags (name, category, post_count) VALUES ('sky_blue', 'general', 5), ('skyline', 'copyright', 3), " +
    "('blue_sky', 'general', 9), ('grass', 'general', 20)"])
  const opened = await openGallery()
  const { page, lists } = opened
  const asked = []
  page.on('request', (r) => {
    const url = new URL(r.url())
    if (url.pathname === '/api/tags/autocomplete') asked.push(url.searchParams.get('q'))
  })
  const field = page.locator('.tag-search-input')
  await field.pressSequentially('sky', { delay: 20 })
  await page.locator('.suggestion-item').nth(2).waitFor()
  // Keys 20 ms apart fall within the field's 150 ms pause, so the whole word is asked for; a busy
  // machine may space two keys wider than that, and a shorter prefix is then asked for first.
  assert.equal(asked.at(-1), 'sky')
  assert.ok(asked.every((q) => 'sky'.startsWith(q)), `asked: ${asked}`)
  assert.deepEqual(await page.locator('.suggestion-item').allTextContents(), ['sky blue (5)', 'skyline (3)', 'blue sky (9)'])
  assert.equal(await page.locator('.suggestion-item.tag-copyright').textContent(), 'skyline (3)')
  // A typed blank stands for the underscore.
  await field.fill('Blue S')
  await until(async () => (await page.locator('.suggestion-item').allTextContents()).join() === 'blue sky (9)', { what: 'the one match of "Blue S"' })
  await page.locator('.suggestion-item').first().click()
  await page.waitForURL((url) => url.searchParams.get('tags') === 'blue_sky')
  await until(() => lists.at(-1)?.get('tags') === 'blue_sky', { what: 'a list request for the tag' })
  assert.equal(await field.inputValue(), '')
  assertClean(opened)
  await page.close()
})
