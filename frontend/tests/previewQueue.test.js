import { describe, expect, it } from 'vitest'
import { apiClient, fetchPreviewFrames } from '../src/lib/apiClient.js'
import { createRequestQueue, PREVIEW_CANCELLED } from '../src/lib/requestQueue.js'
import { scriptTransport } from './helpers.js'

function deferred() {
  let resolve
  const promise = new Promise((r) => (resolve = r))
  return { promise, resolve }
}
const tick = () => new Promise((r) => setTimeout(r, 0))

describe('preview-frame queue', () => {
  it('runs ten requests three at a time, in order', async () => {
    const queue = createRequestQueue(3)
    const gates = Array.from({ length: 10 }, deferred)
    const started = []
    const results = gates.map((g, i) => queue.enqueue(() => (started.push(i), g.promise.then(() => i))))
    await tick()
    expect(started).toEqual([0, 1, 2])
    gates[1].resolve()
    await tick()
    expect(started).toEqual([0, 1, 2, 3])
    expect(queue.running).toBe(3)
    gates.forEach((g) => g.resolve())
    expect(await Promise.all(results)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9])
    expect(queue.running).toBe(0)
  })

  it('a waiting request aborted before its turn is rejected and never runs', async () => {
    const queue = createRequestQueue(3)
    const gate = deferred()
    const started = []
    for (let i = 0; i < 3; i++) queue.enqueue(() => (started.push(i), gate.promise))
    const controller = new AbortController()
    const aborted = queue.enqueue(() => started.push('aborted'), controller.signal)
    const after = queue.enqueue(() => (started.push('after'), 'ok'))
    controller.abort()
    gate.resolve()
    await expect(aborted).rejects.toMatchObject({ name: 'AbortError', message: PREVIEW_CANCELLED })
    expect(await after).toBe('ok')
    expect(started).toEqual([0, 1, 2, 'after'])
  })

  it('a failed request frees its slot', async () => {
    const queue = createRequestQueue(1)
    await expect(queue.enqueue(() => Promise.reject(new Error('x')))).rejects.toThrow('x')
    expect(await queue.enqueue(() => 'next')).toBe('next')
  })

  it('fetchPreviewFrames asks for the frames of one exact video, without toasts on 404', async () => {
    const requests = scriptTransport(apiClient, () => ({ status: 200, data: { frames: ['/f/1.webp'] } }))
    const answer = await fetchPreviewFrames({ libraryId: 'lib a', directoryId: 3, imageId: 42, fileHash: 'abc' })
    expect(answer).toEqual({ frames: ['/f/1.webp'] })
    expect(requests[0].url).toBe('/images/42/preview-frames')
    expect(requests[0].params).toEqual({ directory_id: 3, library_id: 'lib a', file_hash: 'abc' })
    expect(requests[0].suppressErrorToast).toBe(true)
  })
})
