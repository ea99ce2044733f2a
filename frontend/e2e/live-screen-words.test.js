// What a careful reader finds on the screens around the library, against the real server: the
// directory card names the files its scan did not import and those it cannot show, with why, and
// sets its rarer actions apart; the viewer says when a picture could not be read whole; counts say
// "1 item"; task rows name their folder; sliders and check boxes wear the theme's colour; the
// restoration add-on offers nothing its build cannot do.
import assert from 'node:assert/strict'
import { readdir, readFile, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import {
  assertCleanPage, clickUntilShown, imageKey, listImages, newWatchedPage, problemsBeyondMissingRoutes, shoot, startLiveLibrary, until, waitForLibrary,
} from './realServer.js'

let live

before(async () => {
  live = await startLiveLibrary({ name: 'album', media: { count: 8, prefix: 'pic' } })
  const { folder, server } = live
  // Refused at the scan: an empty file, text under a picture's name, a format the library does
  // not read. Imported but not showable: a JPEG cut short.
  await writeFile(path.join(folder, 'empty.jpg'), '')
  await writeFile(path.join(folder, 'not really.png'), 'hello')
  await writeFile(path.join(folder, 'drawing.svg'), '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>')
  const jpg = (await readdir(folder)).find((name) => name.endsWith('.jpg') && name !== 'empty.jpg')
  const whole = await readFile(path.join(folder, jpg))
  await writeFile(path.join(folder, 'truncated.jpg'), whole.subarray(0, Math.floor(whole.length / 3)))
  const added = await server.api('POST', '/directories', { path: folder, name: 'album' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  await waitForLibrary(server, live.count + 1, 120000, { broken: ['truncated.jpg'] })
  await until(async () => {
    const { json } = await server.api('GET', '/directories')
    const [d] = json.directories
    return d.skipped_count === 3 && d.unavailable_count === 1
  }, { what: 'the refused and the unavailable files counted', timeout: 60000 })
})
after(async () => {
  await live?.stop()
})

// Whether the element is drawn inside the window, over everything but what lets clicks through.
const inSight = (locator) =>
  locator.evaluate((el) => {
    const r = el.getBoundingClientRect()
    if (!(r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight)) return false
    const style = getComputedStyle(el)
    return style.visibility === 'visible' && Number(style.opacity) > 0.5
  })

async function open(route) {
  const opened = await newWatchedPage(live.browser)
  await opened.page.setViewportSize({ width: 1280, height: 900 })
  await opened.page.goto(`${live.server.url}${route}`)
  return opened
}

test('the directory card lists what its scan did not import and what it cannot show, with why', async () => {
  const opened = await open('/directories')
  const { page } = opened
  const card = page.locator('.directory-card', { hasText: 'album' })
  const skipped = card.locator('.directory-file-notes.skipped')
  await skipped.locator('summary', { hasText: '3 files not imported by the last scan' }).click()
  const rows = await skipped.locator('li').evaluateAll((items) => items.map((li) => [
    li.querySelector('.directory-file-name').textContent, li.querySelector('.directory-file-reason').textContent,
  ]))
  assert.deepEqual(new Map(rows), new Map([
    ['drawing.svg', 'svg files are not a format the library imports'],
    ['empty.jpg', 'The file is empty'],
    ['not really.png', 'The content is not a picture or video the library can read (a damaged file, or another format under this name)'],
  ]))
  const unavailable = card.locator('.directory-file-notes.unavailable')
  await unavailable.locator('summary', { hasText: '1 file imported but cannot be shown' }).click()
  assert.equal(await unavailable.locator('.directory-file-name').textContent(), 'truncated.jpg')
  assert.match(await unavailable.locator('.directory-file-reason').textContent(), /^The picture cannot be decoded \(.+\)$/)
  assert.match(await card.locator('.directory-unavailable').getAttribute('title'), /cannot be decoded/)

  // Prune and ComfyUI are not dressed as Rescan is, nor sit beside it.
  const look = (name) => card.getByRole('button', { name, exact: true }).evaluate((b) => {
    const s = getComputedStyle(b)
    return { background: s.backgroundColor, border: s.borderTopStyle, color: s.color, left: b.getBoundingClientRect().left }
  })
  const [rescan, prune, comfy] = await Promise.all([look('Rescan'), look('Prune'), look('ComfyUI')])
  for (const other of [prune, comfy]) {
    assert.notDeepEqual({ background: other.background, border: other.border }, { background: rescan.background, border: rescan.border })
    assert.equal(other.border, 'solid')
  }
  assert.notEqual(prune.color, rescan.color)
  const editPath = await look('Edit Path')
  assert.ok(comfy.left > editPath.left + 150, 'the rarer actions stand apart from the everyday ones')
  await shoot(page, 'directories-refused-files')
  assertCleanPage(opened)
  await page.close()
})

test('the viewer says when a picture could not be read whole, and says nothing over a whole one', async () => {
  const { images } = await listImages(live.server)
  const truncated = images.find((i) => i.original_filename === 'truncated.jpg')
  const whole = images.find((i) => i.original_filename.endsWith('.jpg') && i.original_filename !== 'truncated.jpg')
  const opened = await open('/')
  const { page } = opened
  const notice = page.locator('.lightbox .lightbox-picture-notice')
  for (const [image, shown] of [[whole, false], [truncated, true]]) {
    await clickUntilShown(page.locator(`.media-item[data-image-key="${imageKey(image)}"]`), page.locator('.lightbox img.lightbox-media'))
    await page.locator('.lightbox img.lightbox-media').evaluate((img) => img.decode().catch(() => {}))
    // A picture's buttons name it a picture, and F toggles its favourite.
    assert.deepEqual(await page.evaluate(() => [
      document.querySelector('.lightbox .lightbox-delete')?.title, document.querySelector('.lightbox .lightbox-favorite')?.title,
    ]), ['Delete image', 'Add to favorites (F)'])
    if (shown) {
      await notice.waitFor({ timeout: 15000 })
      assert.equal(await notice.innerText(), 'Part of this picture could not be read: the file may be damaged or cut short.')
      assert.equal(await notice.getAttribute('role'), 'status')
      assert.ok(await inSight(notice), 'the notice is on screen')
      await shoot(page, 'viewer-truncated-picture')
    } else {
      // As long as the notice of a damaged file takes to come.
      await page.waitForTimeout(1500)
      assert.equal(await notice.count(), 0)
    }
    await page.keyboard.press('Escape')
    await page.locator('.lightbox').waitFor({ state: 'detached' })
  }
  // The damaged file's thumbnail is not found, as its tile shows; nothing else went wrong.
  assert.deepEqual(problemsBeyondMissingRoutes(opened.problems, opened.missing), {
    errors: [], notFound: [`/api/images/${truncated.id}/thumbnail`],
  })
  await page.close()
})

test('a collection of one says "1 item", and the tasks that ran are named by their folder', async () => {
  const created = await live.server.api('POST', '/collections', { name: 'Single' })
  assert.equal(created.status, 200, JSON.stringify(created.json))
  const id = created.json.id ?? created.json.collection?.id
  const [image] = (await listImages(live.server)).images
  const added = await live.server.api('POST', `/collections/${id}/items`, {
    image_ids: [image.id], directory_id: image.directory_id, library_id: image.library_id,
  })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  const opened = await open('/collections')
  const { page } = opened
  const tile = page.locator('.collection-card, .collection-item', { hasText: 'Single' }).first()
  await tile.locator('.collection-count', { hasText: '1 item' }).waitFor()
  assert.equal(await tile.locator('.collection-count').textContent(), '1 item')
  await page.close()

  const tasks = await open('/settings?tab=tasks')
  const panel = tasks.page.locator('.task-queue-panel')
  await panel.locator('tr', { hasText: 'Scan Directory' }).first().waitFor()
  await until(async () => (await panel.locator('td.task-directory').allTextContents()).length > 1, { what: 'the task rows' })
  const folders = await panel.locator('td.task-directory').allTextContents()
  assert.ok(folders.every((f) => f === 'album'), `every row names its folder: ${folders.join(', ')}`)
  await shoot(tasks.page, 'settings-tasks-folders')
  await tasks.page.close()
})

test('sliders and check boxes wear the theme colour', async () => {
  const opened = await open('/')
  const { page } = opened
  await page.locator('.media-item.loaded').first().waitFor()
  const { accent, sliders } = await page.evaluate(() => {
    const probe = document.createElement('span')
    probe.style.color = 'var(--accent)'
    document.body.append(probe)
    const accent = getComputedStyle(probe).color
    probe.remove()
    const sliders = [...document.querySelectorAll('input[type="range"], input[type="checkbox"]')].map((el) => getComputedStyle(el).accentColor)
    return { accent, sliders }
  })
  assert.ok(sliders.length > 0, 'the gallery has a slider')
  assert.deepEqual([...new Set(sliders)], [accent])
  await page.close()
})

test('the restoration add-on offers no install, licence or removal while the build names no release', async () => {
  const opened = await open('/settings?tab=addons')
  const { page } = opened
  const card = page.locator('.addon-card[data-addon-id="lada"]')
  await card.getByText('This build names no LADA release').waitFor()
  assert.equal(await card.locator('.addon-consent').count(), 0)
  assert.deepEqual(await card.locator('.addon-actions button').allTextContents(), [])
  await shoot(page, 'settings-addons-lada')
  await page.close()
})

test('/logo.png answers the 265 x 82 logo, not the page', async () => {
  const res = await fetch(`${live.server.url}/logo.png`)
  assert.equal(res.status, 200)
  assert.equal(res.headers.get('content-type'), 'image/png')
  const bytes = Buffer.from(await res.arrayBuffer())
  assert.equal(bytes.subarray(1, 4).toString(), 'PNG')
  // The header chunk: width, height, bit depth 8 and colour type 6 (RGBA).
  assert.deepEqual([bytes.readUInt32BE(16), bytes.readUInt32BE(20), bytes[24], bytes[25]], [265, 82, 8, 6])
})
