// The sidebar where it lies over other things, at the window's small size: the menu drawer is
// opaque in the desktop window (which draws no blur behind it), and the viewer's "Media
// information" button opens the sidebar on the media information, its scroll kept to itself.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { desktopShell } from './desktopShell.js'
import { clickInViewer, clickUntilShown, newWatchedPage, shoot, startLiveLibrary, until } from './realServer.js'

let live

before(async () => {
  live = await startLiveLibrary({ name: 'pictures', media: { count: 80 }, add: true })
})
after(async () => {
  await live?.stop()
})

const alphaOf = (locator) =>
  locator.evaluate((el) => {
    const m = getComputedStyle(el).backgroundColor.match(/rgba?\(([^)]+)\)/)
    const parts = m ? m[1].split(',').map(Number) : []
    return parts.length === 4 ? parts[3] : 1
  })

test('at 800x600 in the window the drawer hides the gallery, and the viewer menu opens on the media information', async () => {
  const watched = await newWatchedPage(live.browser)
  const { page } = watched
  await page.setViewportSize({ width: 800, height: 600 })
  await desktopShell(page, live.server)
  await page.goto(`${live.server.url}/`)
  await page.locator('.masonry-grid .media-item.loaded').first().waitFor()

  await page.getByRole('button', { name: 'Open menu' }).click()
  const sidebar = page.locator('.sidebar.mobile-open')
  await sidebar.waitFor()
  await until(async () => (await sidebar.evaluate((el) => el.getBoundingClientRect().left)) >= 0, { what: 'the drawer in place' })
  assert.equal(await alphaOf(sidebar), 1, 'the drawer is opaque')
  await shoot(page, 'sidebar-drawer-800')
  await page.getByRole('button', { name: 'Close menu' }).click()
  await page.locator('.sidebar.mobile-open').waitFor({ state: 'detached' })

  await clickUntilShown(page.locator('.masonry-grid .media-item.loaded').nth(4), page.locator('.lightbox img.lightbox-media'))
  const before = await page.evaluate(() => window.scrollY)
  await clickInViewer(page, page.getByRole('button', { name: 'Media information' }))
  const over = page.locator('.sidebar.lightbox-mode.lightbox-hover')
  await over.waitFor()
  const info = over.locator('.image-info')
  // In sight: its top inside the sidebar, and as much of it below as the sidebar has room for.
  await until(async () => {
    const [box, panel] = await Promise.all([info.boundingBox(), over.boundingBox()])
    return box && panel && box.y >= panel.y && box.y + Math.min(box.height, panel.height) <= panel.y + panel.height + 1
  }, { what: 'the media information in sight in the sidebar' })
  await shoot(page, 'sidebar-media-info-800')

  // Scrolling the sidebar past its end leaves the gallery where it was.
  const panel = await over.boundingBox()
  await page.mouse.move(panel.x + panel.width / 2, panel.y + panel.height / 2)
  for (let i = 0; i < 6; i++) await page.mouse.wheel(0, 800)
  await until(async () => over.evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1), { what: 'the sidebar at its end' })
  await page.mouse.wheel(0, 800)
  assert.equal(await page.evaluate(() => window.scrollY), before, 'the gallery did not scroll')
  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })
  await page.close()
})
