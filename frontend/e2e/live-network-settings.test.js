// The settings screen's network tab against the real server: what a person changes there is
// stored by the server and still shown after a reload; a change undone leaves nothing to save.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser } from './harness.js'
import { newWatchedPage, shoot, startServer, until } from './realServer.js'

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

test('the network tab stores a port and a login level, and a port test answers under its own port', async () => {
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/settings`)
  await page.locator('.settings-tab', { hasText: 'Network' }).click()
  const tab = page.locator('.settings-tab-content[data-tab="network"]')
  const save = tab.getByRole('button', { name: 'Save Changes' })
  const localPort = tab.getByLabel('Local Port:')
  await localPort.waitFor()
  assert.equal(await localPort.inputValue(), '8790')
  assert.equal(await tab.getByLabel('Allow settings access from LAN').isDisabled(), true)
  // The tab names the port the server really runs on, beside the stored one that it does not use,
  // and says who may change things from elsewhere as the Users tab grants it.
  const running = new URL(server.url).port
  assert.equal((await tab.locator('.network-serving-port').innerText()).trim(),
    `The server runs on port ${running}; the saved Local Port below (8790) is not the port it listens on.`)
  await tab.getByText('Remote access is read-only, except for accounts allowed to make changes in the Users tab.', { exact: false }).waitFor()
  assert.equal(await tab.getByText('read-only for security', { exact: false }).count(), 0)
  assert.equal(await tab.locator('.restrictions-list .limited').allInnerTexts().then((t) => t.join('|')),
    '◐ Add or remove directories|◐ Delete images|◐ Modify tags or ratings')
  await shoot(page, 'settings-network')

  await localPort.fill('9123')
  await localPort.press('Enter')
  assert.equal(await save.isDisabled(), false)
  await localPort.fill('8790')
  await localPort.press('Enter')
  assert.equal(await save.isDisabled(), true, 'a port changed back leaves nothing to save')

  await tab.getByLabel('Enable local network access').check()
  await tab.getByLabel('Allow settings access from LAN').check()
  await tab.getByText('✓ Change settings (LAN only)').waitFor()
  await localPort.fill('9123')
  await localPort.press('Enter')
  await tab.getByLabel('Require authentication for:').selectOption({ label: 'Public internet only' })
  await save.click()
  await tab.getByText('Restart required for changes to take effect').waitFor()
  const stored = await until(async () => {
    const { json } = await server.api('GET', '/network')
    return json?.settings?.local_port === 9123 && json.settings
  }, { what: 'the stored network settings' })
  assert.equal(stored.auth_required_level, 'public')
  assert.equal(stored.local_network_enabled, true)

  await tab.locator('.port-test-btn').first().click()
  await tab.locator('.port-test-result').waitFor()
  assert.equal(await tab.locator('.port-test-result').count(), 1, 'only the tested port shows a result')

  await page.reload()
  await page.locator('.settings-tab', { hasText: 'Network' }).click()
  const again = page.locator('.settings-tab-content[data-tab="network"]')
  await again.getByLabel('Local Port:').waitFor()
  assert.equal(await again.getByLabel('Local Port:').inputValue(), '9123')
  assert.equal(await again.getByLabel('Enable local network access').isChecked(), true)
  assert.equal(await again.getByLabel('Require authentication for:').inputValue(), 'public')
  await page.close()
})
