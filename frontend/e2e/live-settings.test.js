// The settings screen, saved searches and the family-mode lock against the real server: what a
// person changes survives a reload because the server stored it, and a lock set in one page
// reaches another page's gallery through the library event stream.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { imageKey, listImages, newWatchedPage, startLiveLibrary, until } from './realServer.js'

let live
let server

before(async () => {
  live = await startLiveLibrary({ name: 'family', media: { count: 12 }, add: true })
  ;({ server } = live)
})
after(async () => {
  await live?.stop()
})

const tileKeys = (page) => page.locator('.media-item').evaluateAll((els) => els.map((e) => e.dataset.imageKey))

async function openSettings() {
  const { page } = await newWatchedPage(live.browser)
  await page.goto(`${server.url}/settings`)
  return page
}

test('a change on the general tab and one on the video tab are still there after a reload', async () => {
  const page = await openSettings()
  const general = page.locator('.settings-tab-content[data-tab="general"]')
  const enable = general.getByLabel('Enable family mode')
  await enable.waitFor()
  assert.equal(await enable.isChecked(), false)
  await enable.check()
  await general.getByLabel('Auto-lock on app start').waitFor()
  const pin = general.getByPlaceholder('Set PIN (4 or more digits)')
  // The whole placeholder fits inside the field.
  const fit = await pin.evaluate((input) => {
    const style = getComputedStyle(input)
    const context = document.createElement('canvas').getContext('2d')
    context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`
    const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)
    return { text: context.measureText(input.placeholder).width, room }
  })
  assert.ok(fit.text <= fit.room, `the placeholder needs ${fit.text}px of ${fit.room}px`)
  await pin.fill('123')
  await general.getByText('PIN must be at least 4 digits').waitFor()
  assert.equal(await general.getByRole('button', { name: 'Set' }).isDisabled(), true, 'a three-digit PIN is not sent')

  await page.locator('.settings-tab', { hasText: 'Video' }).click()
  const video = page.locator('.settings-tab-content[data-tab="video"]')
  await video.getByLabel('Auto-advance to next video when current one ends').check()
  const delay = video.getByLabel('Countdown delay (seconds)')
  await delay.fill('12')
  await delay.press('Enter')
  await until(async () => (await server.api('GET', '/settings/video-playback')).json.auto_advance_delay === 12, {
    what: 'the delay stored',
  })

  // The reload comes back to the tab that was shown.
  await page.reload()
  const reloaded = page.locator('.settings-tab-content[data-tab="video"]')
  await reloaded.getByLabel('Countdown delay (seconds)').waitFor()
  assert.equal(await reloaded.getByLabel('Auto-advance to next video when current one ends').isChecked(), true)
  assert.equal(await reloaded.getByLabel('Countdown delay (seconds)').inputValue(), '12')
  await page.locator('.settings-tab', { hasText: 'General' }).click()
  await page.locator('.settings-tab-content[data-tab="general"]').getByLabel('Enable family mode').waitFor()
  assert.equal(await page.locator('.settings-tab-content[data-tab="general"]').getByLabel('Enable family mode').isChecked(), true)

  // Undo for the tests after this one.
  await server.api('POST', '/settings/family-mode', { enabled: false })
  await page.close()
})

test('a saved search comes back after a reload, brings its filters back and can be deleted', async () => {
  const { page } = await newWatchedPage(live.browser)
  const sorts = []
  page.on('request', (r) => {
    const url = new URL(r.url())
    if (url.pathname === '/api/images') sorts.push(url.searchParams.get('sort'))
  })
  await page.goto(server.url)
  await page.locator('.media-item.loaded').first().waitFor()
  await page.locator('.sort-select').selectOption('filename_asc')
  await until(async () => sorts.at(-1) === 'filename_asc', { what: 'the gallery sorted by name' })
  await page.locator('.save-search-btn').click()
  await page.getByPlaceholder('Search name...').fill('By name')
  await page.locator('.save-search-form button', { hasText: 'Save' }).click()
  await page.locator('.saved-search-chip', { hasText: 'By name' }).waitFor()

  await page.reload()
  await page.locator('.media-item.loaded').first().waitFor()
  await page.locator('.sort-select').selectOption('newest')
  await until(async () => sorts.at(-1) === 'newest', { what: 'the gallery sorted by date' })
  await page.locator('.saved-search-chip', { hasText: 'By name' }).click()
  await until(async () => sorts.at(-1) === 'filename_asc', { what: 'the saved sort applied' })
  assert.equal(await page.locator('.sort-select').inputValue(), 'filename_asc')
  const byName = (await listImages(server, 'sort=filename_asc')).images.map(imageKey)
  await until(async () => (await tileKeys(page))[0] === byName[0], { what: 'the first tile by name' })

  await page.getByRole('button', { name: 'Delete By name' }).click()
  await until(async () => (await page.locator('.saved-search-chip').count()) === 0, { what: 'the chip gone' })
  await page.reload()
  await page.locator('.media-item.loaded').first().waitFor()
  assert.equal(await page.locator('.saved-search-chip').count(), 0)
  assert.deepEqual((await server.api('GET', '/settings/saved-searches')).json, { searches: [] })
  await page.close()
})

test('locking family mode in one page hides adult-rated items in another page at once', async () => {
  const listed = (await listImages(server)).images
  const adult = listed.slice(0, 3)
  for (const image of adult) {
    const rated = await server.api('PATCH', `/images/${image.id}/rating?rating=x&directory_id=${image.directory_id}`)
    assert.equal(rated.status, 200, JSON.stringify(rated.json))
  }
  const configured = await server.api('POST', '/settings/family-mode', { enabled: true, pin: '2468' })
  assert.equal(configured.status, 200, JSON.stringify(configured.json))

  const watcher = (await newWatchedPage(live.browser)).page
  await watcher.goto(server.url)
  await until(async () => (await tileKeys(watcher)).length === listed.length, { what: 'every item shown before the lock' })
  const locker = (await newWatchedPage(live.browser)).page
  await locker.goto(server.url)
  // The lock says what it does, beside its padlock.
  assert.equal((await locker.locator('.family-lock-btn.unlocked').innerText()).trim(), 'Lock Family Mode')
  await locker.locator('.family-lock-btn.unlocked').click()
  await locker.locator('.family-lock-btn.locked').waitFor()

  const adultKeys = new Set(adult.map(imageKey))
  await until(async () => {
    const shown = await tileKeys(watcher)
    return shown.length === listed.length - adult.length && !shown.some((k) => adultKeys.has(k))
  }, { what: 'the adult-rated items hidden in the other page' })
  await watcher.locator('.family-lock-btn.locked').waitFor()

  // The PIN dialog takes the lock off again, and the other page follows.
  await watcher.locator('.family-lock-btn.locked').click()
  await watcher.locator('.family-pin-form input').fill('2468')
  await watcher.locator('.family-pin-form input').press('Enter')
  await locker.locator('.family-lock-btn.unlocked').waitFor()
  await watcher.close()
  await locker.close()
})

test('while locked, turning family mode off asks for the current PIN and shows the server answer once', async () => {
  assert.equal((await server.api('POST', '/settings/family-mode', { enabled: true, pin: '2468' })).status, 200)
  assert.equal((await server.api('POST', '/settings/family-mode/lock')).status, 200)
  const page = await openSettings()
  const general = page.locator('.settings-tab-content[data-tab="general"]')
  const enable = general.getByLabel('Enable family mode')
  await enable.waitFor()
  await general.getByText('turning it off or changing its PIN asks for the current PIN').waitFor()
  await enable.click()
  const prompt = general.getByRole('form', { name: 'Current PIN' })
  await prompt.waitFor()
  assert.equal(await enable.isChecked(), true, 'nothing is sent before the PIN')
  assert.equal((await server.api('GET', '/settings/family-mode')).json.enabled, true)

  await prompt.getByLabel('Current PIN').fill('1111')
  await prompt.getByRole('button', { name: 'Confirm' }).click()
  const refusal = general.getByRole('alert')
  await until(async () => (await refusal.textContent()) === 'Invalid PIN', { what: 'the server refusal on the screen' })
  assert.equal(await page.locator('.toast').count(), 0, 'no toast beside it')
  const status = (await server.api('GET', '/settings/family-mode')).json
  assert.equal(status.enabled, true)
  assert.equal(status.is_locked, true)

  await prompt.getByLabel('Current PIN').fill('2468')
  await prompt.getByRole('button', { name: 'Confirm' }).click()
  await until(async () => !(await enable.isChecked()), { what: 'family mode shown off' })
  await until(async () => (await prompt.count()) === 0, { what: 'the prompt gone' })
  const after = (await server.api('GET', '/settings/family-mode')).json
  assert.equal(after.enabled, false)
  assert.equal(after.is_locked, false)
  assert.equal(await page.locator('.toast').count(), 0)
  await page.close()
})
