// Choosing a directory's ComfyUI prompt nodes against the real server: pictures carrying a
// ComfyUI workflow in a PNG text chunk are watched, the directories screen's dialog lists the
// nodes of their graphs, the user marks the positive and the negative prompt, saves and has the
// folder read again, and the viewer's information then shows the prompts.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { crc32 } from 'node:zlib'
import { answerAppDialog, clickInViewer, launchBrowser } from './harness.js'
import {
  assertCleanPage, clickUntilShown, imageKey, listImages, newWatchedPage, startServer, until, waitForLibrary,
} from './realServer.js'

const run = promisify(execFile)

// A real picture by ImageMagick with `text` as an uncompressed tEXt chunk named `keyword`, the
// form ComfyUI writes its graphs in.
async function pngWithText(file, colour, keyword, text) {
  const base = `${file}.base.png`
  await run('convert', ['-size', '64x48', `xc:${colour}`, `png24:${base}`])
  const bytes = await readFile(base)
  await rm(base)
  const body = Buffer.concat([Buffer.from('tEXt'), Buffer.from(keyword, 'latin1'), Buffer.from([0]), Buffer.from(text, 'utf8')])
  const chunk = Buffer.alloc(body.length + 8)
  chunk.writeUInt32BE(body.length - 4, 0)
  body.copy(chunk, 4)
  chunk.writeUInt32BE(crc32(body), body.length + 4)
  const iend = bytes.lastIndexOf(Buffer.from('IEND')) - 4
  await writeFile(file, Buffer.concat([bytes.subarray(0, iend), chunk, bytes.subarray(iend)]))
}

const workflow = (positive) => JSON.stringify({
  3: { class_type: 'KSampler', inputs: { seed: 42, steps: 20, cfg: 7.5, sampler_name: 'euler', positive: ['6', 0] } },
  6: { class_type: 'CLIPTextEncode', inputs: { text: positive, clip: ['4', 1] } },
  7: { class_type: 'CLIPTextEncode', inputs: { text: 'blurry, low quality', clip: ['4', 1] } },
})

let server
let browser
let folder

before(async () => {
  server = await startServer()
  folder = path.join(server.work, 'renders')
  await mkdir(folder)
  await pngWithText(path.join(folder, 'castle.png'), 'steelblue', 'prompt', workflow('a castle at dawn'))
  await pngWithText(path.join(folder, 'forest.png'), 'seagreen', 'prompt', workflow('a misty forest'))
  const added = await server.api('POST', '/directories', { path: folder, name: 'renders' })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  await waitForLibrary(server, 2)
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

test('the chosen ComfyUI nodes are read again and the viewer shows the prompts', async () => {
  const { page, problems, missing } = await newWatchedPage(browser)
  await page.goto(`${server.url}/directories`)
  const card = page.locator('.directory-card', { hasText: 'renders' })
  await card.getByRole('button', { name: 'ComfyUI' }).click()

  const dialog = page.locator('.comfyui-config-modal')
  await dialog.getByText('Configure ComfyUI Metadata').waitFor()
  assert.equal(await dialog.locator('.modal-subtitle').textContent(), 'Directory: renders')
  // Both graphs hold the same nodes: each is listed once, grouped by type, texts first.
  await dialog.locator('.node-item').first().waitFor()
  assert.deepEqual(await dialog.locator('.node-type-header').allTextContents(), ['CLIPTextEncode', 'KSampler'])
  const node = (id) => dialog.locator(`.node-item[data-node-id="${id}"]`)
  assert.equal(await node('6').locator('.node-id').textContent(), 'Node #6')
  assert.match(await node('6').locator('.node-sample').textContent(), /^a (castle at dawn|misty forest)$/)
  assert.equal(await node('7').locator('.node-sample').textContent(), 'blurry, low quality')
  const save = dialog.getByRole('button', { name: 'Save Configuration' })
  assert.equal(await save.isDisabled(), true, 'nothing marked yet')

  // Marked positive first, then negative: it moves over to the negative side.
  await node('6').getByRole('button', { name: '+ Positive' }).click()
  await node('7').getByRole('button', { name: '+ Positive' }).click()
  await node('7').getByRole('button', { name: '- Negative' }).click()
  assert.equal(await node('6').getAttribute('class'), 'node-item positive')
  assert.equal(await node('7').getAttribute('class'), 'node-item negative')
  assert.equal(await dialog.locator('.selection-summary').textContent(), 'Selected: 1 positive node, 1 negative node')

  await save.click()
  const asked = await answerAppDialog(page)
  await page.locator('.toast', { hasText: 'Queued metadata extraction for 2 images.' }).waitFor()
  assert.deepEqual(asked, {
    role: 'alertdialog', title: 'Configuration saved!',
    text: 'Do you want to re-extract metadata for all existing images in this directory?', buttons: ['Not Now', 'Re-extract Metadata'], drawn: [true, true],
  })
  await dialog.waitFor({ state: 'detached' })

  const castle = await until(async () => (await listImages(server)).images
    .find((i) => i.original_filename === 'castle.png' && i.prompt === 'a castle at dawn'),
  { what: 'the castle prompt read again' })

  await page.locator('.nav-link', { hasText: 'Gallery' }).click()
  await clickUntilShown(
    page.locator(`.media-item[data-image-key="${imageKey(castle)}"]`),
    page.locator('.lightbox img.lightbox-media'),
  )
  await clickInViewer(page, page.locator('.lightbox-menu'))
  const info = page.locator('.prompt-info')
  await info.waitFor()
  assert.match(await info.locator('.prompt-section.positive .prompt-text').textContent(), /a castle at dawn/)
  assert.match(await info.locator('.prompt-section.negative .prompt-text').textContent(), /blurry, low quality/)
  assert.match(await info.textContent(), /Seed: 42/)
  assertCleanPage({ problems, missing })
  await page.close()
})
