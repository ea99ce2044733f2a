// Sharing a video from the viewer against the real server: the sharer starts a link in the
// viewer's share popover, a second page opens the link and plays the video through the share's
// playlist, and the sharer's seeks and pauses move the watcher along.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { clickInViewer, launchBrowser } from './harness.js'
import {
  assertCleanPage, clickUntilShown, imageKey, newWatchedPage, shoot, startServer, until, watchedClip,
} from './realServer.js'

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
  // Local-network access is off on a fresh library: the link is this computer's own address on
  // the port the server listens on, and the popover says who can open it.
  assert.match(link, new RegExp(`^${server.url}/share/[0-9a-f-]{36}$`))
  await host.getByText('Local network access is off: only this computer can open this link.').waitFor()
  assert.equal(await host.getByText('LAN only — not reachable from the internet.').count(), 0)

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

  // Turned on from the popover, the link names the machine's local-network address and the port
  // the server really listens on (the stored default port is another).
  await host.mouse.move(300, 200)
  await host.mouse.move(320, 220)
  await host.getByRole('button', { name: 'Turn On Local Network Access' }).click()
  const info = (await server.api('GET', '/share/network-info')).json
  assert.equal(info.port, server.port)
  if (info.local_ip) {
    const lanLink = await until(async () => {
      const value = await linkField.inputValue()
      return value !== link && value
    }, { what: 'the link after turning local-network access on' })
    const url = new URL(lanLink)
    assert.equal(url.hostname, info.local_ip)
    assert.equal(Number(url.port), server.port)
    assert.equal(url.pathname, new URL(link).pathname)
    await host.getByText('LAN only — not reachable from the internet.').waitFor()
    await host.getByText('Local network access is on. Restart Mirrowdale so other devices can open this link.').waitFor()
  }
  await until(async () => (await server.api('GET', '/network')).json.settings.local_network_enabled === true,
    { what: 'local-network access stored as on' })
  await shoot(host, 'share-popover-lan')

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
