import { describe, expect, it, vi } from 'vitest'
import { SvpMseSession, waitForMediaEvent } from '../src/components/viewer/svpSession.js'

// MediaSource and SourceBuffer as far as the session uses them: appends and removes finish on
// the next turn with "updateend", and the buffered range follows what was appended.
class FakeBuffer extends EventTarget {
  constructor() {
    super()
    this.updating = false
    this.appends = []
    this.removed = []
    this.end = 0
    this.timestampOffset = 0
    const self = this
    this.buffered = { get length() { return self.end > 0 ? 1 : 0 }, start: () => 0, end: () => self.end }
  }

  finish() {
    this.updating = true
    setTimeout(() => {
      this.updating = false
      this.dispatchEvent(new Event('updateend'))
    })
  }

  appendBuffer(bytes) {
    this.appends.push({ size: bytes.byteLength, offset: this.timestampOffset })
    this.end += 2
    this.finish()
  }

  remove(from, to) {
    this.removed.push([from, to])
    this.end = 0
    this.finish()
  }
}

class FakeMediaSource extends EventTarget {
  static isTypeSupported = (type) => type.startsWith('video/mp4')

  constructor() {
    super()
    this.readyState = 'closed'
    this.buffers = []
  }

  addSourceBuffer() {
    const buffer = new FakeBuffer()
    this.buffers.push(buffer)
    return buffer
  }

  endOfStream() {
    this.readyState = 'ended'
  }
}

const metadata = (generation, seq = 0) => ({ event_sequence: seq, generation, type: 'metadata', metadata: { mime_type: 'video/mp4; codecs="avc1.64001f"', source_duration: 30 } })
const initReady = (generation, seq) => ({ event_sequence: seq, generation, type: 'init_ready', init_segment: { filename: 'init.mp4' } })
const segmentReady = (generation, seq, sequence, filename = `seg-${sequence}.m4s`) => ({ event_sequence: seq, generation, type: 'segment_ready', segment: { filename, sequence } })

// A session add-on that answers scripted event batches in order, then empty polls; `bytes`
// chooses a segment's size by name.
// `byCursor` instead answers by the client's cursor, the same batch to every poll from there.
function fakeAddon({ batches = [], byCursor, bytes = () => 100, openAnswer } = {}) {
  const calls = []
  const queue = [...batches]
  const api = {
    open: vi.fn(async (request) => {
      calls.push(['open', request.generation, request.startPosition])
      return openAnswer ? openAnswer(request) : { session_id: 's1', generation: request.generation }
    }),
    events: vi.fn(async (id, after) => {
      calls.push(['events', after])
      return { events: byCursor ? byCursor[after] || [] : queue.shift() || [] }
    }),
    segment: vi.fn(async (id, generation, name) => {
      calls.push(['segment', generation, name])
      return new ArrayBuffer(bytes(name))
    }),
    ackInit: vi.fn(async (id, generation) => calls.push(['ackInit', generation])),
    ackMedia: vi.fn(async (id, generation, sequence) => calls.push(['ackMedia', generation, sequence])),
    pause: vi.fn(async () => {}),
    resume: vi.fn(async () => {}),
    seek: vi.fn(async (id, expected, generation, position) => {
      calls.push(['seek', expected, generation, position])
      return { generation }
    }),
    stop: vi.fn(async (id, generation) => calls.push(['stop', id, generation])),
  }
  return { api, calls, queue }
}

function newSession(api) {
  const video = { src: '', currentTime: 0, removeAttribute() { this.src = '' }, load: vi.fn() }
  const sources = []
  const session = new SvpMseSession(video, api, {
    createMediaSource: () => {
      const source = new FakeMediaSource()
      sources.push(source)
      return source
    },
    createObjectURL: (source) => {
      setTimeout(() => {
        source.readyState = 'open'
        source.dispatchEvent(new Event('sourceopen'))
      })
      return `blob:svp-${sources.length}`
    },
    revokeObjectURL: vi.fn(),
  })
  session.pollDelay = 1
  return { session, video, sources }
}

const settle = (ms = 30) => new Promise((r) => setTimeout(r, ms))

describe('SVP processing session client', () => {
  it('opens, appends the init segment at the start offset, then appends and acknowledges media', async () => {
    const { api, calls } = fakeAddon({ batches: [[metadata(7, 0), initReady(7, 1)], [segmentReady(7, 2, 0)], [{ event_sequence: 3, generation: 7, type: 'ended' }]] })
    const { session, video, sources } = newSession(api)
    const onMetadata = vi.fn()
    session.onMetadata = onMetadata
    await session.open('/films/a.mp4', 12.5, 7)
    expect(video.src).toBe('blob:svp-1')
    expect(onMetadata).toHaveBeenCalledWith(expect.objectContaining({ source_duration: 30 }))
    await settle()
    const buffer = sources[0].buffers[0]
    expect(buffer.mode).toBe('segments')
    expect(buffer.appends).toEqual([{ size: 100, offset: 12.5 }, { size: 100, offset: 12.5 }])
    expect(calls.filter(([k]) => k !== 'events')).toEqual([
      ['open', 7, 12.5], ['segment', 7, 'init.mp4'], ['ackInit', 7], ['segment', 7, 'seg-0.m4s'], ['ackMedia', 7, 0],
    ])
    expect(sources[0].readyState).toBe('ended')
  })

  it('takes only events of its own generation and keeps the cursor past the others', async () => {
    const { api, calls } = fakeAddon({
      byCursor: { [-1]: [metadata(1, 0), initReady(1, 1)], 1: [segmentReady(1, 5, 9), metadata(2, 6), initReady(2, 7)], 7: [segmentReady(2, 8, 0)] },
    })
    const { session, sources } = newSession(api)
    await session.open('/films/a.mp4', 0, 1)
    // A seek to 40 s: generation 2, the buffer is cleared, and the late segment of generation 1
    // that the next poll still carries is skipped.
    await session.seek(40)
    await settle()
    expect(calls).toContainEqual(['seek', 1, 2, 40])
    expect(calls).not.toContainEqual(['segment', 1, 'seg-9.m4s'])
    expect(calls).toContainEqual(['ackMedia', 2, 0])
    const afters = calls.filter(([k]) => k === 'events').map(([, after]) => after)
    expect(afters).toContain(7)
    expect(afters.at(-1)).toBe(8)
    const buffer = sources[0].buffers[0]
    expect(buffer.removed).toEqual([[0, 2]])
    expect(buffer.appends.map((a) => a.offset)).toEqual([0, 40, 40])
    await session.close()
  })

  it('fails the session when a segment is larger than the append limit or processing fails', async () => {
    const big = fakeAddon({ batches: [[metadata(1, 0), initReady(1, 1)], [segmentReady(1, 2, 0, 'huge.m4s')]], bytes: (name) => (name === 'huge.m4s' ? 32 * 1024 * 1024 + 1 : 100) })
    const one = newSession(big.api)
    const onError = vi.fn()
    one.session.onError = onError
    await one.session.open('/films/a.mp4')
    await settle()
    expect(onError.mock.calls[0][0].message).toBe('SVP append queue exceeded its byte limit')
    expect(big.calls).not.toContainEqual(['ackMedia', 1, 0])

    const cases = [
      [{ event_sequence: 0, generation: 1, type: 'terminal_error', message: 'vspipe exited with 1' }, 'vspipe exited with 1'],
      [{ event_sequence: 0, generation: 1, type: 'terminal_error' }, 'SVP processing failed'],
      [{ event_sequence: 0, generation: 1, type: 'metadata', metadata: { mime_type: 'video/webm' } }, 'MSE codec is not supported: video/webm'],
      [initReady(1, 0), 'SVP metadata was not received before media'],
    ]
    for (const [event, message] of cases) {
      const { api } = fakeAddon({ batches: [[event]] })
      await expect(newSession(api).session.open('/films/a.mp4')).rejects.toThrow(message)
    }
  })

  it('stops the session a late open answer created after the client was closed', async () => {
    let answer
    const { api, calls } = fakeAddon({ openAnswer: () => new Promise((r) => { answer = r }) })
    const { session } = newSession(api)
    const opening = session.open('/films/a.mp4', 0, 3)
    await settle(5)
    await session.close()
    answer({ session_id: 'late', generation: 3 })
    await expect(opening).rejects.toThrow('SVP session was superseded')
    expect(calls).toContainEqual(['stop', 'late', 3])
  })

  it('rejects a pending seek with superseded when another seek starts', async () => {
    const { api } = fakeAddon({ batches: [[metadata(1, 0), initReady(1, 1)]] })
    const { session } = newSession(api)
    await session.open('/films/a.mp4', 0, 1)
    const first = session.seek(10)
    const second = session.seek(20)
    await expect(first).rejects.toThrow('SVP seek was superseded')
    await session.close()
    await expect(second).rejects.toThrow(/SVP (seek was superseded|session closed)/)
  })

  it('closes by revoking the element source and stopping with the server generation', async () => {
    const { api, calls } = fakeAddon({ batches: [[metadata(4, 0), initReady(4, 1)]], openAnswer: () => ({ session_id: 's9', generation: 4 }) })
    const { session, video } = newSession(api)
    await session.open('/films/a.mp4', 0, 4)
    await session.close()
    expect(video.src).toBe('')
    expect(video.load).toHaveBeenCalled()
    expect(calls.at(-1)).toEqual(['stop', 's9', 4])
    await session.pause()
    expect(api.pause).not.toHaveBeenCalled()
  })
})

describe('waiting for a media event', () => {
  it('resolves, fails on error, and aborts, removing its listeners each time', async () => {
    const target = new EventTarget()
    const removed = vi.spyOn(target, 'removeEventListener')
    const ok = waitForMediaEvent(target, 'sourceopen')
    target.dispatchEvent(new Event('sourceopen'))
    await expect(ok).resolves.toBeInstanceOf(Event)

    const failed = waitForMediaEvent(target, 'updateend')
    target.dispatchEvent(new Event('error'))
    await expect(failed).rejects.toThrow('updateend failed')

    const controller = new AbortController()
    const aborted = waitForMediaEvent(target, 'updateend', controller.signal)
    controller.abort()
    await expect(aborted).rejects.toMatchObject({ name: 'AbortError', message: 'updateend aborted' })
    await expect(waitForMediaEvent(target, 'updateend', controller.signal)).rejects.toMatchObject({ name: 'AbortError' })
    expect(removed).toHaveBeenCalledTimes(6)
  })
})
