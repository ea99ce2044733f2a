import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { networkError, scriptTransport } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

// The client takes its load time when the module is first evaluated, so each test loads a
// fresh copy under a fake clock starting at zero.
async function freshClient() {
  vi.resetModules()
  vi.useFakeTimers()
  vi.setSystemTime(0)
  const client = await import('../src/lib/apiClient.js')
  const toasts = await import('../src/lib/toast.js')
  const shown = []
  toasts.subscribeToasts((t) => shown.push(t))
  return { ...client, shown }
}

afterEach(() => vi.useRealTimers())

describe('error toasts of the API client', () => {
  let api
  beforeEach(async () => {
    api = await freshClient()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
  })

  const failWith = (answer) => scriptTransport(api.apiClient, (config) => (answer === 'network' ? networkError(config) : answer))

  it('stays quiet during the first 10 seconds, then toasts exactly once per failure', async () => {
    failWith({ status: 500, data: { detail: 'boom' } })
    vi.setSystemTime(9999)
    await expect(api.apiClient.get('/tags')).rejects.toBeTruthy()
    expect(api.shown).toHaveLength(0)
    expect(console.warn).toHaveBeenCalledWith('[API] Transient error (startup): GET /tags')

    vi.setSystemTime(10000)
    await expect(api.apiClient.get('/tags')).rejects.toBeTruthy()
    expect(api.shown).toHaveLength(1)
    expect(api.shown[0]).toMatchObject({ type: 'error', duration: 6000 })
    expect(api.shown[0].message).toBe('API Error: GET /tags\n\nStatus: 500\n\nDetail: "boom"')
  })

  it.each([
    ['503', { status: 503, data: 'busy' }, {}],
    ['network error', 'network', {}],
    ['suppressed 404', { status: 404, data: { detail: 'none' } }, { suppressErrorToast: true }],
  ])('after the grace a %s shows no toast', async (_, answer, config) => {
    failWith(answer)
    vi.setSystemTime(60000)
    await expect(api.apiClient.get('/images/1/preview-frames', config)).rejects.toBeTruthy()
    expect(api.shown).toHaveLength(0)
    expect(console.warn).toHaveBeenCalledWith('[API] Transient error (network): GET /images/1/preview-frames')
  })

  it('a 404 without suppression toasts', async () => {
    failWith({ status: 404, data: { detail: 'Image not found' } })
    vi.setSystemTime(60000)
    await expect(api.apiClient.get('/images/1')).rejects.toBeTruthy()
    expect(api.shown).toHaveLength(1)
  })

  it.each([
    [{ detail: { field: 'x' } }, 'Detail: {\n  "field": "x"\n}'],
    [{ message: 'nope' }, 'Message: nope'],
    ['x'.repeat(600), `Response: ${'x'.repeat(500)}`],
    [{ other: 1 }, 'Response: {\n  "other": 1\n}'],
  ])('the toast names the body %#', (body, tail) => {
    const text = api.apiErrorToastText({ config: { method: 'post', url: '/a' }, response: { status: 400, data: body } })
    expect(text).toBe(`API Error: POST /a\n\nStatus: 400\n\n${tail}`)
  })

  it('names unknown method and path', () => {
    expect(api.apiErrorToastText({ response: { status: 500 } })).toBe('API Error: UNKNOWN unknown\n\nStatus: 500')
  })
})

describe('errorDetail', () => {
  const refused = (data, message = 'Request failed with status code 400') =>
    Object.assign(new Error(message), { response: { status: 400, data } })
  it.each([
    ['the server\'s detail first', refused({ detail: 'Directory not found' }), undefined, 'Directory not found'],
    ['a detail that is no text is passed over', refused({ detail: [{ loc: 'x' }] }), undefined, 'Request failed with status code 400'],
    ['an empty detail is passed over', refused({ detail: '' }), 'Unknown error', 'Request failed with status code 400'],
    ['the fallback without detail or message', { response: { status: 500, data: '' } }, 'Unknown error', 'Unknown error'],
    ['the error as text by default', 'boom', undefined, 'boom'],
    ['nothing at all reads as its fallback, never "undefined"', undefined, 'Unknown error', 'Unknown error'],
  ])('%s', async (_, error, fallback, text) => {
    const { errorDetail } = await import('../src/lib/apiClient.js')
    expect(errorDetail(error, fallback)).toBe(text)
  })
})

describe('toast container', () => {
  let root, host, toast
  beforeEach(async () => {
    vi.resetModules()
    vi.useFakeTimers()
    toast = (await import('../src/lib/toast.js')).default
    const { ToastContainer } = await import('../src/components/Toasts.jsx')
    host = document.createElement('div')
    document.body.append(host)
    root = createRoot(host)
    await act(async () => root.render(<><ToastContainer /><ToastContainer /></>))
  })
  afterEach(() => {
    act(() => root.unmount())
    host.remove()
  })

  const count = () => host.querySelectorAll('.toast').length

  it('every mounted container shows every toast; errors last 6 s, others 4 s', async () => {
    act(() => {
      toast.error('bad')
      toast.info('fyi')
    })
    expect(count()).toBe(4)
    await act(async () => vi.advanceTimersByTime(4000))
    expect(host.querySelectorAll('.toast-info.toast-exit')).toHaveLength(2)
    await act(async () => vi.advanceTimersByTime(300))
    expect(count()).toBe(2)
    await act(async () => vi.advanceTimersByTime(1700))
    expect(host.querySelectorAll('.toast-error.toast-exit')).toHaveLength(2)
    await act(async () => vi.advanceTimersByTime(300))
    expect(count()).toBe(0)
  })

  it('a toast with duration 0 stays until clicked', async () => {
    act(() => toast('sticky', 'warning', 0))
    await act(async () => vi.advanceTimersByTime(60000))
    expect(count()).toBe(2)
    act(() => host.querySelector('.toast').click())
    await act(async () => vi.advanceTimersByTime(300))
    expect(count()).toBe(1)
    expect(host.querySelector('.toast-icon').textContent).toBe('⚠')
  })
})
