// A settings tab is addressable by its path as well as by "?tab=": opened, reloaded and reached
// with Back and Forward, against the real server; a tab that does not exist is not found.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser } from './harness.js'
import { newWatchedPage, shoot, startServer } from './realServer.js'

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

const shownTab = (page) => page.locator('.settings-tab-content:not([hidden])').getAttribute('data-tab')

test('/settings/{tab} opens that tab, also after a reload and through Back and Forward', async () => {
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/`)
  await page.locator('.sidebar').waitFor()
  for (const [address, tab] of [['/settings/network', 'network'], ['/settings/tasks', 'tasks'], ['/settings?tab=mobile', 'mobile']]) {
    await page.goto(`${server.url}${address}`)
    await page.locator(`.settings-tab-content[data-tab="${tab}"]:not([hidden])`).waitFor({ state: 'attached' })
    await page.locator('.settings-tab.active', { hasText: tab === 'tasks' ? 'Tasks' : tab === 'network' ? 'Network' : 'Mobile' }).waitFor()
    await page.reload()
    await page.locator(`.settings-tab-content[data-tab="${tab}"]:not([hidden])`).waitFor({ state: 'attached' })
    assert.equal(await shownTab(page), tab)
  }
  await shoot(page, 'settings-by-path')
  await page.goBack()
  await page.locator('.settings-tab-content[data-tab="tasks"]:not([hidden])').waitFor({ state: 'attached' })
  await page.goForward()
  await page.locator('.settings-tab-content[data-tab="mobile"]:not([hidden])').waitFor({ state: 'attached' })
  assert.equal(await page.getByText('Page not found').count(), 0)

  await page.goto(`${server.url}/settings/nowhere`)
  await page.getByRole('heading', { name: 'Page not found' }).waitFor()
  await page.close()
})
