// The gallery while a folder just added is still being scanned, against the real server: it says it
// is loading (never "No images found", nor a count of 0 results) until the scan's pictures are
// drawn, and a scan that finds nothing ends in "No images found" as before. The scan is held in
// the queue (paused) while the gallery opens, as a large folder on a slow disk would be.
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { launchBrowser } from './harness.js'
import { assertCleanPage, makeMediaFolder, newWatchedPage, shoot, startServer, until } from './realServer.js'

let server
let browser

before(async () => {
  server = await startServer()
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const queueAt = async (paused) => {
  const answer = await server.api('POST', `/library/queue/${paused ? 'pause' : 'resume'}`)
  assert.equal(answer.status, 200, JSON.stringify(answer.json))
}

const scansLeft = async () => Number((await server.api('GET', '/library/queue')).json?.pending_by_type?.scan_directory ?? 0)

// Records, from the first frame of the page on, whether it ever showed the empty gallery or a count
// of no results, and when the first tile showed a decoded picture.
function watchEmptyStates() {
  window.__emptySeen = []
  const saw = (text) => window.__emptySeen.includes(text) || window.__emptySeen.push(text)
  const look = () => {
    const empty = document.querySelector('.gallery-empty, .masonry-empty')
    if (empty) saw(empty.textContent)
    const count = document.querySelector('.filters-count')
    if (count && /^0 results?$/.test(count.textContent.trim())) saw(count.textContent.trim())
    const tile = [...document.querySelectorAll('.media-item.loaded img')].find((img) => img.complete && img.naturalWidth > 0)
    if (tile && !window.__drawnAt) window.__drawnAt = performance.now()
    if (!window.__drawnAt) requestAnimationFrame(look)
  }
  requestAnimationFrame(look)
}

test('a scan that finds nothing ends in "No images found"', async () => {
  const folder = path.join(server.work, 'nothing-here')
  await mkdir(folder)
  const added = await server.api('POST', '/directories', { path: folder, name: 'nothing-here' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  const watched = await newWatchedPage(browser)
  const { page } = watched
  await page.goto(`${server.url}/`)
  await page.getByText('No images found').waitFor({ timeout: 30000 })
  assert.equal(await scansLeft(), 0, 'the empty state comes once the scan is over')
  assertCleanPage(watched)
  await page.close()
})

test('right after a folder is added the gallery says it is loading until the scan\'s pictures are drawn', async () => {
  const folder = path.join(server.work, 'new-pictures')
  const count = await makeMediaFolder(folder, { count: 24, prefix: 'fresh', size: 120 })
  await queueAt(true)
  try {
    const added = await server.api('POST', '/directories', { path: folder, name: 'new-pictures' })
    assert.equal(added.status, 200, JSON.stringify(added.json))
    assert.ok(await scansLeft() > 0, 'the scan waits in the queue')

    const watched = await newWatchedPage(browser)
    const { page } = watched
    await page.addInitScript(watchEmptyStates)
    const listed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/images', { timeout: 30000 })
    await page.goto(`${server.url}/`)
    // The list has answered (nothing yet) while the scan waits: a while later the gallery still
    // says it is loading, and never said that nothing was found.
    assert.equal((await (await listed).json()).total, 0)
    await page.waitForTimeout(1500)
    assert.deepEqual(await page.evaluate(() => window.__emptySeen), [], 'no empty state while the scan waits')
    await page.locator('.gallery-loading', { hasText: 'Loading...' }).waitFor()
    await page.locator('.gallery-loading', { hasText: 'Scanning...' }).waitFor()
    await shoot(page, 'scan-state-scanning')

    await queueAt(false)
    await until(() => page.evaluate(() => window.__drawnAt), { timeout: 120000, what: 'a tile with its decoded picture' })
    assert.deepEqual(await page.evaluate(() => window.__emptySeen), [], 'no empty state before the first tile')
    // Every picture of the folder arrives, each decoded.
    await until(async () => (await page.locator('.media-item').count()) >= count, { timeout: 120000, what: `${count} tiles` })
    await until(() => page.evaluate(() => [...document.querySelectorAll('.media-item')].slice(0, 8).every((t) => {
      const img = t.querySelector('img')
      return t.classList.contains('loaded') && img?.complete && img.naturalWidth > 0
    })), { timeout: 60000, what: 'the first tiles decoded' })
    assert.equal(await page.getByText('No images found').count(), 0)
    await shoot(page, 'scan-state-drawn')
    assertCleanPage(watched)
    await page.close()
  } finally {
    await queueAt(false)
  }
})
