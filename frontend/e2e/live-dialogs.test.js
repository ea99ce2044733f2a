// The confirmations a user meets around the library, against the real server: Prune and Prune
// All on the directories screen, removing a library and quitting the application each ask in the
// app's own dialog, titled by the question, with Cancel and a button named for the action, both
// drawn as buttons; Cancel does nothing and the named button does what it says. The page opens no
// native alert, confirm or prompt on the way. (An add-on's removal is asked in live-addons, the
// WD14 absorb in live-wd14.)
import assert from 'node:assert/strict'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { desktopShell } from './desktopShell.js'
import { answerAppDialog, watchNativeDialogs } from './harness.js'
import { assertCleanPage, newWatchedPage, shoot, startLiveLibrary, until } from './realServer.js'

let live
let server

before(async () => {
  live = await startLiveLibrary({ name: 'holiday', media: { count: 6, prefix: 'holiday' }, add: true })
  ;({ server } = live)
})
after(async () => {
  await live?.stop()
})

async function open(route, { shell = false } = {}) {
  const opened = await newWatchedPage(live.browser)
  const { page } = opened
  await page.setViewportSize({ width: 1280, height: 800 })
  if (shell) await desktopShell(page, server)
  opened.native = watchNativeDialogs(page)
  await page.goto(`${server.url}${route}`)
  return opened
}

// Presses `trigger` and answers the dialog it opens; what the dialog showed, after checking that
// its buttons are Cancel and `action`, each drawn as a button.
async function ask(page, trigger, action, { accept = false, shot } = {}) {
  await trigger.click()
  if (shot) {
    await page.locator('.confirm-dialog').waitFor()
    await shoot(page, shot)
  }
  const asked = await answerAppDialog(page, { accept })
  assert.equal(asked.role, 'alertdialog')
  assert.deepEqual(asked.buttons, ['Cancel', action])
  assert.deepEqual(asked.drawn, [true, true], `both buttons of "${asked.title}" are drawn as buttons`)
  return asked
}

const imageCount = async () => (await server.api('GET', '/directories')).json.directories[0].image_count

test('Prune and Prune All ask in the app dialog with buttons named for them, and Cancel prunes nothing', async () => {
  const opened = await open('/directories')
  const { page } = opened
  const card = page.locator('.directory-card', { hasText: 'holiday' })
  await card.waitFor()
  const prune = await ask(page, card.getByRole('button', { name: 'Prune', exact: true }), 'Prune', { shot: 'dialog-prune' })
  assert.equal(prune.title, 'Prune "holiday"?')
  assert.match(prune.text, /^This will move 6 non-favorited images to the dumpster folder\.\nFavorited images \(0\) will be kept\./)

  await page.locator('.directory-list-header').getByRole('button', { name: 'Select All', exact: true }).click()
  await page.getByText('1 selected').waitFor()
  const pruneAll = await ask(page, page.getByRole('button', { name: 'Prune All', exact: true }), 'Prune All')
  assert.equal(pruneAll.title, 'Prune 1 directory?')
  assert.match(pruneAll.text, /^This will move 6 non-favorited images to the dumpster folder\./)
  assert.equal(await imageCount(), 6, 'nothing was pruned')
  assert.deepEqual(opened.native, [])
  assertCleanPage(opened)
  await page.close()
})

test('removing a library asks in the app dialog, and "Remove Library" removes it', async () => {
  const opened = await open('/directories')
  const { page } = opened
  await page.getByRole('button', { name: '+', exact: true }).click()
  await page.getByLabel('Library path').fill(path.join(server.work, 'spare-lib'))
  await page.getByLabel('Library name').fill('Spare')
  await page.getByText('Create new empty library at this path').click()
  await page.getByRole('button', { name: 'Create Library' }).click()
  const tab = page.getByRole('tab', { name: 'Spare' })
  await tab.click()
  const remove = page.locator('.library-actions, .directories-page').getByRole('button', { name: 'Remove', exact: true }).first()
  const cancelled = await ask(page, remove, 'Remove Library', { shot: 'dialog-remove-library' })
  assert.deepEqual([cancelled.title, cancelled.text], ['Remove this library?', '(Files will not be deleted)'])
  const names = async () => (await server.api('GET', '/libraries')).json.libraries.map((l) => l.name)
  assert.deepEqual(await names(), ['Local Library', 'Spare'])
  await ask(page, remove, 'Remove Library', { accept: true })
  await until(async () => (await names()).length === 1, { what: 'the library removed' })
  assert.deepEqual(await names(), ['Local Library'])
  assert.deepEqual(opened.native, [])
  await page.close()
})

test('quitting asks in the app dialog, and only "Quit" quits', async () => {
  const opened = await open('/settings', { shell: true })
  const { page } = opened
  await page.evaluate(() => {
    window.__quits = 0
    window.__phoneCommands = { ...(window.__phoneCommands || {}), quit_app: () => { window.__quits += 1 } }
  })
  const quit = page.locator('[data-tab="general"]').getByRole('button', { name: 'Quit Application' })
  const asked = await ask(page, quit, 'Quit', { shot: 'dialog-quit' })
  assert.deepEqual([asked.title, asked.text], ['Quit Mirrowdale completely?', 'This will stop the background server and close the application.'])
  assert.equal(await page.evaluate(() => window.__quits), 0)
  await ask(page, quit, 'Quit', { accept: true })
  await until(() => page.evaluate(() => window.__quits === 1), { what: 'the quit asked of the shell' })
  assert.deepEqual(opened.native, [])
  await page.close()
})
