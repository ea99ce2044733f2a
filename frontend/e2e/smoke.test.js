import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { after, before, test } from 'node:test'
import { launchBrowser, scriptApi, startPreview } from './harness.js'

let site
let browser
const icon = await readFile(new URL('../public/icon.png', import.meta.url))

before(async () => {
  site = await startPreview()
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await site?.close()
})

// Two images with the same id in two directories: only the full key tells them apart.
const images = [
  { id: 5, directory_id: 1, library_id: 'primary', filename: 'a.png', width: 400, height: 300, rating: 'pg', thumbnail_url: '/thumbnails/a.webp?directory_id=1', url: '/api/images/5/file?directory_id=1' },
  { id: 5, directory_id: 2, library_id: 'primary', filename: 'b.png', width: 300, height: 400, rating: 'r', thumbnail_url: '/thumbnails/b.webp?directory_id=2', url: '/api/images/5/file?directory_id=2' },
]

const API = {
  '/api/images': { images, total: 2, page: 1 },
  '/api/tags': { tags: [{ name: 'blue_sky', category: 'general', post_count: 2 }] },
  '/api/library/stats': {},
  '/api/library/events': 204,
  '/api/addons': [],
  '/api/directories': [],
  '/api/settings/saved-searches': { searches: [] },
  '/api/settings/family-mode': { enabled: false, is_locked: false },
  '/api/watch-history/continue-watching': { items: [] },
}

test('the gallery loads under the window policy, keys tiles by image key and selects both', async () => {
  const page = await browser.context.newPage()
  const problems = []
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()))
  page.on('pageerror', (e) => problems.push(e.message))
  const scripts = []
  page.on('request', (r) => r.resourceType() === 'script' && scripts.push(new URL(r.url()).pathname))
  await page.route('**/thumbnails/**', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: icon }))
  const api = await scriptApi(page, API)

  await page.goto(`${site.url}/`)
  await page.locator('.media-item.loaded').nth(1).waitFor()
  assert.equal(await page.title(), 'Mirrowdale')

  const keys = await page.locator('.media-item').evaluateAll((els) => els.map((e) => e.dataset.imageKey).sort())
  assert.deepEqual(keys, ['primary:1:5', 'primary:2:5'])

  const list = api.find((u) => u.pathname === '/api/images')
  assert.equal(list.search, '?rating=pg%2Cpg13%2Cr%2Cx%2Cxxx&sort=newest&page=1&per_page=' + list.searchParams.get('per_page'))

  await page.getByRole('button', { name: 'Select' }).click()
  await page.locator('.media-item').nth(0).click()
  await page.locator('.media-item').nth(1).click()
  await page.locator('.batch-count', { hasText: '2 selected' }).waitFor()

  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('desktop-app')), false)
  assert.deepEqual(scripts.filter((s) => /\/(core|event|window|dialog|opener|hls)-/.test(s)), [], 'no shell or player module in a browser')
  // The scripted event stream ends at once, which the page reports and retries.
  assert.deepEqual(problems.filter((p) => !p.startsWith('[SSE] Connection error')), [])
  await page.close()
})

test('a client-side route is served the page and shows its screen', async () => {
  const page = await browser.context.newPage()
  await scriptApi(page, API)
  await page.goto(`${site.url}/settings`)
  await page.locator('.settings-tab', { hasText: 'Add-on Settings' }).waitFor()
  await page.locator('.nav-link.active', { hasText: 'Settings' }).waitFor()
  await page.close()
})

test('saved filters fill a bare URL before the first load', async () => {
  const page = await browser.context.newPage()
  await page.route('**/thumbnails/**', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: icon }))
  const api = await scriptApi(page, API)
  await page.goto(`${site.url}/settings`)
  await page.evaluate(() => localStorage.setItem('mirrowdale_filters', JSON.stringify({ rating: 'pg', sort: 'oldest', groupByFolders: false })))
  await page.goto(`${site.url}/`)
  await page.locator('.media-item').first().waitFor()
  assert.equal(new URL(page.url()).search, '?rating=pg&sort=oldest')
  const lists = api.filter((u) => u.pathname === '/api/images')
  assert.equal(lists[0].searchParams.get('rating'), 'pg')
  assert.equal(lists[0].searchParams.get('sort'), 'oldest')
  await page.close()
})

test('tag search waits 150 ms after the last key, then Down and Enter choose a suggestion', async () => {
  const page = await browser.context.newPage()
  await page.clock.install()
  await page.route('**/thumbnails/**', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: icon }))
  const asked = []
  const api = await scriptApi(page, {
    ...API,
    '/api/tags/autocomplete': (url) => {
      asked.push(url.searchParams.get('q'))
      return [{ name: 'blue_sky', category: 'general', post_count: 2 }, { name: 'blue_sea', category: 'general', post_count: 1 }]
    },
  })
  await page.goto(`${site.url}/`)
  await page.locator('.media-item').first().waitFor()
  const field = page.locator('.tag-search-input')
  await field.click()
  // From here the page's time moves only when the test says so.
  await page.clock.pauseAt(Date.now() + 5000)
  await field.press('b')
  await page.clock.runFor(100)
  await field.press('l')
  await page.clock.runFor(100)
  await field.press('u')
  await page.clock.runFor(149)
  assert.deepEqual(asked, [], 'nothing while the typing goes on')
  await page.clock.runFor(1)
  await page.locator('.suggestion-item').nth(1).waitFor()
  assert.deepEqual(asked, ['blu'])
  await field.press('ArrowDown')
  await field.press('ArrowDown')
  await page.locator('.suggestion-item.selected', { hasText: 'blue sea' }).waitFor()
  await field.press('Enter')
  await page.waitForURL((url) => url.searchParams.get('tags') === 'blue_sea')
  // The new list request can reach the route a little after the URL changes on a busy machine.
  const tagged = () => api.filter((u) => u.pathname === '/api/images').at(-1)?.searchParams.get('tags')
  for (const end = Date.now() + 30000; tagged() !== 'blue_sea' && Date.now() < end;) {
    await page.clock.runFor(50)
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  assert.equal(tagged(), 'blue_sea')
  assert.equal(await field.inputValue(), '')
  await page.close()
})
