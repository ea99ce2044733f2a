import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, it, test, vi } from 'vitest'
import { apiClient } from '../src/lib/apiClient.js'
import { cueStyleRule, readSubtitleEvent, TRACK_LABEL, useWhisperSubtitles } from '../src/components/viewer/useWhisperSubtitles.js'
import { RecordingEventSource, scriptTransport } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

describe('subtitle events and cue style', () => {
  it.each([
    [{ type: 'cue', stream_id: 's', start: 1, end: 2, text: 'hi' }, 'cue', 'hi'],
    [{ type: 'subtitle_cue', data: { start: 1, end: 2, text: 'hi' } }, 'cue', 'hi'],
    [{ type: 'subtitle_completed', data: {} }, 'completed', undefined],
  ])('%j reads as %s', (message, kind, text) => {
    const event = readSubtitleEvent(message)
    expect(event.kind).toBe(kind)
    expect(event.data.text).toBe(text)
  })

  test('outline draws a shadow without a box; background draws a box without a shadow', () => {
    expect(cueStyleRule({})).toContain('background: transparent')
    expect(cueStyleRule({})).toContain('0 0 6px #00000080')
    const boxed = cueStyleRule({ subtitle_style: 'background', subtitle_bg_opacity: 0.5, subtitle_font: 'Georgia' })
    expect(boxed).toContain('rgba(0, 0, 0, 0.5)')
    expect(boxed).toContain('text-shadow: none')
    expect(boxed).toContain("font-family: 'Georgia', 'Arial', sans-serif")
  })
})

// A video element as far as the hook reads it.
function fakeVideo() {
  const cues = []
  const track = { label: TRACK_LABEL, mode: 'disabled', cues, addCue: (c) => cues.push(c), removeCue: (c) => cues.splice(cues.indexOf(c), 1) }
  return {
    currentTime: 12.5,
    textTracks: [],
    addTextTrack(kind, label) {
      this.textTracks.push(track)
      return track
    },
    querySelectorAll: () => [],
    append() {},
    track,
  }
}

let root
let host
let requests
let hook
function Probe({ videoRef, item }) {
  hook = useWhisperSubtitles(videoRef, item)
  return null
}
beforeEach(() => {
  vi.stubGlobal('EventSource', RecordingEventSource)
  vi.stubGlobal('VTTCue', class { constructor(start, end, text) { Object.assign(this, { start, end, text }) } })
  RecordingEventSource.instances = []
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  act(() => root?.unmount())
  host?.remove()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

test('a generation adds cues as they arrive, follows progress and ends with the stream', async () => {
  requests = scriptTransport(apiClient, (config) => {
    if (config.url === '/settings/whisper') return { status: 200, data: { language: 'en', task: 'transcribe', status: { faster_whisper_installed: true } } }
    if (config.url === '/settings/whisper/generate') return { status: 200, data: { stream_id: 's1', cached: false, completed: false, vtt_url: '/api/settings/whisper/vtt/s1/subtitles.vtt' } }
    return { status: 200, data: { success: true } }
  })
  const video = fakeVideo()
  host = document.createElement('div')
  root = createRoot(host)
  await act(async () => root.render(<Probe videoRef={{ current: video }} item={{ id: 1, file_path: '/v/talk.mp4' }} />))
  await act(async () => hook.toggleSubtitles())
  const sent = JSON.parse(requests.find((r) => r.url === '/settings/whisper/generate').data)
  expect(sent).toEqual({ file_path: '/v/talk.mp4', language: 'en', task: 'transcribe', start_position: 12.5 })
  const [source] = RecordingEventSource.instances
  expect(source.url).toMatch(/\/settings\/whisper\/events\/s1$/)
  expect(video.track.mode).toBe('showing')
  await act(async () => {
    source.emit({ type: 'cue', stream_id: 's1', start: 13, end: 14, text: 'hello' })
    source.emit({ type: 'progress', stream_id: 's1', progress: 42.5 })
  })
  expect(video.track.cues.map((c) => c.text)).toEqual(['hello'])
  expect(hook.progress).toBe(42.5)
  expect(hook.generating).toBe(true)
  await act(async () => source.emit({ type: 'completed', stream_id: 's1' }))
  expect(hook.generating).toBe(false)
  expect(hook.completed).toBe(true)
  expect(source.closed).toBe(true)

  // Turning them off clears the track and stops the server's generation.
  await act(async () => hook.toggleSubtitles())
  expect(video.track.cues).toEqual([])
  expect(video.track.mode).toBe('disabled')
  expect(requests.some((r) => r.url === '/settings/whisper/stop')).toBe(true)
})
