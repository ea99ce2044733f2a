import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { apiClient } from '../src/lib/apiClient.js'
import { invalidateAddonStatusCache, loadAddonStatuses } from '../src/lib/addonStatus.js'
import { scriptTransport } from './helpers.js'

describe('add-on status cache', () => {
  let answers
  let requests
  beforeEach(() => {
    invalidateAddonStatusCache()
    answers = []
    requests = scriptTransport(apiClient, () => answers.shift() ?? { status: 200, data: { addons: [] } })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })
  afterEach(() => vi.restoreAllMocks())

  test('readers at the same time share one request; a fresh list is reused for ten seconds', async () => {
    answers.push({ status: 200, data: { addons: [{ id: 'auto-tagger', installed: true }] } })
    const [a, b] = await Promise.all([loadAddonStatuses(), loadAddonStatuses()])
    expect(a).toEqual([{ id: 'auto-tagger', installed: true }])
    expect(b).toBe(a)
    expect(await loadAddonStatuses(Date.now() + 9000)).toBe(a)
    expect(requests).toHaveLength(1)
    answers.push({ status: 200, data: [{ id: 'cast', installed: true }] })
    expect(await loadAddonStatuses(Date.now() + 10001)).toEqual([{ id: 'cast', installed: true }])
    expect(requests).toHaveLength(2)
  })

  test('a failure answers the previous list, or an empty one', async () => {
    answers.push({ status: 500, data: { detail: 'boom' } })
    expect(await loadAddonStatuses()).toEqual([])
    answers.push({ status: 200, data: { addons: [{ id: 'svp', installed: true }] } })
    const list = await loadAddonStatuses()
    answers.push({ status: 500, data: { detail: 'boom' } })
    expect(await loadAddonStatuses(Date.now() + 20000)).toBe(list)
  })
})
