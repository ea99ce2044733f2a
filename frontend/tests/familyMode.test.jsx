import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, it, test, vi } from 'vitest'
import { apiClient } from '../src/lib/apiClient.js'
import { familyModeMessage, isAcceptablePin, needsCurrentPin } from '../src/lib/familyMode.js'
import FamilyModeControl from '../src/components/FamilyModeControl.jsx'
import FamilyModeSettings from '../src/screens/settings/FamilyModeSettings.jsx'
import { RecordingEventSource, scriptTransport } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

const refusal = (status, detail) => ({ response: { status, data: { detail } } })

describe('family-mode rules', () => {
  const locked = { is_locked: true, has_pin: true }
  it.each([
    ['turning it off while locked', locked, { enabled: false }, true],
    ['a new PIN while locked', locked, { pin: '1357' }, true],
    ['no lock at the next start while locked', locked, { auto_lock_on_start: false }, true],
    ['turning it on while locked', locked, { enabled: true }, false],
    ['turning it off while unlocked', { is_locked: false, has_pin: true }, { enabled: false }, false],
    ['turning it off while locked with no PIN stored', { is_locked: true, has_pin: false }, { enabled: false }, false],
  ])('%s', (_, status, change, needed) => expect(needsCurrentPin(status, change)).toBe(needed))

  it.each([
    ['1234', true],
    ['0000123', true],
    ['123', false],
    ['abcd', false],
    ['12 34', false],
    ['', false],
  ])('%j is a new PIN: %s', (pin, ok) => expect(isAcceptablePin(pin)).toBe(ok))

  it.each([
    [refusal(403, 'Invalid PIN'), 'Invalid PIN'],
    [refusal(400, 'No PIN has been configured for family mode'), 'No PIN has been configured for family mode'],
    [refusal(429, 'Too many incorrect PIN attempts. Try again in 15 seconds.'), 'Too many incorrect PIN attempts. Try again in 15 seconds.'],
    [{ response: { status: 502, data: '' } }, 'The server answered 502'],
    [new Error('Network Error'), 'Could not reach the server'],
  ])('a refusal reads as the server said it %#', (error, text) => expect(familyModeMessage(error)).toBe(text))
})

// The client's toast rules count from its module's load, so these load fresh copies past the
// first seconds' grace, where any other refusal would raise a toast.
describe('family-mode refusals raise no toast beside the screen', () => {
  afterEach(() => vi.useRealTimers())
  it.each([
    ['unlock', (api) => api.unlockFamilyMode('0000'), 403, 'Invalid PIN'],
    ['configure', (api) => api.configureFamilyMode({ enabled: false }), 429, 'Too many incorrect PIN attempts. Try again in 15 seconds.'],
  ])('%s', async (_, call, status, detail) => {
    vi.resetModules()
    vi.useFakeTimers()
    vi.setSystemTime(0)
    const api = await import('../src/lib/api.js')
    const client = await import('../src/lib/apiClient.js')
    const toasts = await import('../src/lib/toast.js')
    const shown = []
    toasts.subscribeToasts((t) => shown.push(t))
    scriptTransport(client.apiClient, () => ({ status, data: { detail } }))
    vi.setSystemTime(60000)
    await expect(call(api)).rejects.toMatchObject({ response: { status } })
    expect(shown).toHaveLength(0)
  })
})

let host
let root
let requests
let handler
const flush = () => act(async () => { await new Promise((r) => setTimeout(r, 0)) })
async function render(element) {
  host = document.createElement('div')
  document.body.append(host)
  root = createRoot(host)
  await act(async () => root.render(element))
  await flush()
  return host
}
const button = (text) => [...host.querySelectorAll('button')].find((b) => b.textContent.trim() === text)
async function type(input, value) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set
  await act(async () => {
    setter.call(input, value)
    input.dispatchEvent(new Event('input', { bubbles: true }))
  })
}
async function submit(form) {
  await act(async () => form.requestSubmit())
  await flush()
}
const alertText = () => host.querySelector('[role="alert"]')?.textContent ?? null
const posts = () => requests.filter((r) => r.method === 'post').map((r) => [r.url, JSON.parse(r.data || '{}')])

beforeEach(() => {
  vi.stubGlobal('EventSource', RecordingEventSource)
  requests = scriptTransport(apiClient, (config) => handler(config))
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  act(() => root?.unmount())
  host?.remove()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

describe('the family-mode settings while locked', () => {
  test('turning it off asks for the current PIN, shows the server refusal, then goes through', async () => {
    let status = { enabled: true, has_pin: true, auto_lock_on_start: true, is_locked: true }
    handler = (config) => {
      if (config.method === 'get') return { status: 200, data: status }
      const body = JSON.parse(config.data)
      if (body.current_pin !== '2468') return { status: 403, data: { detail: 'Invalid PIN' } }
      status = { ...status, enabled: false, is_locked: false }
      return { status: 200, data: { enabled: false, auto_lock_on_start: true, has_pin: true } }
    }
    await render(<FamilyModeSettings />)
    expect(host.textContent).toContain('asks for the current PIN')
    const enable = host.querySelector('input[type="checkbox"]')
    await act(async () => enable.click())
    await flush()
    expect(posts()).toEqual([])
    expect(enable.checked).toBe(true)
    const prompt = host.querySelector('form[aria-label="Current PIN"]')
    expect(prompt).not.toBeNull()

    await type(host.querySelector('#family-current-pin'), '1111')
    await submit(prompt)
    expect(posts()).toEqual([['/settings/family-mode', { enabled: false, current_pin: '1111' }]])
    expect(alertText()).toBe('Invalid PIN')
    expect(host.querySelectorAll('[role="alert"]')).toHaveLength(1)
    expect(enable.checked).toBe(true)

    await type(host.querySelector('#family-current-pin'), '2468')
    expect(alertText()).toBeNull()
    await submit(host.querySelector('form[aria-label="Current PIN"]'))
    expect(posts().at(-1)).toEqual(['/settings/family-mode', { enabled: false, current_pin: '2468' }])
    expect(host.querySelector('form[aria-label="Current PIN"]')).toBeNull()
    expect(host.querySelector('input[type="checkbox"]').checked).toBe(false)
  })

  test('a new PIN needs four digits, and while locked the current PIN too', async () => {
    handler = (config) =>
      config.method === 'get'
        ? { status: 200, data: { enabled: true, has_pin: true, auto_lock_on_start: true, is_locked: true } }
        : { status: 200, data: { enabled: true, auto_lock_on_start: true, has_pin: true } }
    await render(<FamilyModeSettings />)
    const pin = host.querySelector('#family-pin')
    await type(pin, 'abcd')
    expect(button('Update').disabled).toBe(true)
    expect(host.textContent).toContain('PIN must be at least 4 digits')
    await type(pin, '97531')
    await submit(pin.form)
    expect(posts()).toEqual([])
    await type(host.querySelector('#family-current-pin'), '2468')
    await submit(host.querySelector('form[aria-label="Current PIN"]'))
    expect(posts()).toEqual([['/settings/family-mode', { pin: '97531', current_pin: '2468' }]])
    expect(host.querySelector('#family-pin').value).toBe('')
  })
})

describe('the padlock', () => {
  it.each([
    ['no PIN stored', 400, 'No PIN has been configured for family mode'],
    ['a lock-out', 429, 'Too many incorrect PIN attempts. Try again in 15 seconds.'],
    ['a wrong PIN', 403, 'Invalid PIN'],
  ])('shows the server message for %s', async (_, status, detail) => {
    handler = (config) =>
      config.method === 'get' ? { status: 200, data: { enabled: true, has_pin: false, is_locked: true } } : { status, data: { detail } }
    await render(<FamilyModeControl />)
    await act(async () => host.querySelector('.family-lock-btn').click())
    await type(host.querySelector('.pin-input'), '1234')
    await submit(host.querySelector('.family-pin-form'))
    expect(alertText()).toBe(detail)
    expect(host.textContent).not.toContain('Wrong PIN')
  })
})
