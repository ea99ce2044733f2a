import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, beforeEach, expect, test, vi } from 'vitest'

vi.mock('../src/lib/api.js', () => ({
  getAudioGain: vi.fn(),
  getVideoPlaybackConfig: vi.fn(() => Promise.resolve({ auto_advance_enabled: false, auto_advance_delay: 5 })),
}))

const { getAudioGain } = await import('../src/lib/api.js')
const { useAudioNormalization, useDirectFileStages } = await import('../src/components/viewer/playerHooks.js')

globalThis.IS_REACT_ACT_ENVIRONMENT = true

let container
let root
beforeEach(() => {
  container = document.createElement('div')
  document.body.appendChild(container)
  root = createRoot(container)
})
afterEach(() => {
  act(() => root.unmount())
  container.remove()
  delete window.__MIRROWDALE_SHELL__
})

const flush = () => act(() => new Promise((r) => setTimeout(r, 0)))

test('every media event of a direct file and the first move past 0 are reported to the shell', async () => {
  const calls = []
  window.__MIRROWDALE_SHELL__ = { invoke: async (name, args) => calls.push([name, args]), listen: async () => () => {} }
  const ref = { current: null }
  function Probe() {
    useDirectFileStages(ref, true, 'file-1')
    return <video ref={ref} />
  }
  act(() => root.render(<Probe />))
  await flush()
  await act(async () => ref.current.dispatchEvent(new Event('loadedmetadata')))
  await flush()
  Object.defineProperty(ref.current, 'currentTime', { configurable: true, get: () => 0.5, set: () => {} })
  await act(async () => ref.current.dispatchEvent(new Event('timeupdate')))
  const stages = () => calls.filter(([name]) => name === 'report_direct_file_stage').map(([, args]) => args.stage)
  // The shell's interface loads on first use.
  await vi.waitFor(() => expect(stages()).toContain('time-advanced'), { timeout: 5000 })
  expect(stages()[0]).toMatch(/^loadedmetadata ready=0 network=\d time=0\.000 duration=NaN paused=true loop=false$/)
})

test('a loud file plays quieter, never by more than 12 dB, and mute and volume go through the gain', async () => {
  const ref = { current: null }
  let audio
  function Probe() {
    audio = useAudioNormalization(ref)
    return <video ref={ref} />
  }
  act(() => root.render(<Probe />))
  getAudioGain.mockResolvedValueOnce({ gain_db: -6 })
  await act(() => audio.applyNormalization('/films/loud.mp4'))
  expect(ref.current.volume).toBeCloseTo(10 ** (-6 / 20), 5)
  act(() => audio.setOutputVolume(0.5))
  expect(ref.current.volume).toBeCloseTo(0.5 * 10 ** (-6 / 20), 5)
  act(() => audio.setOutputMuted(true, 0.5))
  expect(ref.current.muted).toBe(true)
  getAudioGain.mockResolvedValueOnce({ gain_db: -40 })
  act(() => audio.setOutputMuted(false, 1))
  await act(() => audio.applyNormalization('/films/very-loud.mp4'))
  expect(ref.current.volume).toBeCloseTo(10 ** (-12 / 20), 5)
  // A file within half a decibel keeps the user's volume.
  getAudioGain.mockResolvedValueOnce({ gain_db: -0.4 })
  await act(() => audio.applyNormalization('/films/quiet.mp4'))
  expect(ref.current.volume).toBe(1)
})
