// The task queue panel against the real server: a paused queue shows a directory's waiting scan
// as one group row, cancelling it leaves a cancelled row, a scan whose folder vanished retries
// and fails for good with its error in the details, and the actions bar resumes, retries and
// resets the real queue.
import assert from 'node:assert/strict'
import { rm } from 'node:fs/promises'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { answerAppDialog, launchBrowser } from './harness.js'
import { assertCleanPage, makeMediaFolder, newWatchedPage, startServer, until } from './realServer.js'

let server
let browser

before(async () => {
  server = await startServer()
  browser = await launchBrowser()
})
after(async () => {
  await browser?.close()
  await server?.stop()
})

async function addFolder(name, count = 3) {
  const folder = path.join(server.work, name)
  await makeMediaFolder(folder, { count, prefix: name, size: 48 })
  const added = await server.api('POST', '/directories', { path: folder, name })
  assert.equal(added.status, 200, JSON.stringify(added.json))
  return folder
}

const tasks = async () => (await server.api('GET', '/library/queue/tasks?limit=200')).json.tasks

async function openPanel() {
  const watched = await newWatchedPage(browser)
  const { page } = watched
  await page.goto(`${server.url}/settings`)
  await page.locator('.settings-tab', { hasText: 'Tasks' }).click()
  await page.locator('.task-queue-panel').waitFor()
  return watched
}

test('a waiting scan folds into one row, and cancelling it leaves a cancelled row', async () => {
  assert.equal((await server.api('POST', '/library/queue/pause')).json.paused, true)
  await server.api('POST', '/library/queue/reset')
  await addFolder('beach')
  const watched = await openPanel()
  const { page } = watched
  await page.getByRole('button', { name: 'Resume' }).waitFor()
  const group = page.locator('.task-row', { hasText: 'beach' })
  await group.waitFor()
  assert.match(await group.textContent(), /Scan Directory.*beach.*1 queued.*1 total/)
  assert.match(await page.locator('.task-stats').textContent(), /1 pending.*0 processing.*0 completed/)

  await group.getByRole('button', { name: 'Cancel all 1 tasks' }).click()
  await page.locator('.task-row.cancelled', { hasText: 'beach' }).waitFor()
  assert.deepEqual((await tasks()).map((t) => t.status), ['cancelled'])
  await page.locator('.task-stats', { hasText: '1 cancelled' }).waitFor()

  await page.getByLabel('Status filter').selectOption('pending')
  await page.getByText('No tasks found').waitFor()
  await page.getByLabel('Status filter').selectOption('')
  await page.getByRole('button', { name: 'Reset Queue' }).click()
  const asked = await answerAppDialog(page)
  assert.deepEqual([asked.title, asked.text, asked.buttons], ['Delete ALL tasks?', "The tag guardian will re-queue what's needed.", ['Cancel', 'Reset Queue']])
  await page.getByText('No tasks found').waitFor()
  assert.deepEqual(await tasks(), [])
  assertCleanPage(watched)
  await page.close()
})

test('resuming runs the scan; a scan of a vanished folder fails for good and can be retried', async () => {
  await server.api('POST', '/library/queue/pause')
  await server.api('POST', '/library/queue/reset')
  const kept = await addFolder('garden', 2)
  const gone = await addFolder('attic', 2)
  await rm(gone, { recursive: true, force: true })
  const watched = await openPanel()
  const { page } = watched
  await page.locator('.task-row', { hasText: 'attic' }).waitFor()

  await page.getByRole('button', { name: 'Resume' }).click()
  await page.getByRole('button', { name: 'Pause' }).waitFor()
  assert.equal((await server.api('GET', '/library/queue/paused')).json.paused, false)
  // Three attempts, a second and then two apart, then the task has failed for good.
  const failed = page.locator('.task-row.failed', { hasText: 'attic' })
  await failed.waitFor({ timeout: 30000 })
  const scanned = page.locator('.task-row.completed', { hasText: 'Scan Directory' }).filter({ hasText: 'garden' })
  await scanned.waitFor({ timeout: 30000 })
  assert.match(await scanned.textContent(), /1 done.*1 total/)

  await failed.getByRole('button', { name: /^Details for scan_directory \d+$/ }).click()
  const details = page.locator('.task-details')
  await details.waitFor()
  assert.match(await details.textContent(), new RegExp(`Target.*${gone.replace(/[/.]/g, '\\$&')}.*Attempts3 of 3`))
  assert.ok((await details.locator('pre').textContent()).length > 0)

  await page.getByRole('button', { name: 'Retry Failed' }).click()
  // Back to waiting with a fresh series of attempts.
  await until(async () => {
    const retried = (await tasks()).find((t) => t.payload.directory_path === gone)
    return retried && (retried.status !== 'failed' || retried.attempts < 3)
  }, { what: 'the retried scan' })
  // The panel may show the scan done before the queue's own row says completed, and the folder
  // may have more than one scan: every scan of it ends completed.
  let scans = []
  await until(async () => {
    scans = (await tasks()).filter((t) => t.task_type === 'scan_directory' && t.payload.directory_path === kept)
    return scans.length > 0 && scans.every((t) => t.status === 'completed')
  }, { what: 'the scan of the kept folder completed' }).catch(() => assert.fail(`the scans of ${kept}: ${JSON.stringify(scans)}`))
  assertCleanPage(watched)
  await page.close()
})
