// A subtitle add-on install that fails at pip (no package index, as on a computer offline),
// against the real server: the add-ons panel shows why and offers to install again, a reload and
// the subtitle settings still say not installed, and the player offers no subtitle button.
import assert from 'node:assert/strict'
import { mkdtemp, rm } from 'node:fs/promises'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, test } from 'node:test'
import {
  assertCleanPage,
  clickUntilShown,
  imageKey,
  listImages,
  newWatchedPage,
  shoot,
  startLiveLibrary,
  until,
} from './realServer.js'

let live
let wheels

async function freePort() {
  const probe = createServer()
  await new Promise((r) => probe.listen(0, '127.0.0.1', r))
  const { port } = probe.address()
  await new Promise((r) => probe.close(r))
  return port
}

before(async () => {
  wheels = await mkdtemp(path.join(tmpdir(), 'mirrowdale-no-wheels-'))
  live = await startLiveLibrary({
    name: 'films',
    media: { count: 1, clips: 1 },
    add: true,
    env: {
      PATH: `/usr/bin:/bin:${process.env.PATH}`,
      PIP_NO_INDEX: '1',
      PIP_FIND_LINKS: wheels,
      MIRROWDALE_TEST_ADDON_PORTS: `whisper-subtitles=${await freePort()}`,
    },
  })
})
after(async () => {
  await live?.stop()
  if (wheels) await rm(wheels, { recursive: true, force: true })
})

const card = (page) => page.locator('.addon-card[data-addon-id="whisper-subtitles"]')
const badge = (page) => card(page).locator('.addon-status')

async function openAddons(page) {
  await page.goto(`${live.server.url}/settings`)
  await page.locator('.settings-tab', { hasText: /^Addons$/ }).click()
  await card(page).waitFor()
}

test('a failed install leaves the subtitle add-on not installed on every screen, with Retry', async () => {
  const { server } = live
  const watched = await newWatchedPage(live.browser)
  const { page } = watched
  await openAddons(page)
  assert.equal(await badge(page).textContent(), 'Not Installed')

  const installAnswer = () =>
    page.waitForResponse((r) => r.url().endsWith('/api/addons/whisper-subtitles/install'), { timeout: 120000 })
  const failed = installAnswer()
  await card(page).getByRole('button', { name: 'Install' }).click()
  assert.equal((await failed).status(), 500)
  await card(page).locator('.addon-error', { hasText: /pip install failed/ }).waitFor()
  await until(async () => (await badge(page).textContent()) === 'Error', { what: 'the failed badge' })
  assert.deepEqual(await card(page).getByRole('button').allTextContents(), ['Retry'])
  await shoot(page, 'addon-install-failed')
  assert.equal((await server.api('GET', '/addons/whisper-subtitles')).json.addon.installed, false)
  assert.equal((await server.api('GET', '/settings/whisper')).json.status.installed, false)

  // Retry installs again (and fails again the same way): it does not try to start what is not there.
  const retried = installAnswer()
  await card(page).getByRole('button', { name: 'Retry' }).click()
  assert.equal((await retried).status(), 500)

  // After a reload the card still offers the install, and no settings panel is offered for it.
  await page.reload()
  await page.locator('.settings-tab', { hasText: /^Addons$/ }).click()
  await until(async () => ['Error', 'Not Installed'].includes(await badge(page).textContent()), {
    what: 'the badge after a reload',
  })
  assert.equal(await card(page).getByRole('button', { name: /^(Retry|Install)$/ }).count(), 1)
  await page.locator('.settings-tab', { hasText: 'Add-on Settings' }).click()
  await page.getByText('Install a configurable add-on from Addons to manage its settings here.').waitFor()

  // The player shows the clip and no subtitle button that could not work.
  const clip = (await listImages(server)).images.find((i) => /\.mp4$/.test(i.filename))
  await page.goto(`${server.url}/`)
  const video = page.locator('.lightbox video.lightbox-media')
  await clickUntilShown(page.locator(`.media-item[data-image-key="${imageKey(clip)}"]`), video)
  await until(() => video.evaluate((v) => v.readyState >= 2 && v.currentTime > 0.1), {
    what: 'the clip playing',
    timeout: 40000,
  })
  await page.locator('.lightbox-video-controls .video-controls-row').first().waitFor()
  assert.equal(await page.locator('.lightbox .subtitle-btn').count(), 0)
  await shoot(page, 'addon-install-failed-player')
  // The two failed installs are the page's only problems.
  const problems = watched.problems.filter((p) => !/^Addon install failed: |status of 500/.test(p))
  assertCleanPage({ ...watched, problems })
  await page.close()
})
