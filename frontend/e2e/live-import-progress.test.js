// A folder being imported says how far it has come, against the real server: the gallery's banner
// and the folder's card read "Importing n of N" while thumbnails are made, Settings → Tasks counts
// the items rather than the one task, and all of it goes once the import is done. The queue is
// held (paused) while the folder is added and the pages open, so every page follows the import
// from its first report; each page records every text it shows, so a fast pass cannot slip by
// between two looks.
import assert from 'node:assert/strict'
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

// Runs in the page from its first frame: notes when the library's event stream is open, and every
// text the progress places show while they are on screen.
function recordProgressTexts() {
  const Native = window.EventSource
  window.EventSource = class extends Native {
    constructor(url, options) {
      super(url, options)
      if (String(url).includes('/library/events')) this.addEventListener('open', () => { window.__streamOpen = true })
    }
  }
  window.__seen = []
  const places = '.import-progress, .directory-card, .task-row'
  const look = () => {
    for (const el of document.querySelectorAll(places)) {
      if (!el.checkVisibility()) continue
      const text = el.textContent.replace(/\s+/g, ' ').trim()
      if (text && window.__seen.at(-1) !== text && !window.__seen.includes(text)) window.__seen.push(text)
    }
  }
  new MutationObserver(look).observe(document, { subtree: true, childList: true, characterData: true })
}

const seen = (page) => page.evaluate(() => window.__seen)
const importing = /^Importing (\d+) of (\d+)/

async function openRecorded(url, ready) {
  const watched = await newWatchedPage(browser)
  await watched.page.addInitScript(recordProgressTexts)
  await watched.page.goto(url)
  await ready(watched.page)
  await until(() => watched.page.evaluate(() => window.__streamOpen), { what: 'the library event stream' })
  return watched
}

test('an import shows its progress in the gallery, on its card and in the task panel, and the signs go when it is done', async () => {
  const folder = path.join(server.work, 'harbour')
  const count = await makeMediaFolder(folder, { count: 120, prefix: 'harbour', size: 320 })
  await queueAt(true)
  try {
    const added = await server.api('POST', '/directories', { path: folder, name: 'harbour' })
    assert.equal(added.status, 200, JSON.stringify(added.json))

    const gallery = await openRecorded(`${server.url}/`, (p) => p.locator('.gallery-loading').waitFor())
    const cards = await openRecorded(`${server.url}/directories`, (p) => p.locator('.directory-card', { hasText: 'harbour' }).waitFor())
    const panel = await openRecorded(`${server.url}/settings`, async (p) => {
      await p.locator('.settings-tab', { hasText: 'Tasks' }).click()
      await p.locator('.task-queue-panel').waitFor()
    })
    // Nothing is under way yet, and nothing says so.
    for (const { page } of [gallery, cards]) assert.equal(await page.locator('.import-progress, .directory-importing').count(), 0)

    await queueAt(false)
    // Each screen said how far the thumbnails had come, part-way through and counted to the whole.
    const banner = gallery.page.locator('.import-progress')
    await until(async () => (await seen(gallery.page)).some((t) => importing.test(t) && t.includes('harbour')), { timeout: 120000, what: 'the gallery banner' })
    await until(async () => (await seen(cards.page)).some((t) => /harbour.*Importing \d+ of 120/.test(t)), { timeout: 120000, what: 'the card\'s progress' })
    await until(async () => (await seen(panel.page)).some((t) => /Generate Thumbnails.*\d+ of 120 items/.test(t)), { timeout: 120000, what: 'the panel counting items' })
    await shoot(gallery.page, 'import-progress-gallery')

    // Done: the panel names what the import went through, and the signs are gone everywhere.
    await panel.page.locator('.task-row', { hasText: 'Generate Thumbnails' }).filter({ hasText: `${count} items done` }).waitFor({ timeout: 120000 })
    await until(async () => (await banner.count()) === 0, { timeout: 60000, what: 'the banner gone' })
    await until(async () => (await cards.page.locator('.directory-importing').count()) === 0, { timeout: 60000, what: 'the card\'s progress gone' })
    await gallery.page.locator('.media-item').first().waitFor()
    await shoot(panel.page, 'import-progress-tasks')

    const shown = (await seen(gallery.page)).map((t) => t.match(importing)).filter(Boolean)
    assert.ok(shown.some(([, done, total]) => Number(done) < Number(total)), `a count part-way: ${JSON.stringify(shown)}`)
    assert.ok(shown.every(([, , total]) => Number(total) === count), `counted against the folder's ${count} files: ${JSON.stringify(shown)}`)
    assert.equal(await panel.page.locator('.task-row', { hasText: /^Generate Thumbnails.*1 done/ }).count(), 0)
    for (const watched of [gallery, cards, panel]) {
      assertCleanPage(watched)
      await watched.page.close()
    }
  } finally {
    await queueAt(false)
  }
})
