// Interpolated playback through a processing session of the SVP add-on: the client polls the
// session's events, downloads each fragmented-MP4 segment as it becomes ready, appends it to a
// MediaSource on the video element and acknowledges it so the add-on can free it. Every seek
// starts a new generation; anything of an older generation is dropped without error.
import {
  acknowledgeSVPInitSegment, acknowledgeSVPMediaSegment, fetchSVPProcessingSegment, getSVPProcessingEvents,
  openSVPProcessingSession, pauseSVPProcessingSession, resumeSVPProcessingSession, seekSVPProcessingSession,
  stopSVPProcessingSession,
} from '../../lib/api.js'

export const svpSessionApi = {
  open: openSVPProcessingSession,
  events: getSVPProcessingEvents,
  segment: fetchSVPProcessingSegment,
  ackInit: acknowledgeSVPInitSegment,
  ackMedia: acknowledgeSVPMediaSegment,
  pause: pauseSVPProcessingSession,
  resume: resumeSVPProcessingSession,
  seek: seekSVPProcessingSession,
  stop: stopSVPProcessingSession,
}

const MAX_POLL_DELAY_MS = 500

function abortError(message) {
  const error = new Error(message)
  error.name = 'AbortError'
  return error
}

// Resolves on the target's first `name` event; rejects on its `error` event or when the signal
// aborts. Every listener is removed once it settles.
export function waitForMediaEvent(target, name, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortError(`${name} aborted`))
      return
    }
    const cleanup = () => {
      target.removeEventListener(name, onEvent)
      target.removeEventListener('error', onError)
      signal?.removeEventListener('abort', onAbort)
    }
    const onEvent = (event) => {
      cleanup()
      resolve(event)
    }
    const onError = () => {
      cleanup()
      reject(new Error(`${name} failed`))
    }
    const onAbort = () => {
      cleanup()
      reject(abortError(`${name} aborted`))
    }
    target.addEventListener(name, onEvent)
    target.addEventListener('error', onError)
    signal?.addEventListener('abort', onAbort)
  })
}

function deferred() {
  const d = {}
  d.promise = new Promise((resolve, reject) => {
    d.resolve = resolve
    d.reject = reject
  })
  d.promise.catch(() => {})
  return d
}

const sleep = (ms, signal) => new Promise((resolve) => {
  const timer = setTimeout(resolve, ms)
  signal?.addEventListener('abort', () => {
    clearTimeout(timer)
    resolve()
  }, { once: true })
})

export class SvpMseSession {
  constructor(video, api = svpSessionApi, {
    createMediaSource = () => new MediaSource(),
    createObjectURL = (source) => URL.createObjectURL(source),
    revokeObjectURL = (url) => URL.revokeObjectURL(url),
  } = {}) {
    this.video = video
    this.api = api
    this.createMediaSource = createMediaSource
    this.createObjectURL = createObjectURL
    this.revokeObjectURL = revokeObjectURL
    this.pollDelay = 40
    this.maxQueueBytes = 32 * 1024 * 1024
    this.keepBehind = 30
    this.onError = () => {}
    this.onBuffer = () => {}
    this.onMetadata = () => {}
    this.generation = 0
    this.serverGeneration = 0
    this.cursor = -1
    this.sessionId = null
    this.sourceBuffer = null
    this.mediaSource = null
    this.objectUrl = null
    this.closed = true
    this.queuedBytes = 0
    this.controller = null
    this.timestampOffset = 0
    this.pollPromise = null
    this.pendingReady = null
    this.commandChain = Promise.resolve()
    this.commandVersion = 0
  }

  superseded(generation) {
    return this.closed || this.generation !== generation
  }

  async open(filePath, startPosition = 0, generation = 1) {
    await this.close()
    this.closed = false
    this.generation = generation
    this.cursor = -1
    this.timestampOffset = startPosition
    this.controller = new AbortController()
    const signal = this.controller.signal
    const mediaSource = this.createMediaSource()
    this.mediaSource = mediaSource
    this.objectUrl = this.createObjectURL(mediaSource)
    this.video.src = this.objectUrl

    const sourceOpen = mediaSource.readyState === 'open' ? Promise.resolve() : waitForMediaEvent(mediaSource, 'sourceopen', signal)
    sourceOpen.catch(() => {})
    const answer = await this.api.open({ generation, filePath, startPosition })
    if (this.superseded(generation)) {
      await this.api.stop(answer?.session_id, answer?.generation ?? generation).catch(() => {})
      throw new Error('SVP session was superseded')
    }
    this.sessionId = answer.session_id
    this.serverGeneration = answer.generation ?? generation
    await sourceOpen
    this.pendingReady = deferred()
    const ready = this.pendingReady.promise
    this.pollPromise = this.eventLoop(generation)
    await ready
    return answer
  }

  async eventLoop(generation) {
    let wait = this.pollDelay
    try {
      while (!this.superseded(generation)) {
        const answer = await this.api.events(this.sessionId, this.cursor, 128)
        if (this.superseded(generation)) return
        const events = Array.isArray(answer?.events) ? answer.events : []
        if (events.length > 0) wait = this.pollDelay
        for (const event of events) {
          if (this.superseded(generation)) return
          if (Number.isInteger(event.event_sequence) && event.event_sequence > this.cursor) this.cursor = event.event_sequence
          if (event.generation !== generation) continue
          if (await this.handleEvent(event, generation)) return
        }
        if (events.length === 0) {
          await sleep(wait, this.controller?.signal)
          wait = Math.min(wait * 2, MAX_POLL_DELAY_MS)
        }
      }
    } catch (error) {
      this.pendingReady?.reject(error)
      if (!this.superseded(generation)) this.onError(error)
    }
  }

  // Answers true when the stream has ended and the loop should stop.
  async handleEvent(event, generation) {
    switch (event.type) {
      case 'metadata': {
        const metadata = event.metadata || {}
        this.onMetadata(metadata)
        const type = metadata.mime_type
        const supported = this.mediaSource.constructor?.isTypeSupported
        if (typeof supported === 'function' && !supported(type)) throw new Error(`MSE codec is not supported: ${type}`)
        if (!this.sourceBuffer) {
          this.sourceBuffer = this.mediaSource.addSourceBuffer(type)
          this.sourceBuffer.mode = 'segments'
        }
        return false
      }
      case 'init_ready':
        await this.append(event.init_segment, true, generation)
        if (!this.superseded(generation)) this.pendingReady?.resolve()
        return false
      case 'segment_ready':
        await this.append(event.segment, false, generation)
        if (!this.superseded(generation)) await this.trim()
        return false
      case 'buffer_state':
        this.onBuffer({ bufferedDuration: event.buffered_duration, bufferedBytes: event.buffered_bytes })
        return false
      case 'terminal_error':
        throw new Error(event.message || 'SVP processing failed')
      case 'ended':
        await this.idle()
        if (this.mediaSource?.readyState === 'open') this.mediaSource.endOfStream()
        return true
      default:
        return false
    }
  }

  async idle() {
    const buffer = this.sourceBuffer
    if (buffer?.updating) await waitForMediaEvent(buffer, 'updateend', this.controller?.signal)
  }

  async append(segment, isInit, generation) {
    if (!this.sourceBuffer) throw new Error('SVP metadata was not received before media')
    const bytes = await this.api.segment(this.sessionId, generation, segment.filename, this.controller.signal)
    if (this.superseded(generation)) return
    const size = bytes?.byteLength ?? 0
    if (size > this.maxQueueBytes || this.queuedBytes + size > this.maxQueueBytes) {
      throw new Error('SVP append queue exceeded its byte limit')
    }
    this.queuedBytes += size
    try {
      await this.idle()
      if (this.superseded(generation)) return
      const buffer = this.sourceBuffer
      buffer.timestampOffset = this.timestampOffset
      const done = waitForMediaEvent(buffer, 'updateend', this.controller.signal)
      buffer.appendBuffer(bytes)
      await done
    } finally {
      this.queuedBytes = Math.max(0, this.queuedBytes - size)
    }
    if (this.superseded(generation)) return
    if (isInit) await this.api.ackInit(this.sessionId, generation)
    else await this.api.ackMedia(this.sessionId, generation, segment.sequence)
  }

  async trim() {
    const buffer = this.sourceBuffer
    const cut = (Number(this.video.currentTime) || 0) - this.keepBehind
    if (!buffer || cut <= 0 || buffer.buffered.length === 0 || buffer.buffered.start(0) >= cut) return
    await this.idle()
    const done = waitForMediaEvent(buffer, 'updateend', this.controller.signal)
    buffer.remove(0, cut)
    await done
  }

  async seek(position) {
    if (!this.sessionId || this.closed) return
    this.pendingReady?.reject(new Error('SVP seek was superseded'))
    const expected = this.generation
    const generation = expected + 1
    this.generation = generation
    this.timestampOffset = position
    this.controller?.abort()
    this.controller = new AbortController()
    const buffer = this.sourceBuffer
    try {
      if (buffer && buffer.buffered.length > 0) {
        await this.idle()
        if (!this.superseded(generation)) {
          const done = waitForMediaEvent(buffer, 'updateend', this.controller.signal)
          buffer.remove(0, buffer.buffered.end(buffer.buffered.length - 1))
          await done
        }
      }
    } catch (error) {
      if (!this.superseded(generation)) throw error
    }
    if (this.superseded(generation)) throw new Error('SVP seek was superseded')
    const answer = await this.api.seek(this.sessionId, expected, generation, position)
    if (this.superseded(generation)) {
      if (!this.closed) await this.api.stop(this.sessionId, generation).catch(() => {})
      throw new Error('SVP seek was superseded')
    }
    this.serverGeneration = answer?.generation ?? generation
    this.pendingReady = deferred()
    const ready = this.pendingReady.promise
    this.pollPromise = this.eventLoop(generation)
    await ready
  }

  playbackCommand(send) {
    const session = this.sessionId
    const generation = this.generation
    const version = this.commandVersion
    this.commandChain = this.commandChain.catch(() => {}).then(async () => {
      if (this.closed || this.sessionId !== session || this.generation !== generation || this.commandVersion !== version) return
      await send(session, generation)
    })
    return this.commandChain
  }

  pause() {
    return this.playbackCommand((session, generation) => this.api.pause(session, generation))
  }

  resume() {
    return this.playbackCommand((session, generation) => this.api.resume(session, generation))
  }

  async close() {
    const session = this.sessionId
    const serverGeneration = this.serverGeneration
    const clientGeneration = this.generation
    const url = this.objectUrl
    this.closed = true
    this.commandVersion += 1
    this.generation += 1
    this.pendingReady?.reject(new Error('SVP session closed'))
    this.pendingReady = null
    this.controller?.abort()
    this.controller = null
    this.sessionId = null
    this.sourceBuffer = null
    this.mediaSource = null
    this.queuedBytes = 0
    this.objectUrl = null
    if (url) {
      this.revokeObjectURL(url)
      if (this.video.src === url) {
        this.video.removeAttribute('src')
        this.video.load()
      }
    }
    if (!session) return
    try {
      await this.api.stop(session, serverGeneration)
    } catch {
      if (clientGeneration !== serverGeneration) await this.api.stop(session, clientGeneration).catch(() => {})
    }
  }
}
