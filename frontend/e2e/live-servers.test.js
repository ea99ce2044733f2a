// The settings screen's servers tab in the desktop window against two real servers: the
// window's own and a second one it is told about by address.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { acceptAppDialogs, launchBrowser, watchNativeDialogs } from './harness.js'
import { desktopShell } from './desktopShell.js'
import { newWatchedPage, startServer } from './realServer.js'

let local
let other
let browser

before(async () => {
  ;[local, other] = await Promise.all([startServer(), startServer()])
  browser = await launchBrowser()
  // The window talks to other servers on this machine; Chromium asks the user for that first.
  await browser.context.grantPermissions(['local-network-access'])
})
after(async () => {
  await browser?.close()
  await Promise.all([local?.stop(), other?.stop()])
})

async function openServersTab(page) {
  await page.locator('.settings-tab', { hasText: 'Servers' }).click()
  const tab = page.locator('.settings-tab-content[data-tab="servers"]')
  await tab.locator('.server-list').waitFor()
  return tab
}

const card = (tab, name) => tab.locator('.server-card', { has: tab.page().locator('.server-name', { hasText: new RegExp(`^${name}$`) }) })

test('servers are added after a connection test, switched between, and removed', async () => {
  const { page } = await newWatchedPage(browser)
  await desktopShell(page, local)
  const native = watchNativeDialogs(page)
  const dialogs = await acceptAppDialogs(page)
  await page.goto(`${local.url}/settings`)
  let tab = await openServersTab(page)
  await card(tab, 'This Device').getByText('Embedded local backend').waitFor()
  await card(tab, 'This Device').locator('.active-badge', { hasText: 'Active' }).waitFor()

  // An address typed loosely is tested and written back in its full form.
  await tab.getByRole('button', { name: '+ Add' }).click()
  const form = tab.getByRole('dialog', { name: 'Add Server' })
  const save = form.getByRole('button', { name: 'Save' })
  assert.equal(await form.getByRole('button', { name: 'Test Connection' }).isDisabled(), true)
  await form.getByLabel('Server URL').fill(`127.0.0.1:${other.port}/`)
  assert.equal(await save.isDisabled(), true, 'saving needs a successful test')
  await form.getByRole('button', { name: 'Test Connection' }).click()
  await form.getByText('Connection successful!').waitFor()
  assert.equal(await form.getByLabel('Server URL').inputValue(), other.url)
  await save.click()
  await card(tab, '127.0.0.1').getByText('Connected', { exact: true }).waitFor()
  await card(tab, '127.0.0.1').getByText(other.url).waitFor()

  // Nothing listens on the primary address: an error, then the fallback answers.
  await tab.getByRole('button', { name: '+ Add' }).click()
  await form.getByLabel('Server URL').fill('127.0.0.1:9')
  await form.getByRole('button', { name: 'Test Connection' }).click()
  await form.locator('.test-result.error', { hasText: /^Error: / }).waitFor()
  assert.equal(await save.isDisabled(), true)
  await form.getByLabel('Fallback URL (optional)').fill(`127.0.0.1:${other.port}`)
  await form.getByLabel('Name (optional)', { exact: true }).fill('Attic')
  await form.getByRole('button', { name: 'Test Connection' }).click()
  await form.getByText('Connection successful (via fallback URL)!').waitFor()
  await save.click()
  await card(tab, 'Attic').getByText('Connection failed', { exact: true }).waitFor()
  const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('mirrowdale_servers')))
  assert.deepEqual(stored.map((s) => [s.name, s.url, s.fallbackUrl]), [
    ['127.0.0.1', other.url, null],
    ['Attic', 'http://127.0.0.1:9', other.url],
  ])

  // The first server saved became the one in use; choosing a card switches, kept across the
  // reload it causes.
  await card(tab, '127.0.0.1').locator('.active-badge', { hasText: 'Active' }).waitFor()
  await Promise.all([page.waitForEvent('load'), card(tab, 'This Device').getByRole('button', { name: 'Use server' }).click()])
  tab = await openServersTab(page)
  await card(tab, 'This Device').locator('.active-badge').waitFor()
  assert.equal(await card(tab, '127.0.0.1').locator('.active-badge').count(), 0)
  await Promise.all([page.waitForEvent('load'), card(tab, '127.0.0.1').locator('.server-name').click()])
  tab = await openServersTab(page)
  await card(tab, '127.0.0.1').locator('.active-badge', { hasText: 'Active' }).waitFor()
  assert.equal(await card(tab, 'This Device').getByRole('button', { name: 'Use server' }).count(), 1)

  await card(tab, 'Attic').getByRole('button', { name: 'Delete' }).click()
  await card(tab, 'Attic').waitFor({ state: 'detached' })
  assert.deepEqual(dialogs, [{ title: 'Remove this server?', text: '', confirm: 'Remove Server' }])
  assert.deepEqual(native, [])

  // Back and forth between tabs, and a reload at the settings address, keep the list.
  await page.locator('.settings-tab', { hasText: 'Mobile' }).click()
  await page.reload()
  tab = await openServersTab(page)
  await card(tab, '127.0.0.1').waitFor()
  assert.equal(await tab.locator('.server-card').count(), 2)
  await page.close()
})

test('in a plain browser the tab says the page uses the server that hosts it', async () => {
  const { page } = await newWatchedPage(browser)
  await page.goto(`${local.url}/settings`)
  await page.locator('.settings-tab', { hasText: 'Servers' }).click()
  await page.getByText('Running as web app - connects to the server that hosts it.').waitFor()
  await page.close()
})
