// Desktop authorization driven by both web interfaces: a desktop window on one server shows its
// authorization QR; a phone app signed in to two servers scans it, authorizes the desktop for
// one of them, and the desktop exchanges that server's grant for a token of its own.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser } from './harness.js'
import { desktopShell, phoneApp } from './desktopShell.js'
import { newWatchedPage, startServer } from './realServer.js'

let desktop
let home
let browser

before(async () => {
  ;[desktop, home] = await Promise.all([startServer(), startServer()])
  browser = await launchBrowser()
  await browser.context.grantPermissions(['local-network-access'])
})
after(async () => {
  await browser?.close()
  await Promise.all([desktop?.stop(), home?.stop()])
})

// A device token for the phone, from the server's own mobile-connect handshake.
async function phoneToken(server) {
  const { json: qr } = await server.api('GET', '/network/qr-data')
  const { status, json } = await server.api('POST', '/network/verify-handshake', { nonce: qr.nonce })
  assert.equal(status, 200, JSON.stringify(json))
  return json
}

test('a phone authorizes a desktop for the one server it picks', async () => {
  const [atHome, atDesktop] = await Promise.all([phoneToken(home), phoneToken(desktop)])
  const saved = [
    { id: atHome.serverId, name: 'Home', url: home.url, token: atHome.token },
    { id: atDesktop.serverId, name: 'Studio box', url: desktop.url, token: atDesktop.token },
  ]

  const desk = await newWatchedPage(browser)
  await desktopShell(desk.page, desktop)
  await desk.page.goto(`${desktop.url}/settings`)
  await desk.page.locator('.settings-tab', { hasText: 'Mobile' }).click()
  const panel = desk.page.locator('.settings-tab-content[data-tab="mobile"]')
  await panel.getByLabel('Desktop name').fill('Studio')
  const created = desk.page.waitForResponse((r) => r.url().endsWith('/desktop-sessions') && r.request().method() === 'POST')
  await panel.getByRole('button', { name: 'Show authorization QR' }).click()
  const session = await (await created).json()

  const phone = await newWatchedPage(browser)
  await phoneApp(phone.page, home, saved)
  await phone.page.goto(`${home.url}/`)
  const select = phone.page.locator('.server-select-screen')
  await select.getByText('Select a server to connect').waitFor()
  await select.locator('.server-select-card', { hasText: 'Home' }).locator('.status-dot[title="Online"]').waitFor()

  // A text that is not a QR of ours is refused with its reason.
  await phone.page.evaluate(() => { window.__qrText = '{"type":"wifi"}' })
  await select.getByRole('button', { name: 'Scan QR' }).click()
  await select.locator('.scan-error', { hasText: 'Not a Mirrowdale QR code' }).waitFor()
  await select.locator('.scan-error').getByRole('button', { name: 'Dismiss' }).click()

  await phone.page.evaluate((text) => { window.__qrText = text }, JSON.stringify(session))
  await select.getByRole('button', { name: 'Scan QR' }).click()
  const dialog = phone.page.getByRole('dialog', { name: 'Authorize this desktop' })
  await dialog.getByText('Studio', { exact: true }).waitFor()
  await dialog.getByText(`Desktop destination: ${session.callbackUrls.join(', ')}`).waitFor()
  const authorize = dialog.locator('.pairing-authorize')
  assert.equal(await authorize.textContent(), 'Authorize 0 servers')
  assert.equal(await authorize.isDisabled(), true)
  await dialog.locator('.pairing-server-choice', { hasText: 'Home' }).getByRole('checkbox').check()
  assert.equal(await authorize.textContent(), 'Authorize 1 server')
  await authorize.click()
  await dialog.locator('.pairing-phone-results .success', { hasText: 'Home: authorized' }).waitFor()
  await dialog.getByRole('button', { name: 'Done' }).click()
  await dialog.waitFor({ state: 'detached' })

  // The desktop sees exactly the server the phone chose, and connects to it.
  await panel.getByText('Confirm servers on this desktop').waitFor()
  const pending = panel.locator('.pairing-outcome.pending')
  assert.equal(await pending.count(), 1)
  await pending.getByText(home.url).waitFor()
  await pending.getByRole('button', { name: 'Connect server' }).click()
  await panel.getByText('1 server connected to “Studio”').waitFor()
  const token = await desk.page.evaluate((id) => window.__stored[id]?.token, atHome.serverId)
  assert.ok(token)
  assert.notEqual(token, atHome.token, 'the desktop has its own credential, not the phone’s')
  const media = await fetch(`${home.url}/api/users/media-token`, { headers: { authorization: `Bearer ${token}` } })
  assert.equal(media.status, 200)
  const { json } = await home.api('GET', '/device-pairing/devices')
  assert.deepEqual(json.devices.filter((d) => d.displayName === 'Studio').length, 1)
  await phone.page.close()
  await desk.page.close()
})
