// Sharing a video from the viewer against the real server: the sharer starts a link in the
// viewer's share popover, a second page opens the link and plays the video through the share's
// playlist, and the sharer's seeks and pauses move the watcher along.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { clickInViewer, launchBrowser } from './harness.js'
import { assertCleanPage, clickUntilShown, imageKey, newWatchedPage, startServer, until, watchedClip } from './realServer.js'

let server
let browser
// The watchers are another device: a browser of their own, with its own connections.
let elsewhere
let clip

before(async () => {
  server = await startServer()
  clip = await watchedClip(server, 'harbour.mp4')
  browser = await launchBrowser()
  elsewhere = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await elsewhere?.close()
  await server?.stop()
})

// A seek that never completes fails the test instead of holding the suite.
const seekTo = (video, seconds) => video.evaluate((v, s) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`the seek to ${s} s did not complete`)), 30000)
  v.addEventListener('seeked', () => { clearTimeout(timer); resolve() }, { once: true })
  v.currentTime = s
}), seconds)

test('a shared video opens on a second page and follows the sharer', async () => {
  const { page: host } = await newWatchedPage(browser)
  await host.goto(`${server.url}/`)
  const hostVideo = host.locator('.lightbox video.lightbox-media')
  await clickUntilShown(host.locator(`.media-item[data-image-key="${imageKey(clip)}"]`), hostVideo)
  await until(() => hostVideo.evaluate((v) => v.readyState >= 2), { timeout: 40000, what: 'the sharer\'s video' })

  await clickInViewer(host, host.locator('.lightbox-share'))
  await host.getByText('Generate a link to watch this video in sync with others on your network.').waitFor()
  await host.locator('.share-popover-start-btn').click()
  const linkField = host.locator('.share-popover-link input')
  await linkField.waitFor()
  const link = await linkField.inputValue()
  assert.match(link, new RegExp(`^${server.url}/share/[0-9a-f-]{36}$`))
  await host.getByText('LAN only — not reachable from the internet.').waitFor()

  await hostVideo.evaluate((v) => v.pause())
  await seekTo(hostVideo, 12)

  const watching = await newWatchedPage(elsewhere)
  const watcher = watching.page
  await watcher.goto(link)
  await watcher.locator('.watch-title', { hasText: 'harbour.mp4' }).waitFor()
  await watcher.locator('.watch-badge', { hasText: 'Synced' }).waitFor()
  const watched = watcher.locator('video.watch-video')
  await until(() => watched.evaluate((v) => v.videoWidth === 320 && v.videoHeight === 240 && v.readyState >= 2),
    { timeout: 40000, what: 'decoded pictures on the watch page' })
  await until(() => watched.evaluate((v) => Math.abs(v.currentTime - 12) < 1), { what: 'the watcher at the sharer\'s position' })
  await watcher.getByText('Host at 0:12').waitFor()

  // A later seek of the sharer moves the watcher there too.
  await seekTo(hostVideo, 21)
  await until(() => watched.evaluate((v) => Math.abs(v.currentTime - 21) < 1), { what: 'the watcher following a seek' })
  await watcher.getByText('Host at 0:21').waitFor()
  assertCleanPage(watching)

  // Stopping the share ends the link: a fresh visit says so.
  // The viewer hides its controls while the mouse rests; moving it brings them back.
  await host.mouse.move(300, 200)
  await host.mouse.move(320, 220)
  await host.locator('.share-popover-stop').click()
  const { page: later } = await newWatchedPage(elsewhere)
  await later.goto(link)
  await later.getByText('Session Unavailable').waitFor()
  await later.getByText('Session not found or expired').waitFor()
})
