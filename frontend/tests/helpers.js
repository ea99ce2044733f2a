// Test kit: a scripted transport for the shared HTTP client, a stand-in for the shell's bridge
// object, a recording EventSource and a hook rendered on its own.
import { act, createElement } from 'react'
import { createRoot } from 'react-dom/client'
import { vi } from 'vitest'

// Answers requests from a handler (config) -> {status, data} and records every request.
export function scriptTransport(client, handler = () => ({ status: 200, data: {} })) {
  const requests = []
  client.defaults.adapter = async (config) => {
    requests.push(config)
    const answer = await handler(config)
    if (answer instanceof Error) throw answer
    const response = { data: answer.data, status: answer.status, statusText: '', headers: {}, config, request: {} }
    if (answer.status >= 200 && answer.status < 300) return response
    const error = new Error(`Request failed with status code ${answer.status}`)
    error.config = config
    error.response = response
    error.isAxiosError = true
    throw error
  }
  return requests
}

export function networkError(config) {
  const error = new Error('Network Error')
  error.code = 'ERR_NETWORK'
  error.config = config
  error.isAxiosError = true
  return error
}

// Installs a shell bridge whose commands are answered by the given table of functions.
export function installShell(commands = {}, { port } = {}) {
  const calls = []
  window.__MIRROWDALE_SHELL__ = {
    invoke: vi.fn(async (name, args) => {
      calls.push([name, args])
      if (!(name in commands)) throw new Error(`unknown command ${name}`)
      return commands[name](args)
    }),
    listen: vi.fn(async () => () => {}),
  }
  if (port !== undefined) window.__MIRROWDALE_PORT__ = port
  return calls
}

export function removeShell() {
  delete window.__MIRROWDALE_SHELL__
  delete window.__MIRROWDALE_PORT__
}

export class RecordingEventSource {
  static instances = []
  constructor(url) {
    this.url = url
    this.closed = false
    RecordingEventSource.instances.push(this)
  }
  close() {
    this.closed = true
  }
  emit(data) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) })
  }
}

// Renders `hook` in a component of its own: `shown.current` is what it answered at the last
// render; `unmount` takes the component away.
export async function mountHook(hook) {
  const shown = { current: undefined }
  function Probe() {
    shown.current = hook()
    return null
  }
  const host = document.createElement('div')
  const root = createRoot(host)
  await act(async () => root.render(createElement(Probe)))
  shown.unmount = () => act(() => root.unmount())
  return shown
}
