// @vitest-environment-options { "url": "http://localhost:5210/" }
import { afterEach, expect, it } from 'vitest'
import { currentApiBase, getMediaUrl } from '../src/lib/apiClient.js'
import { installShell, removeShell } from './helpers.js'

afterEach(removeShell)

it('a development page inside the shell uses the relative API but absolute media on the reported port', () => {
  installShell({}, { port: 9200 })
  expect(currentApiBase()).toBe('/api')
  expect(getMediaUrl('/thumbnails/a.webp')).toBe('http://127.0.0.1:9200/thumbnails/a.webp')
})

it('a development page in a browser loads media from the loopback server', () => {
  expect(currentApiBase()).toBe('/api')
  expect(getMediaUrl('/thumbnails/a.webp')).toBe('http://127.0.0.1:8790/thumbnails/a.webp')
})
