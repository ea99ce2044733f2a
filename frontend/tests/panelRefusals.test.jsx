import { act } from 'react'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { apiClient } from '../src/lib/apiClient.js'
import { subscribeToasts } from '../src/lib/toast.js'
import { useQueueActions } from '../src/components/taskQueue/useTaskQueue.js'
import { useSidebarData } from '../src/components/useSidebarData.js'
import { useSvpSection } from '../src/components/viewer/useSvpSection.js'
import { mountHook, scriptTransport } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

let hook
let toasts
let unsubscribe
// The client's own notice of a refused request (shown only past the page's first seconds) is
// left out: these are the screens' words.
const errorToasts = () => toasts.filter((t) => t.type === 'error' && !t.message.startsWith('API Error')).map((t) => t.message)
const refused = { status: 500, data: { detail: 'database is locked' } }

beforeEach(() => {
  toasts = []
  unsubscribe = subscribeToasts((t) => toasts.push(t))
})
afterEach(() => {
  hook?.unmount()
  hook = undefined
  unsubscribe()
})

describe('the task panel\'s actions', () => {
  it.each([
    ['pause', (a) => a.togglePause(), '/library/queue/pause', 'Failed to pause processing: database is locked'],
    ['cancel one task', (a) => a.cancel([7], false), '/library/queue/tasks/7/cancel', 'Failed to cancel task: database is locked'],
    ['cancel a group', (a) => a.cancel([7, 8], true), '/library/queue/tasks/7/cancel', 'Failed to cancel tasks: database is locked'],
    ['clear completed', (a) => a.clearCompleted(), '/library/queue/completed', 'Failed to clear completed tasks: database is locked'],
    ['retry failed', (a) => a.retryFailed(), '/library/queue/retry-failed', 'Failed to retry failed tasks: database is locked'],
    ['reset', (a) => a.reset(), '/library/queue/reset', 'Failed to reset queue: database is locked'],
  ])('a refused %s is shown, and the queue is read again as it stands', async (_, action, url, message) => {
    const asked = []
    scriptTransport(apiClient, (config) => {
      asked.push(config.url)
      return refused
    })
    const setPaused = vi.fn()
    const reload = vi.fn(async () => {})
    hook = await mountHook(() => useQueueActions({ paused: false, setPaused, reload }))
    await act(() => action(hook.current))
    expect(asked[0]).toMatch(new RegExp(`^${url}`))
    expect(errorToasts()).toEqual([message])
    expect(setPaused).not.toHaveBeenCalled()
    expect(reload).toHaveBeenCalledTimes(1)
    expect(hook.current.cancelling).toEqual({})
  })

  it('a taken resume resumes without a notice', async () => {
    scriptTransport(apiClient, () => ({ status: 200, data: {} }))
    const setPaused = vi.fn()
    hook = await mountHook(() => useQueueActions({ paused: true, setPaused, reload: async () => {} }))
    await act(() => hook.current.togglePause())
    expect(setPaused).toHaveBeenCalledWith(false)
    expect(errorToasts()).toEqual([])
  })
})

describe('saving in the SVP side panel', () => {
  it('a refused save is shown and the edits stay, still unsaved', async () => {
    const reads = []
    scriptTransport(apiClient, (config) => {
      if (config.method === 'get') {
        reads.push(config.url)
        return { status: 200, data: { enabled: false, preset: 'balanced' } }
      }
      return refused
    })
    hook = await mountHook(() => useSvpSection(true, '/films/evening.mp4'))
    await act(async () => hook.current.setValues((v) => ({ ...v, enabled: true })))
    await act(() => hook.current.save())
    expect(errorToasts()).toEqual(['Failed to save SVP config: database is locked'])
    expect(hook.current.values.enabled).toBe(true)
    expect(hook.current.loaded.enabled).toBe(false)
    expect(hook.current.saving).toBe(false)
    expect(reads).toEqual(['/settings/svp'])
  })
})

describe('the sidebar\'s saved searches', () => {
  const mountWith = async (answer) => {
    scriptTransport(apiClient, (config) => {
      if (config.method === 'get' && config.url === '/settings/saved-searches') {
        return { status: 200, data: { searches: [{ id: 3, name: 'Beach', filters: {} }] } }
      }
      if (config.method === 'get') return { status: 200, data: [] }
      return answer(config)
    })
    hook = await mountHook(() => useSidebarData(10))
    await act(async () => {})
  }

  it('a refused save is shown and answers that nothing was stored', async () => {
    await mountWith(() => refused)
    let stored
    await act(async () => {
      stored = await hook.current.storeSearch('Forest', { tags: 'tree' })
    })
    expect(stored).toBe(false)
    expect(hook.current.saved.map((s) => s.name)).toEqual(['Beach'])
    expect(errorToasts()).toEqual(['Failed to save search: database is locked'])
  })

  it('a refused deletion is shown and the search stays listed', async () => {
    await mountWith(() => refused)
    await act(() => hook.current.removeSaved(3))
    expect(hook.current.saved.map((s) => s.name)).toEqual(['Beach'])
    expect(errorToasts()).toEqual(['Failed to delete saved search: database is locked'])
  })

  it('a taken deletion takes the search away without a notice', async () => {
    await mountWith(() => ({ status: 200, data: {} }))
    await act(() => hook.current.removeSaved(3))
    expect(hook.current.saved).toEqual([])
    expect(errorToasts()).toEqual([])
  })
})
