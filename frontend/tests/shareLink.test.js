import { describe, expect, it } from 'vitest'
import { shareLinkFor } from '../src/components/viewer/useStreamShare.js'

const at = (href) => new URL(href)
const info = { local_ip: '192.0.2.7', port: 41234, hostname: 'den' }
const on = { settings: { local_network_enabled: true } }
const off = { settings: { local_network_enabled: false } }

describe('the share link', () => {
  it.each([
    ['the window, local access on', 'mirrowdale://localhost/', info, on, 'http://192.0.2.7:41234/share/t', true],
    ['the window, local access off', 'mirrowdale://localhost/', info, off, 'http://127.0.0.1:41234/share/t', false],
    ['a browser on this computer, on', 'http://127.0.0.1:41234/', info, on, 'http://192.0.2.7:41234/share/t', true],
    ['a browser on this computer, off', 'http://localhost:41234/', info, off, 'http://127.0.0.1:41234/share/t', false],
    ['no network answer', 'http://127.0.0.1:5000/', null, null, 'http://127.0.0.1:5000/share/t', false],
    ['on, with no local address known', 'mirrowdale://localhost/', { port: 41234, local_ip: null }, on, 'http://127.0.0.1:41234/share/t', false],
    ['a page opened from another device', 'http://192.0.2.7:41234/', info, null, 'http://192.0.2.7:41234/share/t', true],
  ])('%s', (_, page, answer, network, url, reachable) => {
    expect(shareLinkFor('/share/t', answer, network, at(page))).toEqual({ url, reachable })
  })
})
