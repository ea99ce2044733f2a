// The gallery against the real server: a library ingested from a generated folder, paged,
// filtered and sorted by the server, and followed live through the library event stream.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import {
  ARTIFACTS, assertCleanPage as assertClean, imageKey as keyOf, listImages, newWatchedPage, shoot, startLiveLibrary, until,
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

test('a tile whose picture the page already holds shows it at once; one still on its way fades in', async () => {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  // Each tile picture put on the page is marked when its picture was there already: asked for
  // early in script (a picture made off the page) and complete, or loaded by an earlier tile. A
  // fade is an opacity transition run on a tile's picture.
  await page.addInitScript(() => {
    const early = new Map()
    const loaded = new Set()
    const there = new WeakSet()
    window.__fades = { there: 0, fadedThere: [], fadedOther: 0 }
    const src = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, 'src')
    Object.defineProperty(HTMLImageElement.prototype, 'src', {
      ...src,
      set(value) {
        if (!this.isConnected) early.set(String(value), this)
        src.set.call(this, value)
      },
    })
    document.addEventListener('load', (e) => {
      if (e.target.tagName === 'IMG' && e.target.closest('.media-item')) loaded.add(e.target.getAttribute('src'))
    }, true)
    new MutationObserver((records) => {
      for (const r of records) {
        for (const n of r.addedNodes) {
          if (n.nodeType !== 1) continue
          for (const img of n.matches('.media-item img') ? [n] : n.querySelectorAll('.media-item img')) {
            const url = img.getAttribute('src')
            const asked = early.get(url)
            if (loaded.has(url) || (asked?.complete && asked.naturalWidth > 0)) {
              there.add(img)
              window.__fades.there += 1
            }
          }
        }
      }
    }).observe(document, { childList: true, subtree: true })
    document.addEventListener('transitionrun', (e) => {
      if (e.target.tagName !== 'IMG' || e.propertyName !== 'opacity' || !e.target.closest('.media-item')) return
      if (there.has(e.target)) window.__fades.fadedThere.push(e.target.getAttribute('src'))
      else window.__fades.fadedOther += 1
    }, true)
  })
  const fades = () => page.evaluate(() => window.__fades)
  const firstScreenLoaded = () => until(() => page.evaluate(() => {
    const tiles = [...document.querySelectorAll('.masonry-grid .media-item')].filter((t) => t.getBoundingClientRect().top < innerHeight)
    return tiles.length > 0 && tiles.every((t) => t.classList.contains('loaded') || t.classList.contains('thumbnail-failed'))
  }), { what: 'the first screen\'s tiles loaded' })

  await page.goto(`${server.url}/`)
  await firstScreenLoaded()
  // Whether the early pictures beat their tiles depends on the machine; those that did show at once.
  assert.deepEqual((await fades()).fadedThere, [], 'no picture that was there faded in')

  // To the settings and back: the gallery draws its tiles again, each picture one the page holds.
  const before = (await fades()).there
  await page.locator('.sidebar a[href="/settings"]').first().click()
  await page.waitForURL((url) => url.pathname === '/settings')
  await page.locator('h1:text-is("Settings")').waitFor()
  assert.equal(await page.locator('.masonry-grid').count(), 0, 'the gallery has left the page')
  await page.goBack()
  await page.waitForURL((url) => url.pathname === '/')
  await firstScreenLoaded()
  const back = await fades()
  assert.ok(back.there > before, `the tiles drawn again found their pictures (${back.there - before})`)
  assert.deepEqual(back.fadedThere, [], 'no picture that was there faded in')
  const shown = await page.locator('.masonry-grid .media-item.loaded img').first().evaluate((img) => ({
    decoded: img.naturalWidth > 0, opacity: getComputedStyle(img).opacity,
  }))
  assert.deepEqual(shown, { decoded: true, opacity: '1' })

  // Further down the page the pictures load as their tiles come near the view: those fade in.
  const other = back.fadedOther
  await page.locator('.media-item').last().scrollIntoViewIfNeeded()
  await until(async () => (await fades()).fadedOther > other, { what: 'a picture on its way fading in' })
  assert.deepEqual((await fades()).fadedThere, [])
  assertClean(opened)
  await page.close()
})

test('the first screen\'s pictures show at once, even when they arrive after their tiles', async () => {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  // The pictures are held back, so the grid has drawn its tiles before any of them arrives.
  await page.route('**/api/images/*/thumbnail*', async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 500))
    await route.continue()
  })
  await page.addInitScript(() => {
    window.__faded = []
    document.addEventListener('transitionrun', (e) => {
      if (e.target.tagName === 'IMG' && e.propertyName === 'opacity' && e.target.closest('.media-item')) {
        window.__faded.push(e.target.getAttribute('src'))
      }
    }, true)
  })
  await page.goto(`${server.url}/`)
  await page.locator('.masonry-grid .media-item.loading').first().waitFor()
  const firstScreen = () => page.evaluate(() => [...document.querySelectorAll('.masonry-grid .media-item')]
    .filter((t) => t.getBoundingClientRect().top < innerHeight)
    .map((t) => ({ loaded: t.classList.contains('loaded') })))
  await until(async () => {
    const tiles = await firstScreen()
    return tiles.length > 0 && tiles.every((t) => t.loaded)
  }, { what: 'the first screen\'s tiles loaded' })
  const shown = await page.evaluate(() => [...document.querySelectorAll('.masonry-grid .media-item.loaded img')]
    .filter((img) => img.getBoundingClientRect().top < innerHeight)
    .map((img) => ({ src: img.getAttribute('src'), decoded: img.naturalWidth > 0, opacity: getComputedStyle(img).opacity })))
  assert.ok(shown.length > 0)
  const faded = new Set(await page.evaluate(() => window.__faded))
  assert.deepEqual(shown.filter((p) => faded.has(p.src)).map((p) => p.src), [], 'no picture of the first screen faded in')
  assert.deepEqual(shown.filter((p) => !p.decoded || p.opacity !== '1'), [], 'each is drawn in full')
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

test('filters restored from an earlier visit say so while the filter section is closed', async () => {
  const all = (await listImages(server)).images
  const adult = all[20]
  const rated = await server.api('PATCH', `/images/${adult.id}/rating?rating=r&directory_id=${adult.directory_id}&library_id=${adult.library_id}`)
  assert.equal(rated.status, 200)
  const narrowed = await listImages(server, 'rating=pg,pg13')
  assert.ok(narrowed.total < count, 'the narrowed ratings leave media out')

  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  await page.goto(`${server.url}/settings`)
  await page.evaluate(() => {
    localStorage.setItem('filtersExpanded', 'false')
    localStorage.setItem('mirrowdale_filters', JSON.stringify({ rating: 'pg,pg13', sort: 'newest', groupByFolders: false }))
  })
  await page.goto(`${server.url}/`)
  await page.locator('.media-item.loaded').first().waitFor()
  const summary = page.locator('.active-filters')
  await summary.waitFor()
  assert.equal((await summary.innerText()).replace(/\s+/g, ' ').trim(), 'Filtered by Rating: PG, PG13')
  await until(async () => (await page.locator('.filters-count').innerText()).startsWith(`${narrowed.total.toLocaleString('en-US')} `),
    { what: 'the narrowed count beside Filters' })
  await shoot(page, 'gallery-restored-filter')
  // Opening the section shows the choice itself; clearing it brings everything back and the
  // words go.
  await page.locator('.filters-toggle').click()
  assert.equal(await summary.count(), 0)
  await page.locator('.filters-toggle').click()
  await page.getByRole('button', { name: 'Clear', exact: true }).click()
  await until(async () => (await summary.count()) === 0, { what: 'no filter named once cleared' })
  await until(async () => (await page.locator('.filters-count').innerText()).startsWith(`${count.toLocaleString('en-US')} `),
    { what: 'the whole library counted again' })
  assertClean(opened)
  await page.evaluate(() => localStorage.removeItem('mirrowdale_filters'))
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
