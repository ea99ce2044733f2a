// The WD14 tag-file panel against the real server: a person installs the add-on, picks a watched
// folder, imports the tag file beside one picture and finds its tags in the library, then absorbs
// the file, which leaves the folder once its tags are stored.
import assert from 'node:assert/strict'
import { access, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { answerAppDialog } from './harness.js'
import { listImages, newWatchedPage, startLiveLibrary, until } from './realServer.js'

let live
let server

before(async () => {
  live = await startLiveLibrary({ name: 'tagged', media: { count: 3 }, add: true })
  ;({ server } = live)
  const installed = await server.api('POST', '/addons/wd14-sidecar/install')
  assert.equal(installed.status, 200, JSON.stringify(installed.json))
})
after(async () => {
  await live?.stop()
})

const exists = (file) => access(file).then(() => true, () => false)

test('import and absorb the tag file beside a picture from the add-on settings', async () => {
  const sidecar = path.join(live.folder, 'shot_0001.txt')
  await writeFile(sidecar, 'Blue_Sky, cloud ,\n')
  const { page } = await newWatchedPage(live.browser)
  await page.goto(`${server.url}/settings`)
  await page.locator('.settings-tab', { hasText: 'Add-on Settings' }).click()
  const panel = page.locator('.wd14-settings')
  await panel.getByText('WD14 Text Sidecars').waitFor()
  const folder = panel.locator('.wd14-directory', { hasText: 'tagged' })
  await folder.waitFor()
  await folder.getByText('3 indexed media').waitFor()
  assert.equal(await panel.getByRole('button', { name: 'Import' }).isDisabled(), true, 'nothing selected yet')
  await folder.getByRole('checkbox').check()
  await panel.getByText('1 of 1 selected (maximum 100)').waitFor()

  await panel.getByRole('button', { name: 'Import' }).click()
  await panel.getByText('Import complete. 1 succeeded, 2 skipped, and 0 failed.').waitFor()
  await panel.getByText('Import results').waitFor()
  assert.equal(await panel.locator('dd[data-key="tags_added"]').textContent(), '2')
  assert.equal(await readFile(sidecar, 'utf8'), 'Blue_Sky, cloud ,\n', 'import leaves the file alone')
  for (const tag of ['blue_sky', 'cloud']) {
    const listed = await listImages(server, `tags=${tag}`)
    assert.equal(listed.total, 1, `one picture tagged ${tag}`)
  }

  // Absorbing deletes files: asked first, in the app's own dialog, with Cancel and "Absorb" drawn
  // as buttons.
  await panel.getByRole('button', { name: 'Absorb' }).click()
  const asked = await answerAppDialog(page)
  assert.deepEqual([asked.title, asked.buttons, asked.drawn], [
    'Absorb WD14 sidecars from 1 selected directory?', ['Cancel', 'Absorb'], [true, true],
  ])
  assert.equal(asked.text, 'Tags are imported first. Each sidecar is permanently deleted only after all matching media records are updated successfully.')
  await panel.getByText('Absorb complete. 1 succeeded, 2 skipped, and 0 failed.').waitFor()
  assert.equal(await panel.locator('dd[data-key="sidecars_removed"]').textContent(), '1')
  await until(async () => !(await exists(sidecar)), { what: 'the absorbed tag file removed' })
  await page.close()
})
