// Settings and Tasks as a person sees them, against the real server: every button of the
// settings tabs is drawn as a button (background, border, padding), the task queue is a table
// with one cell per column, the WD14 panel's actions stand apart, icons are drawn (SVG) and not
// left to an emoji font, the tab stays in the address over a reload, and the addresses offered to
// other devices name the port the server listens on. Screenshots of the screens go to
// build/artifacts for a person to look at.
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { ARTIFACTS, assertCleanPage, clickUntilShown, newWatchedPage, startLiveLibrary, until, visibleTilePositions } from './realServer.js'

let live
const shots = path.join(ARTIFACTS, 'finished-screens')

before(async () => {
  live = await startLiveLibrary({ name: 'media22', media: { count: 60, prefix: 'look' }, add: true })
  await mkdir(shots, { recursive: true })
})
after(async () => {
  await live?.stop()
})

// Characters only an emoji font draws (pictographs, the media-control symbols ⏯ ⏸ and the like).
const EMOJI = /[\u{1F300}-\u{1FAFF}\u{23E9}-\u{23FA}\u{2B50}]/u

const TAB_LABELS = {
  network: 'Network', mobile: 'Mobile', data: 'Data', addons: 'Addons', 'addon-settings': 'Add-on Settings', tasks: 'Tasks',
}

async function openTab(tab, { addons } = {}) {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  await page.setViewportSize({ width: 1400, height: 1000 })
  if (addons) {
    await page.route('**/api/addons', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ addons }) }))
  }
  await page.goto(`${live.server.url}/settings`)
  await page.locator('.settings-tab').getByText(TAB_LABELS[tab], { exact: true }).click()
  await page.locator(`.settings-tab-content[data-tab="${tab}"]`).waitFor()
  return opened
}

// Every visible button of the tab, with the look it was drawn with.
const buttonLooks = (page, tab) => page.locator(`.settings-tab-content[data-tab="${tab}"] button:visible`).evaluateAll((els) =>
  els.map((b) => {
    const s = getComputedStyle(b)
    return {
      text: b.textContent.trim(),
      background: s.backgroundColor,
      border: parseFloat(s.borderTopWidth),
      padding: parseFloat(s.paddingLeft) + parseFloat(s.paddingTop),
    }
  }))

function assertDrawnAsButtons(looks, named) {
  for (const name of named) assert.ok(looks.some((l) => l.text === name), `"${name}" is on the tab: ${JSON.stringify(looks.map((l) => l.text))}`)
  for (const look of looks) {
    assert.notEqual(look.background, 'rgba(0, 0, 0, 0)', `"${look.text}" has a background`)
    assert.ok(look.border > 0, `"${look.text}" has a border`)
    assert.ok(look.padding > 0, `"${look.text}" has padding`)
  }
}

test('every settings tab draws its buttons as buttons', async () => {
  const tabs = [
    ['network', ['Test Port', 'Discover Gateway', 'Save Changes'], '.network-settings .settings-section'],
    ['mobile', ['Show authorization QR'], '.desktop-pairing-panel'],
    ['data', ['Check Migration', 'Delete Source Data'], '.settings-section'],
    ['addons', ['Install'], '.addon-card'],
  ]
  for (const [tab, named, ready] of tabs) {
    const opened = await openTab(tab)
    const { page } = opened
    await page.locator(`.settings-tab-content[data-tab="${tab}"] ${ready}`).first().waitFor()
    await until(async () => {
      const texts = (await buttonLooks(page, tab)).map((l) => l.text)
      return named.every((n) => texts.includes(n))
    }, { what: `the buttons of the ${tab} tab` })
    assertDrawnAsButtons(await buttonLooks(page, tab), named)
    // A panel is a card of the gallery's kind: a filled, bordered, rounded box.
    const panel = await page.locator(`.settings-tab-content[data-tab="${tab}"] .settings-section`).first().evaluate((el) => {
      const s = getComputedStyle(el)
      return { background: s.backgroundColor, radius: parseFloat(s.borderTopLeftRadius), padding: parseFloat(s.paddingTop) }
    })
    assert.equal(panel.background, 'rgb(30, 30, 30)')
    assert.ok(panel.radius >= 8 && panel.padding >= 12, JSON.stringify(panel))
    await page.screenshot({ path: path.join(shots, `settings-${tab}.png`) })
    assertCleanPage(opened)
    await page.close()
  }
})

test('the WD14 panel keeps its actions apart as buttons', async () => {
  const opened = await openTab('addon-settings', { addons: [{ id: 'wd14-sidecar', name: 'WD14 Text Sidecars', installed: true, status: 'stopped' }] })
  const { page } = opened
  const actions = page.locator('.wd14-actions button')
  await actions.first().waitFor()
  assert.deepEqual(await actions.allTextContents(), ['Import', 'Absorb', 'Export'])
  const boxes = await actions.evaluateAll((els) => els.map((b) => b.getBoundingClientRect().toJSON()))
  for (let i = 1; i < boxes.length; i++) assert.ok(boxes[i].left >= boxes[i - 1].right + 4, `a gap before button ${i}: ${JSON.stringify(boxes)}`)
  assertDrawnAsButtons(await buttonLooks(page, 'addon-settings'), ['Import', 'Absorb', 'Export'])
  await page.screenshot({ path: path.join(shots, 'settings-wd14.png'), fullPage: true })
  await page.close()
})

test('the task queue is a table with a cell per column, and Pause is drawn as an icon', async () => {
  const opened = await openTab('tasks')
  const { page } = opened
  const table = page.locator('table.task-table')
  await table.waitFor()
  assert.deepEqual((await table.locator('thead th').allTextContents()).map((t) => t.trim()), ['Type', 'Directory', 'Status', 'Time', 'Actions'])
  const scan = table.locator('tbody tr.task-row', { hasText: 'Scan Directory' })
  await until(async () => /done/.test(await scan.textContent().catch(() => '')), { what: 'the finished scan row' })
  const cells = (await scan.locator('td').allTextContents()).map((t) => t.trim())
  assert.equal(cells.length, 5)
  assert.equal(cells[0], 'Scan Directory')
  assert.equal(cells[1], 'media22')
  assert.equal(await scan.locator('td.task-status .status-badge').textContent(), '1 done')
  assert.equal(await scan.locator('td.task-status .task-total').textContent(), '1 total')
  assert.match(cells[3], /^(<1s|\d+s|\d+m \d+s|\d+h \d+m)$/)
  const padding = await scan.locator('td').first().evaluate((td) => parseFloat(getComputedStyle(td).paddingLeft))
  assert.ok(padding >= 8, `cells are padded (${padding}px)`)

  const pause = page.getByRole('button', { name: 'Pause', exact: true })
  assert.equal(await pause.locator('svg').count(), 1)
  assert.doesNotMatch(await page.locator('.task-queue-panel').innerText(), EMOJI)
  assertDrawnAsButtons(await buttonLooks(page, 'tasks'), ['Pause', 'Clear Completed', 'Reset Queue'])
  await page.screenshot({ path: path.join(shots, 'settings-tasks.png') })
  assertCleanPage(opened)
  await page.close()
})

test('the settings tab stays in the address over a reload', async () => {
  const opened = await openTab('tasks')
  const { page } = opened
  await page.locator('.settings-tab', { hasText: 'Network' }).click()
  await until(() => new URL(page.url()).searchParams.get('tab') === 'network', { what: 'the tab in the address' })
  await page.reload()
  await page.locator('.settings-tab-content[data-tab="network"]:not([hidden])').waitFor()
  assert.equal(await page.locator('.settings-tab.active').textContent(), 'Network')
  await page.locator('.settings-tab', { hasText: 'General' }).click()
  await until(() => !new URL(page.url()).searchParams.has('tab'), { what: 'General without a tab in the address' })
  await page.close()
})

test('the access URL and the legacy QR name the port the server listens on, and the QR has its quiet zone', async () => {
  const network = await openTab('network')
  const url = network.page.locator('.settings-access-url')
  await url.waitFor()
  assert.equal(new URL(await url.textContent()).port, String(live.server.port))
  await network.page.close()

  // While other devices may not reach the server, there is no QR to offer, and no fingerprint
  // is spoken of before one is shown.
  const closed = await openTab('mobile')
  await closed.page.getByText('Enable local network access in Network settings to generate this legacy mobile-connect QR.').waitFor()
  assert.equal(await closed.page.locator('.legacy-qr svg').count(), 0)
  assert.equal(await closed.page.getByText('The QR expires after two minutes', { exact: false }).count(), 1)
  assert.equal(await closed.page.getByText('Approval is bound to the fingerprint shown above', { exact: false }).count(), 0)
  await closed.page.close()

  const opened = await live.server.api('POST', '/network', { local_network_enabled: true })
  assert.equal(opened.status, 200, JSON.stringify(opened.json))
  const mobile = await openTab('mobile')
  const legacy = mobile.page.locator('.legacy-qr')
  await legacy.locator('svg').waitFor()
  const local = (await legacy.locator('.legacy-qr-details').innerText()).match(/Local: (\S+)/)[1]
  assert.equal(new URL(local).port, String(live.server.port))
  // Four empty modules round the code: the dark path starts four modules in.
  const start = await legacy.locator('svg path').last().getAttribute('d')
  const [, x, y] = start.match(/^M(\d+) (\d+)/).map(Number)
  assert.ok(x >= 4 && y >= 4, `the code starts at ${x},${y}`)
  await mobile.page.close()
  await live.server.api('POST', '/network', { local_network_enabled: false })
})

test('the gallery says what its numbers count, and Rescan says that it runs', async () => {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  await page.goto(`${live.server.url}/`)
  await page.locator('.media-item.loaded').first().waitFor()
  // The numbers join the first screen once it is drawn.
  await page.locator('.filters-count').waitFor()
  assert.equal((await page.locator('.filters-toggle').innerText()).replace(/\s+/g, ' ').trim(), 'Filters 60 results')
  const jump = page.locator('.jump-control')
  await jump.locator('.jump-range', { hasText: 'of' }).waitFor()
  // The range is that of the tiles on screen, not of the page loaded; the field holds no number.
  const onScreen = await visibleTilePositions(page)
  assert.equal((await jump.locator('.jump-range').textContent()).trim(), `${onScreen.first}–${onScreen.last} of 60`)
  assert.ok(onScreen.last < 50, `fewer tiles on screen (${onScreen.last}) than loaded`)
  assert.equal(await jump.getByLabel('Go to item number').getAttribute('placeholder'), '#')

  await page.goto(`${live.server.url}/directories`)
  await page.getByText('1 directory', { exact: true }).waitFor()
  await page.locator('.directory-card', { hasText: 'media22' }).getByRole('button', { name: 'Rescan' }).click()
  await page.locator('.toast', { hasText: /Rescan of "media22" queued|A scan of "media22" is already queued or running/ }).waitFor()
  assertCleanPage(opened)
  await page.close()
})

test('the viewer, collections and tasks draw their icons, not emoji', async () => {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  await page.goto(`${live.server.url}/`)
  await clickUntilShown(page.locator('.media-item.loaded').first(), page.locator('.lightbox'))
  const add = page.locator('.lightbox-collection')
  assert.equal(await add.locator('svg').count(), 1)
  assert.doesNotMatch(await page.locator('.lightbox-toolbar').innerText(), EMOJI)
  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })

  assert.equal((await live.server.api('POST', '/collections', { name: 'Trips', description: null })).status < 300, true)
  await page.goto(`${live.server.url}/collections`)
  const remove = page.getByRole('button', { name: 'Delete Trips', exact: true })
  await remove.waitFor()
  assert.equal(await remove.locator('svg').count(), 1)
  assert.doesNotMatch(await page.locator('body').innerText(), EMOJI)
  assertCleanPage(opened)
  await page.close()
})
