// Playing a video from a web page against the real server: the user enters an address in "Play
// Web Video", the server checks it and fetches it with yt-dlp (a stand-in script that writes a
// real clip made with ffmpeg where yt-dlp would, printing yt-dlp's progress lines), the dialog
// follows the download, and the viewer plays the finished file decoded.  A DRM-protected address
// is refused before anything is fetched.
import assert from 'node:assert/strict'
import { chmod, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { launchBrowser } from './harness.js'
import { newWatchedPage, startServer, until } from './realServer.js'

let browser
let server
let tools
let calls

before(async () => {
  browser = await launchBrowser()
  tools = await mkdtemp(path.join(tmpdir(), 'mirrowdale-yt-dlp-'))
  const script = path.join(tools, 'yt-dlp')
  calls = path.join(tools, 'calls')
  await writeFile(script, `#!/bin/sh
printf '%s\\n' "$*" >> '${calls}'
[ "$1" = --version ] && { echo 2023.03.04; exit 0; }
for last; do :; done
case " $* " in
  *" --dump-json "*)
    case "$last" in
      */locked) echo '{"drm_style":null,"title":"Locked film"}' ;;
      *) echo '{"title":"Evening walk","is_live":false}' ;;
    esac
    exit 0 ;;
esac
prev=; for a; do [ "$prev" = -o ] && out=$a; prev=$a; done
file="$(dirname "$out")/Evening walk-ev1.mp4"
echo "[download] Destination: $file"
echo '[download]  37.5% of ~1.20MiB at 1.00MiB/s ETA 00:01'
sleep 2
ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -c:v libx264 -pix_fmt yuv420p "$file"
echo '[download] 100% of 1.20MiB'
`)
  await chmod(script, 0o755)
  server = await startServer({ env: { MIRROWDALE_TEST_YT_DLP: script } })
})
after(async () => {
  await browser?.close()
  await server?.stop()
  if (tools) await rm(tools, { recursive: true, force: true })
})

const video = (page) => page.locator('.lightbox video.lightbox-media')

async function openDialog(page) {
  await page.goto(`${server.url}/`)
  await page.locator('.nav-link', { hasText: 'Play Web Video' }).click()
  const dialog = page.getByRole('dialog', { name: 'Play Web Video' })
  await dialog.waitFor()
  return dialog
}

test('a web address is fetched, followed and played in the viewer', async () => {
  const { page } = await newWatchedPage(browser)
  const dialog = await openDialog(page)
  await dialog.getByLabel('Address').fill('http://93.184.215.14/watch/evening')
  await dialog.getByRole('button', { name: 'Play' }).click()
  // The download's progress, as yt-dlp reported it, under the title the check found.
  await dialog.getByText('Downloading "Evening walk"... 38%').waitFor({ timeout: 20000 })

  await video(page).waitFor({ timeout: 60000 })
  await until(async () => {
    const s = await video(page).evaluate((v) => ({ width: v.videoWidth, height: v.videoHeight, ready: v.readyState }))
    return s.width === 320 && s.height === 240 && s.ready >= 2
  }, { timeout: 40000, what: 'the fetched clip decoded' })
  assert.equal(await dialog.count(), 0, 'the dialog closes once the video plays')
  const src = await video(page).evaluate((v) => v.currentSrc)
  assert.match(src, /\/api\/settings\/svp\/web\/media\/[0-9a-f-]{36}$/)
  const log = await readFile(calls, 'utf8')
  assert.match(log, /-f bestvideo\[height<=720\]\+bestaudio\/best\[height<=720\]\/best .* -- http:\/\/93\.184\.215\.14\/watch\/evening/)
  await page.close()
})

test('a DRM-protected address is refused before anything is fetched', async () => {
  const { page } = await newWatchedPage(browser)
  const dialog = await openDialog(page)
  await dialog.getByLabel('Address').fill('http://93.184.215.14/watch/locked')
  await dialog.getByRole('button', { name: 'Play' }).click()
  const alert = dialog.getByRole('alert')
  await alert.waitFor({ timeout: 20000 })
  assert.equal((await alert.textContent()).trim(), 'This video is DRM-protected and cannot be played')
  const log = await readFile(calls, 'utf8')
  assert.ok(!/ -o .*watch\/locked/.test(log), 'no download of the locked address was started')

  // An address of this machine is refused by the server with its one neutral answer, and the
  // dialog shows it.
  await dialog.getByLabel('Address').fill('http://127.0.0.1:1/video')
  await dialog.getByRole('button', { name: 'Play' }).click()
  await until(async () => (await alert.textContent()).includes('This address cannot be fetched'), { what: 'the refusal' })
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached' })
  await page.close()
})
