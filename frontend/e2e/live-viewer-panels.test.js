// The viewer's panels against the real server, as a reader looks at them: the info panel of an
// AI picture (its rating as the badges write it, its path wrapped at folder separators, its
// generation settings in a card like the prompts'), the curation game's counts over a queue
// longer than one page and its Keep that says it makes a favourite, and the share popover of a
// 960 x 540 clip, whose actions are drawn as buttons, which closes when the Quality menu opens,
// and whose Quality menu offers no height above the clip's.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import {
  assertCleanPage, clickInViewer, clickUntilShown, listImages, makeMediaFolder, newWatchedPage, shoot, startServer, until, waitForLibrary,
} from './realServer.js'
import { launchBrowser } from './harness.js'

const run = promisify(execFile)
let server
let browser
let folder
let total

// A PNG carrying the generation text an image generator writes into it.
async function generatedPicture(file) {
  const text = [
    'a lighthouse on a cliff at dusk, dramatic sky',
    'Negative prompt: blurry, lowres',
    'Steps: 20, Sampler: Euler a, CFG scale: 7, Seed: 1, Size: 320x240, Model: x',
  ].join('\n')
  await run('/usr/bin/python3', ['-c', [
    'import sys',
    'from PIL import Image, PngImagePlugin',
    'info = PngImagePlugin.PngInfo()',
    'info.add_text("parameters", sys.argv[2])',
    'Image.new("RGB", (320, 240), (40, 120, 200)).save(sys.argv[1], pnginfo=info)',
  ].join('\n'), file, text])
}

before(async () => {
  server = await startServer()
  folder = path.join(server.work, 'a_longer_folder_name', 'one_level_below')
  const pictures = await makeMediaFolder(folder, { count: 56, prefix: 'panel' })
  await generatedPicture(path.join(folder, 'lighthouse.png'))
  await run('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=960x540:rate=25:duration=4',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', path.join(folder, 'wide_clip.mp4'),
  ])
  total = pictures + 2
  const added = await server.api('POST', '/directories', { path: folder, name: 'panels' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  await waitForLibrary(server, total)
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

const byName = async (name) => (await listImages(server)).images.find((i) => i.original_filename === name)
const tile = (page, image) => page.locator(`.media-item[data-image-id="${image.id}"]`)

test('the info panel of an AI picture: rating as the badges show it, path wrapped at separators, settings in a card', async () => {
  const picture = await until(async () => {
    const image = await byName('lighthouse.png')
    return image?.prompt ? image : null
  }, { timeout: 60000, what: 'the generation text read from lighthouse.png' })
  const opened = await newWatchedPage(browser)
  const { page } = opened
  await page.goto(`${server.url}/`)
  await clickUntilShown(tile(page, picture), page.locator('.lightbox img.lightbox-media'))
  await clickInViewer(page, page.locator('.lightbox-menu'))
  const info = page.locator('.sidebar .image-info')
  await info.waitFor()
  await info.locator('.prompt-params').waitFor()

  const rating = info.locator('.info-row', { hasText: 'Rating' }).locator('.info-value')
  assert.equal(await rating.textContent(), 'PG')
  assert.equal(await page.locator('.media-item .rating-badge').first().evaluate((b) => b.textContent), 'PG')

  // Where the path's lines end: every line but the last ends just after a "/".
  const lines = await info.locator('.info-path').evaluate((value) => {
    const text = value.textContent
    const walker = document.createTreeWalker(value, NodeFilter.SHOW_TEXT)
    const tops = []
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.length; i++) {
        const range = document.createRange()
        range.setStart(node, i)
        range.setEnd(node, i + 1)
        tops.push(Math.round(range.getBoundingClientRect().top))
      }
    }
    const out = []
    let start = 0
    for (let i = 1; i <= text.length; i++) {
      if (i === text.length || tops[i] !== tops[i - 1]) {
        out.push(text.slice(start, i))
        start = i
      }
    }
    return out
  })
  assert.equal(lines.join(''), picture.file_path)
  assert.ok(lines.length > 1, `the path wraps in the panel: ${JSON.stringify(lines)}`)
  for (const line of lines.slice(0, -1)) assert.ok(line.endsWith('/'), `a line ends at a separator: ${JSON.stringify(lines)}`)

  const params = await info.locator('.prompt-param').allTextContents()
  assert.deepEqual(params.map((p) => p.replace(/\s+/g, ' ').trim()), ['Model: x', 'Seed: 1', 'Steps: 20', 'CFG: 7', 'Sampler: Euler a'])
  const looks = await page.evaluate(() => {
    const style = (s) => getComputedStyle(document.querySelector(s))
    return {
      param: style('.prompt-param').fontSize, row: style('.info-row').fontSize,
      card: style('.prompt-params').backgroundColor, prompt: style('.prompt-section').backgroundColor,
    }
  })
  assert.equal(looks.param, looks.row, 'the settings are written at the size of the key/value rows')
  assert.equal(looks.card, looks.prompt, 'the settings sit in a card like the prompts')
  // The picture stands beside the panel, none of it under the panel's translucent glass.
  const [panelBox, pictureBox] = await Promise.all([
    page.locator('.sidebar.lightbox-hover').boundingBox(), page.locator('.lightbox img.lightbox-media').boundingBox(),
  ])
  assert.ok(pictureBox.x >= panelBox.x + panelBox.width - 1, `the picture starts at ${pictureBox.x}, beside the panel ending at ${panelBox.x + panelBox.width}`)
  await shoot(page, 'viewer-info-panel-generated-picture')
  assertCleanPage(opened)
  await page.close()
})

test('the curation game counts the whole queue and says that Keep makes a favourite', async () => {
  const installed = await server.api('POST', '/addons/curation-game/install', {})
  assert.equal(installed.status, 200, JSON.stringify(installed.json))
  const opened = await newWatchedPage(browser)
  const { page } = opened
  await page.goto(`${server.url}/`)
  await page.locator('.media-item.loaded').first().waitFor()
  await page.getByRole('button', { name: 'Open Curation Game' }).click()
  await page.locator('.lightbox.curation-active').waitFor()
  const status = async () => ({
    curated: (await page.locator('.curation-processed').textContent()).trim(),
    queued: (await page.locator('.curation-remaining').textContent()).trim(),
  })
  await until(async () => (await status()).queued === `${total} queued`, { what: `${total} queued` })
  assert.deepEqual(await status(), { curated: 'Curated 0', queued: `${total} queued` })
  // The picture ends above the game's controls, and the list's own counter does not stand beside
  // the game's counts.
  // The item's picture where it is drawn: a video's inside its element (`object-fit: contain`).
  const drawn = () => page.locator('.lightbox .lightbox-media').evaluate((el) => {
    const r = el.getBoundingClientRect()
    const [w, h] = el.tagName === 'VIDEO' ? [el.videoWidth, el.videoHeight] : [el.naturalWidth, el.naturalHeight]
    if (!(w > 0 && h > 0)) return null
    if (el.tagName !== 'VIDEO') return { bottom: r.bottom }
    const scale = Math.min(r.width / w, r.height / h)
    return { bottom: r.top + (r.height + h * scale) / 2 }
  })
  const picture = await until(drawn, { what: 'the picture drawn' })
  const controlsBox = await page.locator('.curation-controls').boundingBox()
  assert.ok(picture.bottom <= controlsBox.y + 1, `the picture ends at ${picture.bottom}, above the controls at ${controlsBox.y}`)
  assert.equal(await page.locator('.lightbox-counter').count(), 0)
  assert.deepEqual(
    (await page.locator('.curation-buttons button').allTextContents()).map((t) => t.trim()),
    ['✕ Discard', '↶ Undo', '★ Keep'],
  )
  assert.equal(await page.locator('.curation-hint').textContent(), 'Keep adds the item to your favorites')

  const keep = page.locator('.curation-keep')
  for (let decided = 1; decided <= 2; decided++) {
    await until(async () => !(await keep.isDisabled()), { what: 'the game ready' })
    await keep.click()
    await until(async () => (await status()).curated === `Curated ${decided}`, { what: `Curated ${decided}` })
    if (decided === 1) await page.locator('.toast-success', { hasText: /^✓Kept: .+ is now a favorite$/ }).waitFor()
  }
  await until(async () => (await status()).queued === `${total - 2} queued`, { what: `${total - 2} queued` })
  assert.equal((await listImages(server, 'favorites_only=true')).images.length, 2, 'both kept items are favourites')
  await shoot(page, 'curation-counts')
  // The game leaves only between its decisions: while it fetches the next items an Escape does
  // nothing, and is pressed again.
  await until(async () => {
    await page.keyboard.press('Escape')
    return (await page.locator('.lightbox').count()) === 0
  }, { every: 500, what: 'the game closed' })
  assertCleanPage(opened)
  await page.close()
})

test('the share popover draws its actions as buttons, gives way to the Quality menu, which offers no height above the clip', async () => {
  const clip = await byName('wide_clip.mp4')
  const opened = await newWatchedPage(browser)
  const { page } = opened
  await page.goto(`${server.url}/`)
  const video = page.locator('.lightbox video.lightbox-media')
  await clickUntilShown(tile(page, clip), video)
  await until(() => video.evaluate((v) => v.readyState >= 1 && v.videoHeight === 540), { timeout: 40000, what: 'the clip\'s size known' })

  const looksLikeButton = (locator) => locator.evaluate((b) => {
    const s = getComputedStyle(b)
    return {
      tag: b.tagName, filled: s.backgroundColor !== 'rgba(0, 0, 0, 0)', padded: parseFloat(s.paddingLeft) >= 6 && parseFloat(s.paddingTop) >= 4,
      rounded: parseFloat(s.borderTopLeftRadius) > 0, bordered: s.borderTopStyle !== 'none',
    }
  })
  const asButton = { tag: 'BUTTON', filled: true, padded: true, rounded: true, bordered: true }
  await clickInViewer(page, page.locator('.lightbox-share'))
  const start = page.getByRole('button', { name: 'Start Sharing' })
  await start.waitFor()
  assert.deepEqual(await looksLikeButton(start), asButton)
  await start.click()
  await page.locator('.share-popover-link input').waitFor()
  assert.deepEqual(await looksLikeButton(page.getByRole('button', { name: 'Copy', exact: true })), asButton)
  assert.deepEqual(await looksLikeButton(page.getByRole('button', { name: 'Stop Sharing' })), asButton)
  await shoot(page, 'share-popover-buttons')

  await clickInViewer(page, page.locator('.lightbox-mobile-quality'))
  const menu = page.locator('.quality-selector-popup')
  await menu.waitFor()
  assert.equal(await page.locator('.share-popover').count(), 0, 'the popover closed as the Quality menu opened')
  assert.deepEqual(await menu.locator('.quality-option-label').allTextContents(), ['Original', '480p'])
  await shoot(page, 'quality-menu-540')
  assertCleanPage(opened)
  await page.close()
})
