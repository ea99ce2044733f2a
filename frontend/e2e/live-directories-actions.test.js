// The directories screen's actions against the real server: a visibility switch, repair, a
// change of folder through the desktop's picker, removal, and a new library created, unmounted
// and mounted again from the library tabs.  Only the desktop's folder picker is stood in.
import assert from 'node:assert/strict'
import { cp } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { acceptAppDialogs, watchNativeDialogs } from './harness.js'
import { assertCleanPage, newWatchedPage, startLiveLibrary, until } from './realServer.js'

let live
let server

before(async () => {
  live = await startLiveLibrary({ name: 'holiday', media: { count: 6, prefix: 'holiday' }, add: true })
  ;({ server } = live)
})
after(async () => {
  await live?.stop()
})

// The window's shell, whose folder picker answers what the test last chose.
async function shellWithPicker(page, folder) {
  await page.addInitScript((chosen) => {
    window.__pickedFolder = chosen
    window.__MIRROWDALE_SHELL__ = {
      invoke: async (name) => {
        if (name === 'dialog|open') return window.__pickedFolder
        if (name === 'backend_health_check') return true
        if (name === 'get_app_version') return '2.0.4'
        return null
      },
      listen: async () => () => {},
    }
  }, folder)
  const local = 'http://127.0.0.1:8790'
  await page.route(`${local}/**`, (route) => route.continue({ url: route.request().url().replace(local, server.url) }))
}

const directoryOnServer = async () => (await server.api('GET', '/directories/1')).json

test('switches, repair, relocation and removal reach the real directory', async () => {
  const watched = await newWatchedPage(live.browser)
  const { page } = watched
  const trip = path.join(server.work, 'trip')
  await cp(live.folder, trip, { recursive: true })
  await shellWithPicker(page, trip)
  const native = watchNativeDialogs(page)
  const dialogs = await acceptAppDialogs(page)
  await page.goto(`${server.url}/directories`)
  const card = page.locator('.directory-card', { hasText: 'holiday' })
  await card.waitFor()
  assert.match(await card.textContent(), /6 images/)

  await card.locator('.toggle-btn', { hasText: 'Public' }).click()
  await until(async () => (await directoryOnServer()).public_access === true, { what: 'the public flag stored' })

  await card.getByRole('button', { name: 'Repair' }).click()
  await page.locator('.toast-success', { hasText: 'Repair complete:' }).waitFor()
  assert.match(await page.locator('.toast-success').last().textContent(), /6 files OK\s*0 paths fixed\s*0 missing removed/)

  await card.getByRole('button', { name: 'Edit Path' }).click()
  await page.locator('.toast-success', { hasText: 'Directory relocated.' }).waitFor()
  assert.match(await page.locator('.toast-success', { hasText: 'Directory relocated.' }).textContent(), /6 file references updated/)
  assert.equal((await directoryOnServer()).path, trip)
  assert.deepEqual(dialogs[0], {
    title: 'Update directory location?', text: `From: ${live.folder}\nTo: ${trip}\n\nThis will update all file references.`, confirm: 'Update Location',
  })

  await page.locator('.directory-card', { hasText: 'trip' }).getByRole('button', { name: 'Remove', exact: true }).click()
  await page.getByText('No directories added yet. Add a folder to get started!').waitFor()
  assert.deepEqual(dialogs[1], {
    title: 'Remove "holiday" from watch list?', text: 'Images will be removed from library.\nActual files on disk will NOT be deleted.', confirm: 'Remove',
  })
  assert.deepEqual(native, [])
  const left = await server.api('GET', '/directories')
  assert.deepEqual(left.json.directories ?? left.json, [])
  assertCleanPage(watched)
  await page.close()
})

test('a library created from the tabs can be unmounted and mounted again', async () => {
  const watched = await newWatchedPage(live.browser)
  const { page } = watched
  await shellWithPicker(page, null)
  await page.goto(`${server.url}/directories`)
  await page.getByRole('button', { name: '+', exact: true }).click()
  const folder = path.join(server.work, 'archive-lib')
  await page.getByLabel('Library path').fill(folder)
  await page.getByLabel('Library name').fill('Archive')
  await page.getByText('Create new empty library at this path').click()
  await page.getByRole('button', { name: 'Create Library' }).click()
  const tab = page.getByRole('tab', { name: 'Archive' })
  await tab.waitFor()
  const libraries = (await server.api('GET', '/libraries')).json.libraries
  assert.deepEqual(libraries.map((l) => [l.name, l.mounted]), [['Local Library', true], ['Archive', true]])

  await tab.click()
  await page.getByRole('button', { name: 'Unmount' }).click()
  await page.getByRole('tab', { name: 'Archive (offline)' }).waitFor()
  await page.getByRole('button', { name: 'Mount', exact: true }).first().click()
  await page.getByRole('tab', { name: 'Archive', exact: true }).waitFor()
  assert.equal((await server.api('GET', '/libraries')).json.libraries[1].mounted, true)
  assertCleanPage(watched)
  await page.close()
})
