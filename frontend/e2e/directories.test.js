import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import {
  answerAppDialog, appDialogQuestion, installShell, launchBrowser, reply, scriptApi, startPreview, unexpected, watchNativeDialogs, watchProblems,
} from './harness.js'

let site
let browser

before(async () => {
  site = await startPreview()
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await site?.close()
})

async function until(condition, ms = 5000) {
  const end = Date.now() + ms
  while (!condition()) {
    if (Date.now() > end) throw new Error('condition not met in time')
    await new Promise((r) => setTimeout(r, 20))
  }
}

const LIBRARIES = {
  libraries: [
    { uuid: 'u-main', name: 'Main', path: '/home/me/.mirrowdale', is_primary: true, mounted: true, accessible: true },
    { uuid: 'u-disk', name: 'Disk', path: '/mnt/disk/lib', is_primary: false, mounted: true, accessible: true },
  ],
}

const directory = (id, extra = {}) => ({
  id, library_id: 'u-main', name: `dir${id}`, path: `/media/dir${id}`, enabled: true, path_exists: true, image_count: 10 * id,
  favorited_count: 1, tagged_pct: 50, age_detected_pct: 0, pending_tag_tasks: 0, auto_age_detect: false, public_access: false,
  show_images: true, show_videos: true, family_safe: false, lan_visible: true, ...extra,
})

const BASE_API = {
  '/api/library/stats': {},
  '/api/library/events': 204,
  '/api/addons': [],
  '/api/libraries': LIBRARIES,
  '/api/directories/parents': { parents: [] },
  '/api/settings/saved-searches': { searches: [] },
  '/api/settings/family-mode': { enabled: false, is_locked: false },
}

test('inside the window, "+ Add Directory" picks a folder through the shell and shows its card', async () => {
  const page = await browser.context.newPage()
  const problems = await watchProblems(page)
  await installShell(page, { backend_health_check: true, 'dialog|open': '/media/holiday', get_app_version: '2.0.4' })
  let listed = []
  const posted = []
  await scriptApi(page, {
    ...BASE_API,
    'GET /api/directories': () => listed,
    'POST /api/directories': (url, request) => {
      posted.push(request.postDataJSON())
      listed = [directory(9, { name: 'holiday', path: '/media/holiday', image_count: 0 })]
      return listed[0]
    },
  })
  await page.goto(`${site.url}/directories`)
  await page.getByText('No directories added yet. Add a folder to get started!').waitFor()
  await page.getByRole('button', { name: '+ Add Directory' }).click()
  const card = page.locator('.directory-card', { hasText: 'holiday' })
  await card.waitFor()
  assert.match(await card.textContent(), /\/media\/holiday.*0 images.*✓ Active/)
  assert.deepEqual(posted, [{ path: '/media/holiday', recursive: true, auto_tag: true, library_id: null }])
  const dialogCall = await page.evaluate(() => window.__shellCalls.find(([name]) => name === 'dialog|open'))
  assert.deepEqual(dialogCall[1], { options: { directory: true, multiple: false, title: 'Select folder to watch' } })
  await page.getByText('1 directory', { exact: true }).waitFor()

  // Additions go to the chosen library, which then travels as the request's library id.
  await page.getByLabel('Add directories to library').selectOption('u-disk')
  await page.getByRole('button', { name: '+ Add Directory' }).click()
  await until(() => posted.length === 2)
  assert.equal(posted[1].library_id, 'u-disk')
  assert.deepEqual(unexpected(problems), [])
  await page.close()
})

test('a flag switch the server refuses flips back, with the refusal in a toast', async () => {
  const page = await browser.context.newPage()
  const problems = await watchProblems(page)
  await page.clock.install()
  let release
  const held = new Promise((r) => (release = r))
  const patches = []
  await scriptApi(page, {
    ...BASE_API,
    'GET /api/directories': [directory(3)],
    'PATCH /api/directories/3': async (url, request) => {
      patches.push(request.postDataJSON())
      await held
      return reply(403, { detail: 'Only the host may change directory visibility' })
    },
  })
  await page.goto(`${site.url}/directories`)
  const publicSwitch = page.locator('.directory-card .toggle-btn', { hasText: 'Public' })
  await publicSwitch.waitFor()
  assert.equal((await publicSwitch.textContent()).trim(), '☐ Public')
  // Past the start-up grace in which the client keeps failures quiet.
  await page.clock.fastForward(11000)
  await publicSwitch.click()
  await page.locator('.directory-card .toggle-btn.active', { hasText: 'Public' }).waitFor()
  release()
  await page.locator('.toast-error', { hasText: 'Only the host may change directory visibility' }).waitFor()
  await page.locator('.directory-card .toggle-btn:not(.active)', { hasText: 'Public' }).waitFor()
  assert.equal((await publicSwitch.textContent()).trim(), '☐ Public')
  assert.deepEqual(patches, [{ public_access: true }])
  assert.match(await page.locator('.toast-error').textContent(), /API Error: PATCH \/directories\/3\s+Status: 403/)
  assert.deepEqual(unexpected(problems, ['status of 403', 'Failed to update:']), [])
  await page.close()
})

test('in a browser + Add Directory opens the path field; Remove All confirms with five names and sends one request per library', async () => {
  const page = await browser.context.newPage()
  const problems = await watchProblems(page)
  const logs = []
  page.on('console', (m) => m.text().startsWith('[Bulk Remove]') && logs.push(m.text()))
  let listed = [1, 2, 3, 4, 5].map((id) => directory(id)).concat([6, 7].map((id) => directory(id, { library_id: 'u-disk' })))
  const bulk = []
  await scriptApi(page, {
    ...BASE_API,
    'GET /api/directories': () => listed,
    'POST /api/directories/bulk-delete': (url, request) => {
      const body = request.postDataJSON()
      bulk.push(body)
      listed = listed.filter((d) => !body.directory_ids.includes(d.id))
      return { deleted: body.directory_ids.length, image_count: body.directory_ids.length * 10 }
    },
  })
  await page.goto(`${site.url}/directories`)
  await page.getByText('7 directories').waitFor()

  // A browser has no folder picker: the path is typed into a field instead.
  await page.getByRole('button', { name: '+ Add Directory' }).click()
  await page.getByRole('textbox', { name: 'Folder path' }).waitFor()
  await page.locator('.directory-path-form').getByRole('button', { name: 'Cancel' }).click()
  await page.locator('.directory-path-form').waitFor({ state: 'detached' })

  await page.locator('.directory-list-header').getByRole('button', { name: 'Select All', exact: true }).click()
  await page.getByText('7 selected').waitFor()
  assert.equal(await page.locator('.directory-card.selected').count(), 7)

  const native = watchNativeDialogs(page)
  await page.getByRole('button', { name: 'Remove All', exact: true }).click()
  const asked = await answerAppDialog(page, { accept: false })
  assert.deepEqual(asked.buttons, ['Cancel', 'Remove All'])
  assert.equal(appDialogQuestion(asked), [
    'Remove 7 directories (280 images) from watch list?', '',
    '- dir1', '- dir2', '- dir3', '- dir4', '- dir5',
    '... and 2 more', '',
    'Images will be removed from library.', 'Actual files on disk will NOT be deleted.', '',
    'This may take a while for large libraries.',
  ].join('\n'))
  assert.deepEqual(bulk, [])
  assert.equal(await page.locator('.directory-card.selected').count(), 7)

  await page.getByRole('button', { name: 'Remove All', exact: true }).click()
  await answerAppDialog(page)
  assert.deepEqual(native, [])
  await page.getByText('No directories added yet. Add a folder to get started!').waitFor()
  assert.deepEqual(bulk, [
    { directory_ids: [1, 2, 3, 4, 5], keep_images: false, library_id: null },
    { directory_ids: [6, 7], keep_images: false, library_id: 'u-disk' },
  ])
  assert.deepEqual(logs, [
    '[Bulk Remove] Deleting 5 directories from library primary...',
    '[Bulk Remove] Deleting 2 directories from library u-disk...',
    '[Bulk Remove] Deleted 7 directories, 70 images',
  ])
  assert.equal(await page.locator('.directory-bulk-bar').count(), 0)
  assert.deepEqual(unexpected(problems), [])
  await page.close()
})
