import { afterEach, describe, expect, it } from 'vitest'
import { __remoteState, currentApiBase, getMediaUrl, localServerOrigin } from '../src/lib/apiClient.js'
import { installShell, removeShell } from './helpers.js'

afterEach(() => {
  removeShell()
  __remoteState.url = null
})

// Each row stages a setting: shell present or not, the port the shell reports, remote mode.
const SETTINGS = [
  { name: 'browser', shell: false, port: undefined, remote: null, base: '/api', origin: '' },
  { name: 'desktop with reported port', shell: true, port: 9123, remote: null, base: 'http://127.0.0.1:9123/api', origin: 'http://127.0.0.1:9123' },
  { name: 'desktop with port as text', shell: true, port: '9124', remote: null, base: 'http://127.0.0.1:9124/api', origin: 'http://127.0.0.1:9124' },
  { name: 'desktop without reported port', shell: true, port: undefined, remote: null, base: 'http://127.0.0.1:8790/api', origin: 'http://127.0.0.1:8790' },
  { name: 'desktop with garbled port', shell: true, port: 'x99', remote: null, base: 'http://127.0.0.1:8790/api', origin: 'http://127.0.0.1:8790' },
  { name: 'desktop with out-of-range port', shell: true, port: 70000, remote: null, base: 'http://127.0.0.1:8790/api', origin: 'http://127.0.0.1:8790' },
  { name: 'desktop on a paired server', shell: true, port: 9123, remote: 'http://10.0.0.5:8790', base: 'http://127.0.0.1:9123/remote/api', origin: 'http://127.0.0.1:9123' },
  { name: 'browser ignores remote state', shell: false, port: undefined, remote: 'http://10.0.0.5:8790', base: '/api', origin: '' },
]

function stage(s) {
  if (s.shell) installShell({}, { port: s.port })
  __remoteState.url = s.remote
}

describe('currentApiBase', () => {
  it.each(SETTINGS)('$name', (s) => {
    stage(s)
    expect(currentApiBase()).toBe(s.base)
    expect(localServerOrigin()).toBe(s.origin)
  })
})

describe('getMediaUrl', () => {
  const cases = [
    // setting, path, expected
    ['browser', '', ''],
    ['browser', '/thumbnails/abc.webp?directory_id=1', '/thumbnails/abc.webp?directory_id=1'],
    ['browser', 'https://cdn.example/x.png', 'https://cdn.example/x.png'],
    ['desktop with reported port', '/thumbnails/abc.webp', 'http://127.0.0.1:9123/thumbnails/abc.webp'],
    ['desktop with reported port', 'thumbnails/abc.webp', 'http://127.0.0.1:9123/thumbnails/abc.webp'],
    ['desktop with reported port', 'http://elsewhere/x.png', 'http://elsewhere/x.png'],
    ['desktop without reported port', '/api/images/1/file', 'http://127.0.0.1:8790/api/images/1/file'],
    ['desktop on a paired server', '/thumbnails/abc.webp', 'http://127.0.0.1:9123/remote/thumbnails/abc.webp'],
    ['desktop on a paired server', 'api/images/2/file', 'http://127.0.0.1:9123/remote/api/images/2/file'],
  ]
  it.each(cases)('%s: %j', (name, path, expected) => {
    stage(SETTINGS.find((s) => s.name === name))
    expect(getMediaUrl(path)).toBe(expected)
  })
})
