import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const listeners = new Set()
vi.mock('../src/lib/api.js', () => ({
  getQueueStatus: vi.fn(),
  subscribeToLibraryEvents: vi.fn((onEvent) => {
    listeners.add(onEvent)
    return () => listeners.delete(onEvent)
  }),
}))

const { getQueueStatus } = await import('../src/lib/api.js')
const { useScanActivity } = await import('../src/screens/gallery/useScanActivity.js')

globalThis.IS_REACT_ACT_ENVIRONMENT = true
const flush = () => act(async () => { await new Promise((r) => setTimeout(r, 0)) })
const queue = (scans) => ({ by_status: {}, pending_by_type: scans ? { scan_directory: scans } : { tag: 3 } })
const send = (event) => act(async () => { for (const l of [...listeners]) l(event) })

let root
let host
let seen
function Probe({ watching, onScansEnded }) {
  seen.push(useScanActivity({ watching, onScansEnded }))
  return null
}
const mount = (props) => act(async () => root.render(<Probe {...props} />))

describe('whether an empty gallery is still waiting for a scan', () => {
  beforeEach(() => {
    seen = []
    host = document.createElement('div')
    root = createRoot(host)
    getQueueStatus.mockReset()
  })
  afterEach(async () => {
    await act(async () => root.unmount())
    listeners.clear()
  })

  it('says nothing is coming when no scan waits or runs, after asking', async () => {
    getQueueStatus.mockResolvedValue(queue(0))
    await mount({ watching: true })
    expect(seen[0]).toBe('checking')
    await flush()
    expect(seen.at(-1)).toBe('idle')
  })

  it('keeps loading through a scan and until the list is asked again after it', async () => {
    getQueueStatus.mockResolvedValue(queue(1))
    let answer
    const onScansEnded = vi.fn(() => new Promise((r) => { answer = r }))
    await mount({ watching: true, onScansEnded })
    await flush()
    expect(seen.at(-1)).toBe('scanning')
    // Another client's tag task changes nothing; the scan's end is asked about at once.
    getQueueStatus.mockResolvedValue(queue(0))
    await send({ type: 'task_completed', data: { task_type: 'tag' } })
    expect(getQueueStatus).toHaveBeenCalledTimes(1)
    await send({ type: 'task_completed', data: { task_type: 'scan_directory', status: 'completed' } })
    await flush()
    expect(onScansEnded).toHaveBeenCalledTimes(1)
    expect(seen.at(-1)).toBe('scanning')
    await act(async () => answer(true))
    await flush()
    expect(seen.at(-1)).toBe('idle')
  })

  it('asks nothing while the gallery has something to show', async () => {
    getQueueStatus.mockResolvedValue(queue(1))
    await mount({ watching: false })
    await flush()
    expect(getQueueStatus).not.toHaveBeenCalled()
    expect(seen.at(-1)).toBe('idle')
  })

  it('treats a queue it cannot read as nothing coming', async () => {
    getQueueStatus.mockRejectedValue(new Error('Network Error'))
    await mount({ watching: true })
    await flush()
    expect(seen.at(-1)).toBe('idle')
  })
})
