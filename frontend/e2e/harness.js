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
  "worker-src 'self' blob:",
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

const REPLY = Symbol('reply')
// A scripted answer with its own status, for refusals and failures.
export const reply = (status, json) => ({ [REPLY]: true, status, json })
// The shell's page talks to the loopback server from its own origin.
const CORS = { 'access-control-allow-origin': '*' }

// Answers /api/** from a table of "METHOD /path" or "/path" -> JSON body, 204, a reply(), or a
// function of (url, request) answering one of those (it may wait, to hold a request open).
export async function scriptApi(page, table) {
  const seen = []
  await page.route('**/api/**', async (route) => {
    const request = route.request()
    const url = new URL(request.url())
    seen.push(url)
    url.method = request.method()
    let entry = table[`${request.method()} ${url.pathname}`] ?? table[url.pathname]
    if (typeof entry === 'function') entry = await entry(url, request)
    if (entry === undefined) return route.fulfill({ status: 404, headers: CORS, json: { detail: 'Not found' } })
    if (entry === 204) return route.fulfill({ status: 204, headers: CORS, body: '' })
    if (entry?.[REPLY]) return route.fulfill({ status: entry.status, headers: CORS, json: entry.json })
    return route.fulfill({ status: 200, headers: CORS, json: entry })
  })
  return seen
}

// Collects what a page reports as wrong: console errors, uncaught errors and policy violations.
export async function watchProblems(page) {
  const problems = []
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`))
  })
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()))
  page.on('pageerror', (e) => problems.push(e.message))
  return problems
}

// Everything but the expected: the scripted event stream ends at once, which the page reports.
export const unexpected = (problems, allowed = []) =>
  problems.filter((p) => !p.startsWith('[SSE] Connection error') && !allowed.some((a) => (a instanceof RegExp ? a.test(p) : p.includes(a))))

// A stand-in for the desktop shell's bridge object, answering commands from a table. Installed
// before the page's scripts run; calls are recorded in window.__shellCalls.
export async function installShell(page, commands) {
  await page.addInitScript((table) => {
    window.__shellCalls = []
    window.__MIRROWDALE_SHELL__ = {
      invoke: async (name, args) => {
        window.__shellCalls.push([name, args])
        return name in table ? table[name] : null
      },
      listen: async () => () => {},
    }
  }, commands)
}

// Clicks a tile (or any control) until what it opens shows. A click while the grid is being
// replaced, or while a row loading above it moves it down, lands elsewhere and opens nothing.
export async function clickUntilShown(target, shown, { timeout = 60000 } = {}) {
  const end = Date.now() + timeout
  for (;;) {
    if ((await shown.count()) === 0) await target.click({ timeout: 10000 }).catch(() => {})
    if (await shown.first().waitFor({ timeout: 5000 }).then(() => true, () => false)) return
    if (Date.now() > end) throw new Error(`${shown} did not show after clicks on ${target} for ${timeout / 1000} s`)
  }
}

// Moves the pointer over the open viewer until its controls show (they hide after three idle
// seconds, and a click on the picture while they are hidden only brings them back).
export async function showViewerControls(page, { timeout = 30000 } = {}) {
  const end = Date.now() + timeout
  for (let turn = 0; ; turn++) {
    await page.mouse.move(600 + (turn % 7) * 5, 380 + (turn % 3) * 5)
    if ((await page.locator('.lightbox.ui-hidden').count()) === 0) return
    if (Date.now() > end) throw new Error(`the viewer's controls did not show for ${timeout / 1000} s`)
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}

// Clicks a control of the open viewer. The viewer hides its controls when the pointer rests for
// three seconds, and a click while they are hidden lands on the picture and only brings them back;
// on a busy machine that can happen between any two steps. The pointer moves first, and the click
// is tried again until it lands.
export async function clickInViewer(page, control, { timeout = 60000 } = {}) {
  const end = Date.now() + timeout
  for (let turn = 0; ; turn++) {
    await page.mouse.move(600 + (turn % 7) * 5, 380 + (turn % 3) * 5)
    try {
      await control.click({ timeout: 3000 })
      return
    } catch (error) {
      if (Date.now() > end) throw error
    }
  }
}

// The app's own confirmation dialog, once it shows: its title, its text (paragraphs joined by a
// blank line), its buttons and whether each is drawn as a button (a pointer over a filled or
// outlined box with room around its label, not bare text), as on screen; then it is answered with
// its confirm button (the one that names the action) or with Cancel.
export async function answerAppDialog(page, { accept = true, timeout = 15000 } = {}) {
  const dialog = page.locator('.confirm-dialog')
  await dialog.waitFor({ timeout })
  const seen = await dialog.evaluate((el) => ({
    role: el.getAttribute('role'),
    title: el.querySelector('.confirm-dialog-title')?.textContent ?? '',
    text: [...el.querySelectorAll('.confirm-dialog-text')].map((p) => p.textContent).join('\n\n'),
    buttons: [...el.querySelectorAll('button')].map((b) => b.textContent.trim()),
    drawn: [...el.querySelectorAll('button')].map((b) => {
      const s = getComputedStyle(b)
      const r = b.getBoundingClientRect()
      const filled = !/^(transparent|rgba\(0, 0, 0, 0\))$/.test(s.backgroundColor)
      const outlined = parseFloat(s.borderTopWidth) > 0 && s.borderTopStyle !== 'none'
      return s.cursor === 'pointer' && (filled || outlined) && parseFloat(s.paddingLeft) >= 6 && r.height >= 24
    }),
  }))
  await dialog.locator(accept ? '.confirm-dialog-confirm' : '.confirm-dialog-cancel').click()
  await dialog.waitFor({ state: 'detached', timeout })
  return seen
}

// The question as one text: the title, a blank line and the text, as the screens write it.
export const appDialogQuestion = (seen) => (seen.text ? `${seen.title}\n\n${seen.text}` : seen.title)

// Every native alert, confirm or prompt the page opens (dismissed at once): the page has none.
export function watchNativeDialogs(page) {
  const native = []
  page.on('dialog', (d) => {
    native.push(`${d.type()}: ${d.message()}`)
    d.dismiss().catch(() => {})
  })
  return native
}

// Confirms every dialog of the app as soon as it shows, as a user who always agrees would;
// answers the list of what each asked ({title, text, confirm}), filled as they come.
export async function acceptAppDialogs(page) {
  const seen = []
  await page.exposeBinding('__appDialogSeen', (_source, asked) => seen.push(asked))
  await page.addInitScript(() => {
    const answer = () => {
      const el = document.querySelector('.confirm-dialog')
      if (!el || el.dataset.answered) return
      el.dataset.answered = 'yes'
      const confirm = el.querySelector('.confirm-dialog-confirm')
      window.__appDialogSeen({
        title: el.querySelector('.confirm-dialog-title')?.textContent ?? '',
        text: [...el.querySelectorAll('.confirm-dialog-text')].map((p) => p.textContent).join('\n\n'),
        confirm: confirm?.textContent.trim() ?? null,
      })
      confirm?.click()
    }
    new MutationObserver(answer).observe(document, { childList: true, subtree: true })
  })
  return seen
}
