// Screens a new user meets, against the real server: the first run's empty gallery with its
// button, loading before the first answer, the Users tab over the user routes with the server's
// own messages, the start-at-login switch only inside the window, the add-on settings after an
// install, the collection picker's counts, the sidebar's folder counts, and the prompt of a
// generated picture dropped into a watched folder.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { copyFile, rename } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { desktopShell } from './desktopShell.js'
import { answerAppDialog, launchBrowser } from './harness.js'
import {
  assertCleanPage, clickInViewer, clickUntilShown, imageKey, listImages, makeMediaFolder, newWatchedPage, shoot,
  startServer, until, waitForLibrary,
} from './realServer.js'

const run = promisify(execFile)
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

// A PNG with an image generator's "parameters" text chunk, made beside the folder and renamed in.
async function generatedPicture(folder, name, prompt) {
  const staging = path.join(path.dirname(folder), `.${name}`)
  const parameters = `${prompt}\nNegative prompt: blurry\nSteps: 20, Sampler: Euler a, CFG scale: 7, Seed: 1234, Model: dreamy`
  await run('convert', ['-size', '80x60', 'xc:teal', '-set', 'parameters', parameters, `PNG:${staging}`])
  await rename(staging, path.join(folder, name))
}

test('the first run: an empty gallery offers a folder, loading comes before the first answer', async () => {
  const watched = await newWatchedPage(browser)
  const { page } = watched
  // The first answer of the list is held back: until it comes the gallery says it is loading.
  let release
  const held = new Promise((r) => { release = r })
  await page.route('**/api/images?*', async (route) => {
    await held
    await route.fallback()
  })
  await page.goto(`${server.url}/`)
  await page.locator('.gallery-loading', { hasText: 'Loading...' }).waitFor()
  assert.equal(await page.getByText('No images found').count(), 0)
  assert.equal((await page.locator('.filters-count').count()), 0, 'no result count before the answer')
  release()
  await page.getByText('No images found').waitFor()
  // With no filter set, the empty gallery says what to do rather than to adjust filters.
  await page.getByText('Your library is empty. Add a folder to watch, and its pictures and videos appear here.').waitFor()
  assert.equal(await page.getByText('Try adjusting your search filters').count(), 0)
  await shoot(page, 'screens-empty-gallery')

  // In a browser the button leads to the path field of the directories page.
  await page.getByRole('button', { name: 'Add a Folder' }).click()
  await page.waitForURL((url) => url.pathname === '/directories')
  const field = page.getByRole('textbox', { name: 'Folder path' })
  await field.waitFor()
  assert.equal(await field.evaluate((el) => el === document.activeElement), true)
  assert.equal(new URL(page.url()).searchParams.get('add'), null)
  await shoot(page, 'screens-path-field')
  assertCleanPage(watched)
  await page.close()
})

test('the Users tab lists, creates, changes, disables and deletes accounts with the server\'s messages', async () => {
  const watched = await newWatchedPage(browser)
  const { page } = watched
  await page.goto(`${server.url}/settings?tab=network`)
  await page.getByText('Require login for remote access. Manage users in the Users tab.').waitFor()
  await page.locator('.settings-tab', { hasText: /^Users$/ }).click()
  await page.waitForURL((url) => url.searchParams.get('tab') === 'users')
  const tab = page.locator('.settings-tab-content[data-tab="users"]')
  await tab.getByText('No users yet.').waitFor()

  const form = tab.locator('.users-new')
  await form.getByLabel('Username').fill('maria')
  // Each rule of the password policy answers in the server's own words.
  for (const [password, message] of [
    ['Sun7', 'Password must be at least 8 characters'],
    ['sunflower7', 'Password must contain at least one uppercase letter'],
    ['SUNFLOWER7', 'Password must contain at least one lowercase letter'],
    ['Sunflowers', 'Password must contain at least one number'],
  ]) {
    await form.getByLabel('Password').fill(password)
    await form.getByRole('button', { name: 'Create User' }).click()
    await form.getByRole('alert').filter({ hasText: message }).waitFor()
  }
  await form.getByLabel('Password').fill('Sunflower7')
  await form.getByRole('combobox', { name: 'Access of the new user' }).selectOption('public')
  await form.getByRole('button', { name: 'Create User' }).click()
  const row = tab.locator('tr[data-user="maria"]')
  await row.waitFor()
  assert.equal(await row.locator('.users-status').textContent(), 'Active')
  assert.equal(await row.getByRole('combobox').inputValue(), 'public')
  assert.equal(await row.locator('.users-last-login').textContent(), 'Last login: Never')

  // A second account of the same name is refused with the server's message.
  await form.getByLabel('Username').fill('maria')
  await form.getByLabel('Password').fill('Sunflower8')
  await form.getByRole('button', { name: 'Create User' }).click()
  await form.getByRole('alert').filter({ hasText: 'Username already exists' }).waitFor()

  // A weak new password is refused in the row; a good one is taken.
  await row.getByLabel('New password for maria').fill('short')
  await row.getByRole('button', { name: 'Set Password' }).click()
  await row.getByRole('alert').filter({ hasText: 'Password must be at least 8 characters' }).waitFor()
  await row.getByLabel('New password for maria').fill('Moonlight9')
  await row.getByRole('button', { name: 'Set Password' }).click()
  await until(async () => (await row.getByLabel('New password for maria').inputValue()) === '', { what: 'the password field emptied' })
  const login = await server.api('POST', '/users/login', { username: 'maria', password: 'Moonlight9' })
  assert.equal(login.status, 200, JSON.stringify(login.json))

  // Access, write flag and disabling reach the server.
  await row.getByRole('combobox', { name: 'Access of maria' }).selectOption('localhost')
  const writes = row.getByRole('checkbox', { name: 'maria can make changes' })
  await until(async () => !(await writes.isDisabled()), { what: 'the row ready again' })
  await writes.click()
  await until(async () => (await writes.isChecked()) && !(await writes.isDisabled()), { what: 'the write flag on' })
  await row.getByRole('button', { name: 'Disable' }).click()
  await row.locator('.users-status', { hasText: 'Disabled' }).waitFor()
  const [stored] = (await server.api('GET', '/users')).json.users
  assert.deepEqual([stored.access_level, stored.can_write, stored.is_active], ['localhost', true, false])
  await shoot(page, 'screens-users-tab')
  await row.getByRole('button', { name: 'Enable' }).click()
  await row.locator('.users-status', { hasText: 'Active' }).waitFor()

  await row.getByRole('button', { name: 'Delete maria' }).click()
  const asked = await answerAppDialog(page)
  assert.deepEqual([asked.title, asked.buttons], ['Delete user "maria"?', ['Cancel', 'Delete User']])
  await tab.getByText('No users yet.').waitFor()
  assert.deepEqual((await server.api('GET', '/users')).json.users, [])
  // The refusals above are the browser's 400 lines, and nothing else went wrong.
  assertCleanPage({ ...watched, problems: watched.problems.filter((p) => !/status of 400 \(Bad Request\)/.test(p)) })
  await page.close()
})

test('"Start on system login" is absent in a browser and follows the shell in the window', async () => {
  const { page } = await newWatchedPage(browser)
  await page.goto(`${server.url}/settings`)
  await page.locator('.settings-tab-content[data-tab="general"] h3', { hasText: 'Interface' }).waitFor()
  assert.equal(await page.getByText('Start on system login').count(), 0)
  await page.close()

  // In the window the switch asks the shell and changes it through the shell.
  const inWindow = await browser.context.newPage()
  await desktopShell(inWindow, server)
  await inWindow.addInitScript(() => {
    let on = true
    window.__autostartCalls = []
    window.__phoneCommands = {
      'autostart|is_enabled': () => on,
      'autostart|enable': () => { window.__autostartCalls.push('enable'); on = true; return null },
      'autostart|disable': () => { window.__autostartCalls.push('disable'); on = false; return null },
    }
  })
  await inWindow.goto(`${server.url}/settings`)
  const box = inWindow.getByRole('checkbox', { name: 'Start on system login' })
  await box.waitFor()
  assert.equal(await box.isChecked(), true)
  await box.uncheck()
  await until(async () => !(await box.isChecked()) && !(await box.isDisabled()), { what: 'the switch off' })
  assert.deepEqual(await inWindow.evaluate(() => window.__autostartCalls), ['disable'])
  await inWindow.locator('.settings-tab-content[data-tab="general"] h3', { hasText: 'Application' }).scrollIntoViewIfNeeded()
  await shoot(inWindow, 'screens-autostart')
  await inWindow.close()
})

test('an add-on installed in the Addons tab has its settings panel at once', async () => {
  const { page } = await newWatchedPage(browser)
  let installed = false
  const ageDetector = () => ({
    id: 'age-detector', name: 'Age Detector', description: 'Estimates ages of faces.', installed,
    status: installed ? 'stopped' : 'not_installed', port: null,
  })
  await page.route('**/api/addons', (route) =>
    route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ addons: [ageDetector()] }) }))
  await page.route('**/api/addons/age-detector/install', (route) => {
    installed = true
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ success: true }) })
  })
  await page.goto(`${server.url}/settings?tab=addon-settings`)
  await page.getByText('Install a configurable add-on from Addons to manage its settings here.').waitFor()
  await page.locator('.settings-tab', { hasText: /^Addons$/ }).click()
  await page.locator('.addon-card[data-addon-id="age-detector"]').getByRole('button', { name: 'Install' }).click()
  await until(() => installed, { what: 'the install asked for' })
  await page.locator('.settings-tab', { hasText: 'Add-on Settings' }).click()
  const panel = page.locator('.settings-tab-content[data-tab="addon-settings"]')
  await panel.locator('.age-detector-settings h3', { hasText: 'Age Detector' }).waitFor()
  assert.equal(await panel.getByText('Install a configurable add-on from Addons to manage its settings here.').count(), 0)
  await page.close()
})

test('a watched folder: counts agree, the picker counts what was added, a generated picture shows its prompt', async () => {
  const folder = path.join(server.work, 'media2')
  const count = await makeMediaFolder(folder, { count: 4, prefix: 'm2', size: 100 })
  // The same picture twice: one image with two files.
  await copyFile(path.join(folder, 'm2_0001.png'), path.join(folder, 'm2_copy.png'))
  const added = await server.api('POST', '/directories', { path: folder, name: 'media2' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  await waitForLibrary(server, count)
  await until(async () => (await server.api('GET', '/directories')).json, { what: 'the directory list' })

  const watched = await newWatchedPage(browser)
  const { page } = watched
  await page.goto(`${server.url}/`)
  await page.locator('.media-item.loaded').first().waitFor()
  // The directory's count in the sidebar, the directories page and the gallery's total agree.
  const total = (await listImages(server)).total
  await page.locator('.filters-toggle').click()
  const sidebarCount = page.locator('.directory-btn', { hasText: 'media2' }).locator('.directory-count')
  let seen = null
  await until(async () => (seen = await sidebarCount.textContent().catch(() => null)) === String(total),
    { what: `the sidebar's count of media2 at ${total}` }).catch((e) => {
    throw new Error(`${e.message}; it shows ${seen}`)
  })
  await page.goto(`${server.url}/directories`)
  await page.locator('.directory-count', { hasText: `${total} images` }).waitFor()

  // One picture removed from the library while the gallery is open: the sidebar's count follows
  // the gallery's total instead of keeping the number it first read.
  await page.goto(`${server.url}/`)
  await until(async () => (seen = await sidebarCount.textContent().catch(() => null)) === String(total),
    { what: `the sidebar's count at ${total} again` })
  const [gone] = (await listImages(server)).images.filter((i) => i.original_filename !== 'm2_0001.png')
  const removed = await server.api('DELETE', `/images/${gone.id}?directory_id=${gone.directory_id}&library_id=${encodeURIComponent(gone.library_id)}`)
  assert.equal(removed.status, 200, JSON.stringify(removed.json))
  await page.locator('.filters-count', { hasText: `${total - 1} results` }).waitFor({ timeout: 30000 })
  await until(async () => (seen = await sidebarCount.textContent().catch(() => null)) === String(total - 1),
    { what: `the sidebar's count at ${total - 1}` }).catch((e) => { throw new Error(`${e.message}; it shows ${seen}`) })

  // Created & added: the picker counts the item in the new collection.
  await page.goto(`${server.url}/`)
  const [first] = (await listImages(server)).images
  await clickUntilShown(page.locator(`.media-item[data-image-key="${imageKey(first)}"]`), page.locator('.lightbox img.lightbox-media'))
  await clickInViewer(page, page.locator('.lightbox-collection'))
  await page.getByPlaceholder('New collection...').fill('Keepers')
  await page.locator('.collection-picker').getByRole('button', { name: 'Create' }).click()
  await page.getByText('Created & added!').waitFor()
  await page.locator('.collection-picker-item', { hasText: 'Keepers (1)' }).waitFor()
  await page.keyboard.press('Escape')
  await page.locator('.lightbox').waitFor({ state: 'detached' })

  // A generated picture dropped into the watched folder shows its prompt in the info panel
  // without anything asked by hand.
  await generatedPicture(folder, 'dream.png', 'a lighthouse at dawn, oil painting')
  const dream = await until(async () => (await listImages(server)).images.find((i) => i.original_filename === 'dream.png'),
    { timeout: 60000, what: 'the generated picture imported' })
  await until(async () => (await server.api('GET', `/images/${dream.id}?directory_id=${dream.directory_id}`)).json?.prompt,
    { timeout: 60000, what: 'the prompt read by the import' })
  await page.reload()
  const tile = page.locator(`.media-item[data-image-key="${imageKey(dream)}"]`)
  await tile.waitFor()
  await clickUntilShown(tile, page.locator('.lightbox img.lightbox-media'))
  await clickInViewer(page, page.locator('.lightbox-menu'))
  await page.locator('.prompt-info', { hasText: 'a lighthouse at dawn, oil painting' }).waitFor({ timeout: 20000 })
  await shoot(page, 'screens-prompt')
  assertCleanPage(watched)
  await page.close()

  // Where a picture's prompt is not known yet, the info panel offers to read it from the file.
  const later = await newWatchedPage(browser)
  await later.page.route('**/api/images?*', async (route) => {
    const response = await route.fetch()
    const body = await response.json()
    for (const image of body.images || []) {
      if (image.original_filename === 'dream.png') for (const key of ['prompt', 'negative_prompt']) image[key] = null
    }
    await route.fulfill({ response, json: body })
  })
  await later.page.goto(`${server.url}/`)
  const again = later.page.locator(`.media-item[data-image-key="${imageKey(dream)}"]`)
  await clickUntilShown(again, later.page.locator('.lightbox img.lightbox-media'))
  await clickInViewer(later.page, later.page.locator('.lightbox-menu'))
  await later.page.getByRole('button', { name: 'Read generation data' }).click()
  await later.page.locator('.prompt-info', { hasText: 'a lighthouse at dawn, oil painting' }).waitFor({ timeout: 40000 })
  assert.equal(await later.page.getByRole('button', { name: 'Read generation data' }).count(), 0)
  assertCleanPage(later)
  await later.page.close()
})
