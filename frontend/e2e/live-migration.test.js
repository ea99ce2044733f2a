// The data tab's library migration against the real server: a person checks the watched folder,
// starts the migration, watches it copy (held up on purpose by another writer of the main
// database, so the progress is on screen long enough to read), sees it complete, verifies it and
// deletes the per-directory database.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import path from 'node:path'
import { after, before, test } from 'node:test'
import { acceptAppDialogs } from './harness.js'
import { assertCleanPage, newWatchedPage, startLiveLibrary, until } from './realServer.js'

let live

before(async () => {
  live = await startLiveLibrary({ name: 'holiday', media: { count: 12 }, add: true })
})
after(async () => {
  await live?.stop()
})

// Another writer of library.db: holds its write lock until released.
async function holdMainDatabase(file) {
  const script = [
    'import sqlite3, sys',
    'c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)',
    "c.execute('BEGIN IMMEDIATE')",
    "print('held', flush=True)",
    'sys.stdin.read()',
    "c.execute('COMMIT')",
  ].join('\n')
  const child = spawn('/usr/bin/python3', ['-c', script, file], { stdio: ['pipe', 'pipe', 'inherit'] })
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve)
    child.once('exit', (code) => reject(new Error(`the lock holder exited with ${code}`)))
  })
  return () =>
    new Promise((resolve) => {
      child.once('exit', resolve)
      child.stdin.end()
    })
}

test('a migration started on the data tab shows its progress, completes, verifies and frees the source', async () => {
  const { server } = live
  const watched = await newWatchedPage(live.browser)
  const { page } = watched
  const dialogs = await acceptAppDialogs(page)
  await page.goto(`${server.url}/settings`)
  await page.locator('.settings-tab', { hasText: 'Data' }).click()
  const tab = page.locator('.settings-tab-content[data-tab="data"]')
  await tab.getByText('Per-directory databases').waitFor()
  const row = tab.locator('.migration-directory', { hasText: 'holiday' })
  await row.getByText('12 images').waitFor()
  // Nothing is ticked for the user.
  await tab.getByText('Selected: 0 of 1 directories (0 images)').waitFor()
  assert.equal(await tab.getByRole('button', { name: 'Start Migration' }).isDisabled(), true)
  await row.locator('input[type="checkbox"]').check()
  await tab.getByText('Selected: 1 of 1 directories (12 images)').waitFor()

  await tab.getByRole('button', { name: 'Check Migration' }).click()
  await tab.getByText(/Ready to migrate 12 images \(.+\) from 1 directories/).waitFor()

  const release = await holdMainDatabase(path.join(server.data, 'library.db'))
  try {
    await tab.getByRole('button', { name: 'Start Migration' }).click()
    await tab.getByText('Migration in Progress').waitFor()
    await tab.getByText('Copying: holiday').waitFor()
    assert.match(await tab.locator('.migration-progress').innerText(), /0 \/ 12 images · 0 \/ 1 directories/)
  } finally {
    await release()
  }
  await tab.getByText('Migration Complete!').waitFor()
  await tab.getByText('Copied 12 images from 1 directory').waitFor()
  assert.equal(dialogs[0].title, 'Start migration?')
  assert.equal(dialogs[0].confirm, 'Start Migration')
  assert.match(dialogs[0].text, /^This will copy the image records of 1 directory \(12 images\)/)

  await tab.getByRole('button', { name: 'Verify' }).click()
  await tab.getByText('Verified: the main database holds 12 images').waitFor()
  await tab.getByRole('button', { name: 'Delete Source Data' }).click()
  await page.getByText('Deleted 1 source database(s)').waitFor()
  await tab.getByText('Main database', { exact: true }).waitFor()
  await until(async () => (await server.api('GET', '/settings/migration')).json.current_mode === 'main_db', {
    what: 'the source database gone',
  })
  assertCleanPage(watched)
  await page.close()
})
