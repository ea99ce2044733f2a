// The settings screen's mobile tab against the real server: a desktop shows its authorization
// QR, a phone (played here by the test, with the page's own pairing code) vouches for it with a
// grant, the desktop exchanges the grant for its own device token, and the host revokes it.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { acceptAppDialogs, launchBrowser, watchNativeDialogs } from './harness.js'
import { desktopShell } from './desktopShell.js'
import { newWatchedPage, startServer, until } from './realServer.js'
import { sealPairingPayload, verifyDesktopCallback } from '../src/lib/pairing.js'

let server
let browser
let bearer

before(async () => {
  server = await startServer()
  browser = await launchBrowser()
  const created = await server.api('POST', '/users', { username: 'owner', password: 'Sunflower7', can_write: true })
  assert.equal(created.status, 200, JSON.stringify(created.json))
  const login = await server.api('POST', '/users/login', { username: 'owner', password: 'Sunflower7' })
  bearer = `Bearer ${login.json.token}`
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const call = async (method, url, body, headers = {}) => {
  const res = await fetch(url, {
    method,
    headers: { ...(body === undefined ? {} : { 'content-type': 'application/json' }), ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  return { status: res.status, json: text ? JSON.parse(text) : null }
}

const sessionStatus = async (session) =>
  (await call('GET', `${server.url}/api/device-pairing/desktop-sessions/${session.sessionId}`, undefined, {
    'x-mirrowdale-pairing-secret': session.sessionSecret,
  })).status

async function openMobileTab(page) {
  await page.locator('.settings-tab', { hasText: 'Mobile' }).click()
  const tab = page.locator('.settings-tab-content[data-tab="mobile"]')
  await tab.getByText('Connect servers from phone').waitFor()
  return tab
}

async function showQr(page, tab) {
  const created = page.waitForResponse((r) => r.url().endsWith('/api/device-pairing/desktop-sessions') && r.request().method() === 'POST')
  await tab.getByRole('button', { name: 'Show authorization QR' }).click()
  const session = await (await created).json()
  await tab.getByText(/Expires in \d+s/).waitFor()
  return session
}

test('a phone authorizes this desktop, the desktop connects, and the host revokes it', async () => {
  const { page, problems } = await newWatchedPage(browser)
  await desktopShell(page, server)
  const native = watchNativeDialogs(page)
  const dialogs = await acceptAppDialogs(page)
  await page.goto(`${server.url}/settings`)
  const tab = await openMobileTab(page)
  const name = tab.getByLabel('Desktop name')
  await name.fill('   ')
  assert.equal(await tab.getByRole('button', { name: 'Show authorization QR' }).isDisabled(), true, 'a blank name makes no request')
  await name.fill('  Studio  ')
  const session = await showQr(page, tab)
  assert.equal(session.displayName, 'Studio', 'the name is sent trimmed')
  assert.equal(await page.evaluate(() => localStorage.getItem('mirrowdale_device_name')), 'Studio')
  await tab.locator('svg title', { hasText: 'Mirrowdale desktop authorization' }).waitFor({ state: 'attached' })
  const groups = session.publicKeyFingerprint.slice(0, 24).match(/.{4}/g).join(' ')
  await tab.getByText(`Fingerprint: ${groups}`).waitFor()
  await tab.getByText('Scope: browse and curate over local network').waitFor()

  // The phone: proves the callback, asks the host for a grant, seals and delivers it.
  const callback = await verifyDesktopCallback(session)
  const grant = await call('POST', `${server.url}/api/device-pairing/grants`, {
    desktopSessionId: session.sessionId, displayName: session.displayName,
    signingPublicKeySpki: session.signingPublicKeySpki, encryptionPublicKeySpki: session.encryptionPublicKeySpki,
    publicKeyFingerprint: session.publicKeyFingerprint, requestedScope: session.requestedScope,
  }, { authorization: bearer })
  assert.equal(grant.status, 200, JSON.stringify(grant.json))
  const { serverId, serverName, grantId, grantSecret, challenge, expiresAt } = grant.json
  const encryptedPayload = await sealPairingPayload(
    { serverId, serverName, url: server.url, fallbackUrl: null, grantId, grantSecret, challenge, expiresAt },
    session.encryptionPublicKeySpki,
  )
  const delivered = await call('POST', `${callback}/api/device-pairing/desktop-sessions/${session.sessionId}/deliver`, {
    sessionSecret: session.sessionSecret, serverId, encryptedPayload,
  })
  assert.equal(delivered.status, 200)

  await tab.getByText('Confirm servers on this desktop').waitFor()
  // Every poll answers the same delivery again; it stays one entry.
  for (let i = 0; i < 3; i++) await page.waitForResponse((r) => r.url().includes(`/desktop-sessions/${session.sessionId}`))
  assert.equal(await tab.getByRole('button', { name: 'Connect server' }).count(), 1)
  await tab.locator('.pairing-outcome.pending', { hasText: server.url }).waitFor()
  await tab.getByRole('button', { name: 'Connect server' }).click()
  await tab.getByText(`1 server connected to “Studio”`).waitFor()
  await tab.getByRole('button', { name: 'Use server' }).waitFor()

  // The token went to the protected store, never into the page's saved list.
  const stored = await page.evaluate(() => ({ secrets: window.__stored, list: localStorage.getItem('mirrowdale_servers') }))
  const token = stored.secrets[serverId]?.token
  assert.ok(token, 'the device token is in the protected store')
  assert.ok(!stored.list.includes(token), 'the saved list carries no token')
  assert.equal((await call('GET', `${server.url}/api/users/media-token`, undefined, { authorization: `Bearer ${token}` })).status, 200)

  // Back on the screen later: the host lists the desktop and revokes it.
  await page.reload()
  const again = await openMobileTab(page)
  const device = again.locator('.paired-device', { hasText: 'Studio' })
  await again.getByText('Authorized desktops').waitFor()
  await device.getByText(/^Authorized /).waitFor()
  await device.getByRole('button', { name: 'Revoke' }).click()
  await device.getByText(/^Revoked /).waitFor()
  assert.deepEqual(dialogs, [{ title: 'Revoke “Studio”?', text: 'It will immediately lose access to this server.', confirm: 'Revoke' }])
  assert.deepEqual(native, [])
  assert.equal(await device.getByRole('button', { name: 'Revoke' }).count(), 0)
  assert.equal((await call('GET', `${server.url}/api/users/media-token`, undefined, { authorization: `Bearer ${token}` })).status, 401)
  assert.deepEqual(problems.filter((p) => !/status of 40[14]/.test(p)), [])
  await page.close()
})

test('a waiting request is deleted on the server when the tab or the screen is left', async () => {
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/settings`)
  let tab = await openMobileTab(page)
  const first = await showQr(page, tab)
  assert.equal(await sessionStatus(first), 200)

  await page.locator('.settings-tab', { hasText: 'Network' }).click()
  await until(async () => (await sessionStatus(first)) === 404, { what: 'the request deleted on leaving the tab' })
  tab = await openMobileTab(page)
  await tab.getByRole('button', { name: 'Show authorization QR' }).waitFor()

  const second = await showQr(page, tab)
  await page.locator('.sidebar a, .sidebar button', { hasText: 'Gallery' }).first().click()
  await page.waitForURL(`${server.url}/`)
  await until(async () => (await sessionStatus(second)) === 404, { what: 'the request deleted on leaving the screen' })

  await page.goBack()
  await openMobileTab(page)
  await page.close()
})

test('the legacy mobile QR shows what the server advertises', async () => {
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/settings`)
  const tab = await openMobileTab(page)
  await tab.getByText('Connect Mobile App').waitFor()
  const { json: advertised } = await server.api('GET', '/network/qr-data')
  const { json: network } = await server.api('GET', '/network')
  if (advertised.local && network.settings?.local_network_enabled === true) {
    await tab.getByText('Scan this QR code with the Mirrowdale mobile app to connect.').waitFor()
    // The address names the port the server listens on, whatever port the settings store.
    const local = new URL(advertised.local)
    local.port = String(new URL(server.url).port)
    await tab.getByText(`Local: ${local.origin}`).waitFor()
    // The picture is drawn after the text it stands beside.
    await tab.locator('.legacy-qr svg').waitFor()
    assert.equal(await tab.locator('.legacy-qr svg').count(), 1)
  } else {
    await tab.getByText('Enable local network access in Network settings to generate this legacy mobile-connect QR.').waitFor()
  }
  await page.close()
})
