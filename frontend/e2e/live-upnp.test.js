// UPnP port forwarding in the settings screen's network tab, against the real server and a
// gateway stand-in on loopback: turning it on finds the gateway and its external address, a port
// is mapped to this desktop, a refusal shows the gateway's error code, turning it off removes the
// mapping, and a missing gateway says so.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { launchBrowser } from './harness.js'
import { newWatchedPage, startServer, until } from './realServer.js'

const STAND_IN = new URL('../../tests/support/upnp_gateway.py', import.meta.url).pathname

let folder
let gateway
let ports
let server
let browser

const control = async (method, path, body) => {
  const answer = await fetch(`http://127.0.0.1:${ports.http}${path}`, {
    method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body),
  })
  return answer.json()
}
const calls = async (action) => (await control('GET', '/_calls')).filter((c) => c.action === action).map((c) => c.args)

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'mirrowdale-upnp-'))
  const portFile = join(folder, 'ports')
  gateway = spawn('python3', [STAND_IN, portFile], { stdio: 'inherit' })
  await until(() => existsSync(portFile), { what: 'the gateway stand-in' })
  const [udp, http] = readFileSync(portFile, 'utf8').trim().split(' ').map(Number)
  ports = { udp, http }
  server = await startServer({ env: { MIRROWDALE_TEST_UPNP_GATEWAY: `127.0.0.1:${udp}` } })
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
  gateway?.kill()
  if (folder) rmSync(folder, { recursive: true, force: true })
})

test('turning UPnP on maps the port, a refusal shows its code, turning it off removes the mapping', async () => {
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/settings`)
  await page.locator('.settings-tab', { hasText: 'Network' }).click()
  const tab = page.locator('.settings-tab-content[data-tab="network"]')
  const toggle = tab.getByLabel('Enable UPnP port forwarding')
  await toggle.waitFor()
  assert.equal(await toggle.isChecked(), false)
  assert.equal(await tab.getByRole('button', { name: /^Open Port/ }).count(), 0)

  await toggle.click()
  const status = tab.locator('.upnp-status.success')
  await status.getByText(`Gateway found: 127.0.0.1:${ports.http}`).waitFor()
  await status.getByText('External IP: 203.0.113.7').waitFor()
  const { json } = await server.api('GET', '/network')
  assert.equal(json.settings.upnp_enabled, true)

  await tab.getByRole('button', { name: 'Open Port 8790' }).click()
  await page.getByText('Port 8790 forwarded').waitFor()
  const added = await calls('AddPortMapping')
  assert.equal(added.length, 1)
  assert.equal(added[0].NewExternalPort, '8790')
  assert.equal(added[0].NewProtocol, 'TCP')
  assert.equal(added[0].NewPortMappingDescription, 'Mirrowdale')

  await control('POST', '/_mode', { mode: 'refuse' })
  await tab.getByRole('button', { name: 'Open Port 8790' }).click()
  await page.getByText('Failed to open port: Failed to add UPnP port mapping: Gateway error 718: ConflictInMappingEntry').waitFor()
  await control('POST', '/_mode', { mode: 'ok' })

  await toggle.click()
  await until(async () => (await calls('DeletePortMapping')).length === 1, { what: 'the mapping removed' })
  assert.equal((await calls('DeletePortMapping'))[0].NewExternalPort, '8790')
  assert.equal(await tab.locator('.upnp-status').count(), 0)
  assert.equal(await tab.getByRole('button', { name: /^Open Port/ }).count(), 0)

  await page.reload()
  await page.locator('.settings-tab', { hasText: 'Network' }).click()
  assert.equal(await tab.getByLabel('Enable UPnP port forwarding').isChecked(), false)
  await control('POST', '/_mode', { mode: 'silent' })
  await tab.getByRole('button', { name: 'Discover Gateway' }).click()
  await tab.locator('.upnp-status.error').getByText('No UPnP gateway found: no gateway answered the search within 1500ms').waitFor()
  await page.close()
})
