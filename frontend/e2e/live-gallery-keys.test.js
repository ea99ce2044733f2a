// The gallery as a keyboard user and a reader of its numbers meet it, against the real server:
// the pager names the items on screen and follows the scroll, Tab reaches the tiles and arrows
// move between them with a visible focus, Enter opens the focused one, an empty view says what to
// do, and at the window's smallest size (800 x 600) no control sits over a tile.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { assertCleanPage, newWatchedPage, shoot, startLiveLibrary, until, visibleTilePositions } from './realServer.js'

let live

before(async () => {
  live = await startLiveLibrary({ name: 'keys', media: { count: 120, prefix: 'key' }, add: true })
  const installed = await live.server.api('POST', '/addons/curation-game/install', {})
  assert.equal(installed.status, 200, JSON.stringify(installed.json))
})
after(async () => {
  await live?.stop()
})

async function openGallery(size = { width: 1280, height: 800 }, query = '') {
  const opened = await newWatchedPage(live.browser)
  await opened.page.setViewportSize(size)
  await opened.page.goto(`${live.server.url}/${query}`)
  await opened.page.locator('.media-item.loaded').first().waitFor()
  return opened
}

const rangeText = (page) => page.locator('.jump-range').textContent().then((t) => t.trim())

test('the pager shows the range of the tiles on screen and follows the scroll', async () => {
  const opened = await openGallery()
  const { page } = opened
  await page.locator('.jump-range', { hasText: 'of' }).waitFor()
  const top = await visibleTilePositions(page)
  assert.equal(top.first, 1)
  await until(async () => (await rangeText(page)) === `1–${top.last} of 120`, { what: `1–${top.last} of 120` })
  assert.equal(await page.getByLabel('Go to item number').getAttribute('placeholder'), '#')
  assert.equal(await page.getByLabel('Go to item number').inputValue(), '')

  await page.locator('.content').evaluate((el) => el.scrollBy(0, 1500))
  await until(async () => {
    const now = await visibleTilePositions(page)
    return now.first > 1 && (await rangeText(page)) === `${now.first}–${now.last} of 120`
  }, { what: 'the range of the scrolled-to tiles' })
  await shoot(page, 'gallery-range-scrolled')
  assertCleanPage(opened)
  await page.close()
})

test('Tab reaches a tile, arrows move the visible focus between tiles, Enter opens the focused one', async () => {
  const opened = await openGallery()
  const { page } = opened
  const focused = () => page.evaluate(() => {
    const el = document.activeElement
    const style = getComputedStyle(el)
    return {
      tile: el.classList.contains('media-item'), position: el.dataset.position ? Number(el.dataset.position) : null,
      name: el.getAttribute('aria-label'), outline: `${style.outlineStyle} ${style.outlineWidth}`, column: [...el.parentElement.parentElement.children].indexOf(el.parentElement),
    }
  })
  let reached = null
  for (let presses = 0; presses < 40 && !reached; presses++) {
    await page.keyboard.press('Tab')
    const now = await focused()
    if (now.tile) reached = now
  }
  assert.ok(reached, 'Tab reaches a tile of the grid')
  assert.equal(reached.position, 0, 'the first tile is the stop at start')
  assert.equal(reached.outline, 'solid 3px', 'the focused tile shows its focus')
  await shoot(page, 'gallery-tile-focused')

  await page.keyboard.press('ArrowRight')
  const right = await focused()
  assert.equal(right.tile, true)
  assert.equal(right.column, reached.column + 1, 'ArrowRight goes to the next column')
  await page.keyboard.press('ArrowDown')
  const below = await focused()
  assert.equal(below.column, right.column, 'ArrowDown stays in the column')
  assert.notEqual(below.position, right.position)
  await page.keyboard.press('ArrowUp')
  assert.equal((await focused()).position, right.position, 'ArrowUp comes back')
  await page.keyboard.press('ArrowDown')

  await page.keyboard.press('Enter')
  await page.locator('.lightbox').waitFor()
  const shown = await page.locator('.lightbox img.lightbox-media').getAttribute('src')
  const listed = await live.server.api('GET', `/images?per_page=200`)
  const image = listed.json.images.find((i) => i.original_filename === below.name)
  assert.ok(image, `the focused tile ${below.name} is an image of the library`)
  assert.ok(shown.includes(`/images/${image.id}/`) || shown.includes(image.file_hash) || shown.endsWith(image.url), `the viewer shows ${below.name} (${shown})`)
  await shoot(page, 'gallery-enter-opened')

  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  assertCleanPage(opened)
  await page.close()
})

test('at 800 x 600 the menu button and Curation Game sit beside the tiles, not over them', async () => {
  const opened = await openGallery({ width: 800, height: 600 })
  const { page } = opened
  await page.getByRole('button', { name: 'Open menu' }).waitFor()
  await page.getByRole('button', { name: 'Open Curation Game' }).waitFor()
  const overlaps = () => page.evaluate(() => {
    const boxes = [...document.querySelectorAll('.masonry-grid .media-item')].map((t) => t.getBoundingClientRect())
    const over = (selector) => {
      const b = document.querySelector(selector).getBoundingClientRect()
      return boxes.filter((t) => t.left < b.right && b.left < t.right && t.top < b.bottom && b.top < t.bottom).length
    }
    return { menu: over('.gallery-menu-btn'), curation: over('.curation-launch') }
  })
  assert.deepEqual(await overlaps(), { menu: 0, curation: 0 })
  await shoot(page, 'gallery-800x600')
  await page.getByRole('button', { name: 'Open menu' }).click()
  await page.locator('.sidebar.mobile-open').waitFor()
  assertCleanPage(opened)
  await page.close()
})

test('a view that finds nothing while a filter is set says to adjust the filters', async () => {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  await page.goto(`${live.server.url}/?filename=nothing-is-called-this`)
  await page.getByText('No images found').waitFor()
  await page.getByText('Try adjusting your search filters or add some directories to watch.').waitFor()
  assert.equal(await page.getByText('Your library is empty').count(), 0)
  assertCleanPage(opened)
  await page.close()
})
