// Browser test kit: serves the built dist/ with the window's content-security policy through
// Vite's preview server, and drives Debian's Chromium through playwright-core with a fresh
// profile. The API is answered by routes the test scripts, until the real server takes over.
import { mkdtemp, rm } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { preview } from 'vite'

const here = path.dirname(fileURLToPath(import.meta.url))
export const CHROMIUM = process.env.MIRROWDALE_CHROMIUM || '/usr/bin/chromium'

// The policy the desktop window applies to its page.
export const CSP = [
  "default-src 'self'",
  "img-src 'self' asset: http://asset.localhost data: blob: http: https:",
  "media-src 'self' asset: http://asset.localhost blob: http: https:",
  "connect-src 'self' http: https: ws: wss:",
  "style-src 'self' 'unsafe-inline'",
  "script-src 'self'",
  "object-src 'none'",
  "base-uri 'self'",
  "frame-ancestors 'none'",
].join('; ')

export async function startPreview() {
  const server = await preview({
    root: path.resolve(here, '..'),
    logLevel: 'silent',
    preview: { port: 0, host: '127.0.0.1', strictPort: false, headers: { 'Content-Security-Policy': CSP } },
  })
  const address = server.httpServer.address()
  return { url: `http://127.0.0.1:${address.port}`, close: () => new Promise((r) => server.httpServer.close(r)) }
}

export async function launchBrowser() {
  const profile = await mkdtemp(path.join(tmpdir(), 'mirrowdale-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  })
  return {
    context,
    close: async () => {
      await context.close()
      await rm(profile, { recursive: true, force: true })
    },
  }
}

// Answers /api/** from a table of pathname -> JSON body (or a function of the URL).
export async function scriptApi(page, table) {
  const seen = []
  await page.route('**/api/**', async (route) => {
    const url = new URL(route.request().url())
    seen.push(url)
    const entry = table[url.pathname]
    if (entry === undefined) return route.fulfill({ status: 404, json: { detail: 'Not found' } })
    if (entry === 204) return route.fulfill({ status: 204, body: '' })
    return route.fulfill({ status: 200, json: typeof entry === 'function' ? entry(url) : entry })
  })
  return seen
}
