// The add-ons panel against the real server: a person installs the automatic tagger from an
// offline wheelhouse (its removal asks first, in the app's own dialog), starts it, tags a folder
// from the directories page and finds the tags in the gallery's tag search; a sidecar that dies
// shows as crashed with its error.
import assert from 'node:assert/strict'
import { execFile, spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { promisify } from 'node:util'
import { answerAppDialog } from './harness.js'
import { ROOT, assertCleanPage, listImages, newWatchedPage, startLiveLibrary, until } from './realServer.js'

const run = promisify(execFile)
const PYTHON = '/usr/bin/python3'

// A tagger model the ONNX Runtime stand-in runs: constant probabilities over a small label list.
const MODEL_SCRIPT = `
import csv, sys
from pathlib import Path
import numpy as np
from onnx import TensorProto, helper, numpy_helper, save
folder = Path(sys.argv[1]); folder.mkdir(parents=True, exist_ok=True)
labels = [("general", "9"), ("sensitive", "9"), ("questionable", "9"), ("explicit", "9"),
          ("blue_sky", "0"), ("cloud", "0"), ("night", "0"), ("hatsune_miku", "4")]
probs = [0.9, 0.1, 0.05, 0.01, 0.8, 0.6, 0.1, 0.2]
init = numpy_helper.from_array(np.array([probs], dtype=np.float32), name="probs")
graph = helper.make_graph([helper.make_node("Identity", ["probs"], ["output"])], "tagger",
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 448, 448, 3])],
    [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, len(probs)])], [init])
save(helper.make_model(graph), str(folder / "model.onnx"))
with open(folder / "selected_tags.csv", "w", newline="") as f:
    w = csv.writer(f); w.writerow(["tag_id", "name", "category", "count"])
    for i, (name, category) in enumerate(labels): w.writerow([i, name, category, 0])
`

async function freePort() {
  const probe = createServer()
  await new Promise((r) => probe.listen(0, '127.0.0.1', r))
  const { port } = probe.address()
  await new Promise((r) => probe.close(r))
  return port
}

// The pid of the tagger's sidecar of this server: the uvicorn process whose working folder is the
// add-on's folder in this test's own data folder.
async function sidecarPid(addonDir) {
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    const cmdline = await readFile(`/proc/${entry}/cmdline`, 'utf8').catch(() => '')
    if (cmdline.includes(addonDir) && cmdline.includes('uvicorn')) return Number(entry)
  }
  return null
}

// A model hub of the test's own: a loopback HTTPS server with its own CA answering like a model
// hub for the files of a folder (the commit `main` names, the digests, a redirect for large files). Answers its address, its CA file, the digests of what it serves and a stop.
async function startModelHub(dir, files) {
  const root = path.join(dir, 'root')
  await mkdir(root, { recursive: true })
  const sha256 = {}
  for (const [name, bytes] of Object.entries(files)) {
    await writeFile(path.join(root, name), bytes)
    sha256[name] = createHash('sha256').update(bytes).digest('hex')
  }
  await run('sh', ['-c', [
    'openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA',
    'openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1',
    "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext",
    'openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext',
  ].join(' && ')], { cwd: dir })
  const portFile = path.join(dir, 'port')
  const child = spawn(PYTHON, [path.join(ROOT, 'tests/support/https_file_server.py'), root,
    path.join(dir, 'server.pem'), path.join(dir, 'server.key'), portFile], { stdio: 'ignore' })
  const port = await until(() => readFile(portFile, 'utf8').catch(() => null), { what: 'the model hub listening' })
  return { url: `https://127.0.0.1:${port}/hub`, ca: path.join(dir, 'ca.pem'), sha256, stop: () => child.kill('SIGKILL') }
}

let live
let house
let hub

before(async () => {
  house = await mkdtemp(path.join(tmpdir(), 'mirrowdale-wheelhouse-'))
  hub = await startModelHub(await mkdtemp(path.join(tmpdir(), 'mirrowdale-hub-')), {
    'model.onnx': Buffer.alloc(256 * 1024, 7),
    'selected_tags.csv': 'tag_id,name,category,count\n0,general,9,0\n',
  })
  await run(PYTHON, [path.join(ROOT, 'tests/services/addons/make_wheelhouse.py'), house, '--live'])
  live = await startLiveLibrary({
    name: 'tagged',
    media: { count: 4 },
    add: true,
    env: {
      // The environment is made by Debian's interpreter, whose packages the wheelhouse bridges to.
      PATH: `/usr/bin:/bin:${process.env.PATH}`,
      PIP_NO_INDEX: '1',
      PIP_FIND_LINKS: path.join(house, 'wheels'),
      MIRROWDALE_ADDON_LOCK_DIR: path.join(house, 'locks'),
      MIRROWDALE_TEST_ADDON_PORTS: `auto-tagger=${await freePort()}`,
      MIRROWDALE_TEST_MODEL_HUB: hub.url,
      MIRROWDALE_TEST_MODEL_CA: hub.ca,
    },
  })
  // A pin written by hand for one tagger model; the others are pinned by their first download.
  await mkdir(path.join(live.server.data, 'models'), { recursive: true })
  await writeFile(path.join(live.server.data, 'models', 'pins.json'),
    JSON.stringify({ 'swinv2-v3': { revision: '0123abcd', sha256: hub.sha256 } }))
  await run(PYTHON, ['-c', MODEL_SCRIPT, path.join(live.server.data, 'models', 'tagger', 'vit-v3')])
})
after(async () => {
  await live?.stop()
  hub?.stop()
  if (house) await rm(house, { recursive: true, force: true })
})

const card = (page) => page.locator('.addon-card[data-addon-id="auto-tagger"]')
const badge = (page) => card(page).locator('.addon-status')

test('install, start, tag a folder and search its tags; a killed sidecar shows as crashed', async () => {
  const { server } = live
  const watched = await newWatchedPage(live.browser)
  const { page } = watched
  await page.goto(`${server.url}/settings`)
  await page.locator('.settings-tab', { hasText: /^Addons$/ }).click()
  await card(page).waitFor()
  assert.equal(await badge(page).textContent(), 'Not Installed')

  await card(page).getByRole('button', { name: 'Install' }).click()
  // The card follows the install while it runs: its button says so and nothing else can be pressed.
  await card(page).getByRole('button', { name: 'Installing...' }).waitFor()
  await until(async () => (await badge(page).textContent()) === 'Installed', { timeout: 240000, every: 500, what: 'the tagger installed' })
  const addonDir = path.join(server.data, 'addons', 'auto-tagger')
  const deployment = JSON.parse(await readFile(path.join(addonDir, 'dependency-deployment.json'), 'utf8'))
  assert.equal(deployment.runtime, 'cpu', 'without the accelerator the verified CPU runtime is deployed')

  // Removing it asks first, in the app's own dialog, with Cancel and "Uninstall" drawn as buttons.
  await card(page).getByRole('button', { name: 'Uninstall', exact: true }).click()
  const asked = await answerAppDialog(page, { accept: false })
  assert.deepEqual([asked.title, asked.text], ['Uninstall Auto Tagger?', 'This will remove its virtual environment.'])
  assert.deepEqual(asked.buttons, ['Cancel', 'Uninstall'])
  assert.deepEqual(asked.drawn, [true, true])
  assert.equal(await badge(page).textContent(), 'Installed', 'Cancel leaves it installed')

  await card(page).getByRole('button', { name: 'Start' }).click()
  await until(async () => (await badge(page).textContent()) === 'Running', { timeout: 60000, every: 250, what: 'the tagger running' })
  await card(page).getByRole('button', { name: 'Stop' }).waitFor()

  // Tag the folder from its card on the directories page.
  await page.goto(`${server.url}/directories`)
  const folderCard = page.locator('.directory-card', { hasText: 'tagged' })
  await folderCard.locator('.directory-tag').click()
  const count = (await listImages(server)).total
  const tagged = await until(async () => {
    const tags = (await server.api('GET', '/tags')).json
    const list = Array.isArray(tags) ? tags : tags?.tags || []
    const sky = list.find((t) => t.name === 'blue_sky')
    return sky && sky.post_count === count ? list : null
  }, { timeout: 120000, every: 500, what: 'every picture tagged blue_sky' })
  assert.ok(tagged.some((t) => t.name === 'cloud'), 'the second tag over the threshold is stored too')
  assert.ok(!tagged.some((t) => t.name === 'night'), 'a tag under the threshold is not')

  // The gallery's tag search finds the new tag and filters by it.
  await page.goto(server.url)
  await page.locator('.media-item.loaded').first().waitFor()
  await page.locator('.tag-search-input').pressSequentially('blue', { delay: 20 })
  const suggestion = page.locator('.suggestion-item', { hasText: 'blue sky' })
  await suggestion.waitFor()
  assert.equal(await suggestion.textContent(), `blue sky (${count})`)
  await suggestion.click()
  await page.waitForURL((url) => url.searchParams.get('tags') === 'blue_sky')
  await until(async () => (await page.locator('.media-item').count()) === count, { what: 'every tagged picture shown' })

  // The Auto Tagger settings list the models: the one in place is chosen, a pinned one downloads
  // from the hub and becomes selectable, one without a pin downloads and shows the commit it was
  // pinned to.
  await page.goto(`${server.url}/settings`)
  await page.locator('.settings-tab', { hasText: 'Add-on Settings' }).click()
  const model = (name) => page.locator('.tagger-model', { has: page.locator(`input[value="${name}"]`) })
  await model('vit-v3').locator('.badge', { hasText: /^Downloaded$/ }).waitFor()
  assert.equal(await model('vit-v3').locator('input').isChecked(), true)
  assert.equal(await model('swinv2-v3').locator('input').isDisabled(), true)
  assert.equal(await model('swinv2-v3').locator('.badge').textContent(), 'Not downloaded')
  await model('swinv2-v3').getByRole('button', { name: 'Download' }).click()
  await model('swinv2-v3').locator('.badge', { hasText: /^Downloaded$/ }).waitFor({ timeout: 60000 })
  assert.equal(await model('swinv2-v3').locator('input').isDisabled(), false)
  assert.deepEqual(await readFile(path.join(server.data, 'models/tagger/swinv2-v3/model.onnx')), Buffer.alloc(256 * 1024, 7))
  await model('eva02-large-v3').getByRole('button', { name: 'Download' }).click()
  await model('eva02-large-v3').locator('.badge', { hasText: /^Downloaded$/ }).waitFor({ timeout: 60000 })
  const commit = 'c0ffee'.repeat(6) + 'c0ff'
  await model('eva02-large-v3').locator('.model-pin', { hasText: `revision ${commit.slice(0, 12)}` }).waitFor()
  const pins = JSON.parse(await readFile(path.join(server.data, 'models', 'pins.json'), 'utf8'))
  assert.equal(pins['eva02-large-v3'].revision, commit)
  assert.equal(pins['eva02-large-v3'].sha256['model.onnx'], hub.sha256['model.onnx'])
  assert.equal(pins['swinv2-v3'].revision, '0123abcd')
  assert.deepEqual((await readdir(path.join(server.data, 'models/tagger/eva02-large-v3'))).sort(),
    ['model.onnx', 'selected_tags.csv'])

  // A sidecar that dies is reaped; the panel shows the crash and offers a retry.
  await page.goto(`${server.url}/settings`)
  await page.locator('.settings-tab', { hasText: /^Addons$/ }).click()
  await until(async () => (await badge(page).textContent()) === 'Running', { what: 'the running tagger listed' })
  assertCleanPage(watched)
  const seen = watched.problems.length
  const pid = await sidecarPid(addonDir)
  assert.ok(pid, 'the sidecar process is found')
  process.kill(pid, 'SIGKILL')
  await until(async () => (await server.api('GET', '/addons/auto-tagger')).json?.addon?.status?.error, { what: 'the crash recorded' })
  await page.reload()
  await page.locator('.settings-tab', { hasText: /^Addons$/ }).click()
  await until(async () => (await badge(page).textContent()) === 'Error', { what: 'the crashed badge' })
  const reason = (await server.api('GET', '/addons/auto-tagger')).json.addon.status.error
  await card(page).locator('.addon-reason', { hasText: reason }).waitFor()
  await card(page).getByRole('button', { name: 'Retry' }).waitFor()
  // The tagger's settings panel (every tab is mounted) asks the dead add-on for its runtime status;
  // that answer's 503 is the one problem the crash may add.
  assert.deepEqual(watched.problems.slice(seen).filter((p) => !/status of 503/.test(p)), [])

  // With the add-on down, its settings say so in words and still tell the deployment on record,
  // a fall-back to the CPU runtime included.
  const recordFile = path.join(addonDir, 'dependency-deployment.json')
  const record = JSON.parse(await readFile(recordFile, 'utf8'))
  const fallback = 'The CUDA runtime could not be installed; the tagger runs on the CPU.'
  await writeFile(recordFile, JSON.stringify({ ...record, runtime: 'cpu', warning: fallback }))
  await page.reload()
  await page.locator('.settings-tab', { hasText: 'Add-on Settings' }).click()
  const runtime = page.locator('.tagger-runtime')
  await runtime.getByText('Runtime status unavailable: the Auto Tagger add-on is not running (start it on the Addons tab)').waitFor()
  await runtime.getByText(`Deployment revision: ${record.installed_revision} / desired ${record.desired_revision}`).waitFor()
  await runtime.getByText('Deployment runtime: cpu').waitFor()
  await runtime.locator('.settings-warning', { hasText: fallback }).waitFor()
  assert.equal(await runtime.getByText('Request failed with status code', { exact: false }).count(), 0)
  await runtime.locator('.settings-warning').last().scrollIntoViewIfNeeded()
  await page.screenshot({ path: path.join(ROOT, 'build', 'artifacts', 'addon-settings-tagger-stopped.png') })
  await page.close()
})
