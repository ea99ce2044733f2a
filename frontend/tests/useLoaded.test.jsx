import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { useLoaded } from '../src/lib/useLoaded.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

// Answers the test settles by hand, one per load, in the order the loads were asked for.
function deferredLoads() {
  const pending = []
  const load = (key) => new Promise((resolve, reject) => pending.push({ key, resolve, reject }))
  return { pending, load }
}

let root
let host
let shown
function Probe({ id, load, options }) {
  const [value, , loading] = useLoaded(() => load(id), [id], options)
  shown = { value, loading }
  return null
}
async function render(props) {
  await act(async () => root.render(<Probe {...props} />))
}
afterEach(() => {
  act(() => root?.unmount())
  host?.remove()
  vi.restoreAllMocks()
})
const start = async (props) => {
  host = document.createElement('div')
  root = createRoot(host)
  await render(props)
}

describe('useLoaded', () => {
  it.each([
    ['starts again from the initial value', {}, null],
    ['keeps the last answer while the next loads', { keep: true }, 'a'],
  ])('a later answer wins over an earlier one that comes late; on a change of deps it %s', async (_, options, between) => {
    const { pending, load } = deferredLoads()
    await start({ id: 1, load, options })
    expect(shown).toEqual({ value: null, loading: true })
    await act(async () => pending[0].resolve('a'))
    expect(shown).toEqual({ value: 'a', loading: false })

    await render({ id: 2, load, options })
    expect(shown).toEqual({ value: between, loading: true })
    await render({ id: 3, load, options })
    await act(async () => pending[2].resolve('c'))
    await act(async () => pending[1].resolve('b'))
    expect(shown).toEqual({ value: 'c', loading: false })
  })

  it('a failure keeps the value, ends loading and is logged under its words', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { pending, load } = deferredLoads()
    await start({ id: 1, load, options: { initial: [], failure: 'Failed to load:' } })
    const failure = new Error('down')
    await act(async () => pending[0].reject(failure))
    expect(shown).toEqual({ value: [], loading: false })
    expect(logged).toHaveBeenCalledWith('Failed to load:', failure)
  })

  it('a plain value needs no promise', async () => {
    await start({ id: 1, load: () => 'now' })
    expect(shown).toEqual({ value: 'now', loading: false })
  })
})
