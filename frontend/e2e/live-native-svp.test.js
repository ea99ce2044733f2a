// The Linux desktop window's player against the real server: with SVP on, the file plays in the
// page and its playback is reported to the shell; when the SVP Manager changes the filter the
// player re-creates its video element and goes on from where it was, playing.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { launchBrowser } from './harness.js'
import { desktopShell } from './desktopShell.js'
import {
  assertCleanPage,
  clickUntilShown,
  imageKey,
  newWatchedPage,
  startServer,
  until,
  watchedClip,
} from './realServer.js'

let server
let browser
let clip

before(async () => {
  server = await startServer()
  clip = await watchedClip(server, 'evening.mp4')
  const svp = await server.api('POST', '/settings/svp', { enabled: true })
  assert.equal(svp.status, 200, JSON.stringify(svp.json))
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

// The shell's SVP bridge: it records what the page reports and emits the Manager's events.
async function svpBridge(page) {
  await desktopShell(page, server)
  await page.addInitScript(() => {
    const shell = window.__MIRROWDALE_SHELL__
    const invoke = shell.invoke
    const listeners = {}
    window.__svpReports = []
    shell.invoke = async (name, args) => {
      if (name !== 'update_svp_manager_playback') return invoke(name, args)
      window.__svpReports.push(args.update)
      return null
    }
    shell.listen = async (name, handler) => {
      ;(listeners[name] ||= new Set()).add(handler)
      return () => listeners[name].delete(handler)
    }
    window.__emitShellEvent = (name, payload) => {
      for (const handler of listeners[name] || []) handler({ event: name, payload })
      return listeners[name]?.size ?? 0
    }
  })
}

const video = (page) => page.locator('.lightbox video.lightbox-media')
const state = (page) => video(page).evaluate((v) => ({
  time: v.currentTime, paused: v.paused, width: v.videoWidth, ready: v.readyState, recreated: !v.dataset.first,
  frames: v.getVideoPlaybackQuality().totalVideoFrames,
}))

test('a filter change from the SVP Manager re-creates the video, which plays on from the same time', async () => {
  const opened = await newWatchedPage(browser)
  const { page } = opened
  await svpBridge(page)
  await page.goto(`${server.url}/`)
  await clickUntilShown(page.locator(`.media-item[data-image-key="${imageKey(clip)}"]`), video(page))

  // Native SVP is on: the page tells the bridge what it plays.
  const first = await until(() => page.evaluate(() => window.__svpReports.find((r) => r.enabled && r.width > 0)), { timeout: 40000, what: 'a playback report' })
  assert.equal(first.path, clip.file_path)
  assert.equal(first.width, 320)
  await video(page).evaluate((v) => new Promise((resolve) => {
    v.dataset.first = 'yes'
    v.addEventListener('seeked', resolve, { once: true })
    v.currentTime = 12
    v.play().catch(() => {})
  }))
  await until(async () => {
    const s = await state(page)
    return !s.paused && s.time > 12.2
  }, { timeout: 20000, what: 'playback past 12 s' })

  const at = (await state(page)).time
  const since = Date.now()
  const reported = await page.evaluate(() => window.__svpReports.length)
  const listening = await page.evaluate((mediaKey) => window.__emitShellEvent('svp-manager-filter-changed', {
    enabled: true, scriptPath: '/run/user/1000/mirrowdale/svp/filter.vpy', graphRevision: 2, mediaKey,
  }), first.mediaKey)
  assert.equal(listening, 1)

  // A new element, with its pictures decoded, at about the time it had, and its clock moving.
  const back = await until(async () => {
    const s = await state(page)
    return s.recreated && s.ready >= 2 && s.width === 320 && !s.paused && s.frames > 0 && s
  }, { timeout: 30000, what: 'the re-created video playing' })
  // It plays on from there: no further than the clip could have played meanwhile, however long
  // the busy machine took to make the new element.
  const played = (Date.now() - since) / 1000
  assert.ok(back.time >= at - 0.5 && back.time < at + played + 1, `played on at ${back.time} s after ${at} s and ${played} s`)
  await until(async () => (await state(page)).time > back.time + 0.5, { timeout: 20000, what: 'the clock to move' })
  assert.equal(await page.locator('.lightbox video').count(), 1)

  const reports = await page.evaluate(() => window.__svpReports)
  assert.ok(!reports.some((r) => r.enabled === false), JSON.stringify(reports))
  assert.ok(reports.slice(reported).some((r) => r.enabled && !r.paused && r.width === 320), JSON.stringify(reports))
  assertCleanPage(opened)
  await page.close()
})
