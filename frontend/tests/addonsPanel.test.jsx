import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, beforeEach, describe, expect, it, test, vi } from 'vitest'
import { apiClient } from '../src/lib/apiClient.js'
import AddonsPanel from '../src/screens/settings/addons/AddonsPanel.jsx'
import AddonSettingsTab from '../src/screens/settings/addons/AddonSettingsTab.jsx'
import SvpSettings from '../src/screens/settings/addons/SvpSettings.jsx'
import WhisperSettings from '../src/screens/settings/addons/WhisperSettings.jsx'
import { addonActions, addonBadge, progressPercent } from '../src/screens/settings/addons/addonView.js'
import { scriptTransport } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

const python = (status, extra = {}) => ({ id: 'auto-tagger', name: 'Auto Tagger', status, installed: status !== 'not_installed', requires_start: true, ...extra })
const bundle = (extra = {}) => ({
  id: 'lada', name: 'LADA', installation: 'managed_bundle', status: 'not_installed', installed: false, requires_start: true,
  source_url: 'https://example.org/lada-source.tar.gz',
  readiness: { status: 'not_installed', reason: 'Install it', configured_backend: 'auto', active_backend: null }, ...extra,
})

describe('add-on card view', () => {
  it.each([
    ['a status object with an error', python({ error: 'Process exited with code 1' }), 'Error', 'error'],
    ['an unreadable status', python(42), 'Error', 'error'],
    ['stopped', python('stopped'), 'Stopped', 'installed'],
    ['changing', python('repairing'), 'Changing...', 'not-installed'],
    ['a bundle that is ready on CUDA', bundle({ installed: true, status: 'installed', readiness: { status: 'ready', active_backend: 'cuda' } }), 'Ready', 'running'],
    ['a bundle that is downloading', bundle({ readiness: { status: 'downloading' } }), 'Downloading', 'starting'],
    ['a failing bundle shows its status, not its readiness', bundle({ status: { error: 'bad' } }), 'Error', 'error'],
  ])('%s', (_, addon, label, word) => {
    expect(addonBadge(addon)).toEqual({ label, word })
  })

  const labels = (addon, options) => addonActions(addon, options).map((a) => a.label)
  it.each([
    ['not installed', python('not_installed'), {}, ['Install']],
    ['installed', python('installed'), {}, ['Start', 'Repair', 'Uninstall']],
    ['a switch without a process', python('installed', { requires_start: false }), {}, ['Uninstall']],
    ['running', python('running'), {}, ['Stop']],
    ['crashed', python({ error: 'x' }), {}, ['Retry', 'Uninstall']],
    ['a bundle being downloaded', bundle({ installation_progress: { stage: 'downloading' } }), { running: 'install' }, ['Cancel installation']],
    ['a bundle half installed', bundle({ readiness: { status: 'repair_required' } }), {}, ['Install LADA', 'Remove incomplete install']],
    ['a bundle never installed', bundle(), {}, ['Install LADA']],
    ['a bundle whose build names no release', bundle({ source_url: undefined, readiness: { status: 'not_installed', reason: 'This build names no LADA release' } }), {}, []],
  ])('buttons when %s', (_, addon, options, expected) => {
    expect(labels(addon, options)).toEqual(expected)
  })

  test('Install LADA waits for the licence box', () => {
    expect(addonActions(bundle(), { consent: false })[0].disabled).toBe(true)
    expect(addonActions(bundle(), { consent: true })[0].disabled).toBe(false)
  })

  it.each([
    [{ completed_bytes: 50, total_bytes: 200 }, 25], [{ completed_bytes: 500, total_bytes: 200 }, 100], [{ completed_bytes: 5, total_bytes: 0 }, null], [{ completed_bytes: 5 }, null],
  ])('progress %j is %s per cent', (progress, percent) => expect(progressPercent(progress)).toBe(percent))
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
const button = (text) => [...host.querySelectorAll('button')].find((b) => b.textContent === text)

beforeEach(() => {
  requests = scriptTransport(apiClient, (config) => handler(config))
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  act(() => root?.unmount())
  host?.remove()
  vi.restoreAllMocks()
})

describe('the add-ons panel', () => {
  test('a crashed add-on shows its error; a failed retry shows the server detail under its card', async () => {
    let list = [python({ error: 'Addon process exited unexpectedly (exit code 3)' })]
    const addonsChanged = vi.fn()
    window.addEventListener('mirrowdale-addons-changed', addonsChanged)
    handler = (config) => {
      if (config.url === '/addons') return { status: 200, data: { addons: list } }
      if (config.url === '/addons/auto-tagger/start') return { status: 500, data: { detail: 'Addon did not become healthy' } }
      return { status: 404, data: {} }
    }
    await render(<AddonsPanel />)
    const card = host.querySelector('[data-addon-id="auto-tagger"]')
    expect(card.querySelector('.addon-status').textContent).toBe('Error')
    expect(card.textContent).toContain('Addon process exited unexpectedly (exit code 3)')
    await act(async () => button('Retry').click())
    await flush()
    expect(card.querySelector('[role="alert"]').textContent).toBe('Addon did not become healthy')
    expect(addonsChanged).not.toHaveBeenCalled()

    // A successful start reloads the list and tells the other screens.
    list = [python('running')]
    handler = (config) => (config.url === '/addons' ? { status: 200, data: { addons: list } } : { status: 200, data: {} })
    await act(async () => button('Retry').click())
    await flush()
    expect(host.querySelector('.addon-status').textContent).toBe('Running')
    expect(host.querySelector('[role="alert"]')).toBeNull()
    expect(addonsChanged).toHaveBeenCalledTimes(1)
    window.removeEventListener('mirrowdale-addons-changed', addonsChanged)
  })

  test('a download that has not begun says it is preparing, beside its known total', async () => {
    const progress = { stage: 'downloading_packages', completed_bytes: 0, total_bytes: 1.2 * 1073741824 }
    handler = (config) => (config.url === '/addons' ? { status: 200, data: { addons: [bundle({ installation_progress: progress })] } } : { status: 404, data: {} })
    await render(<AddonsPanel />)
    expect(host.querySelector('.addon-progress-bytes').textContent).toBe('Preparing packages / 1.2 GB')
  })

  test('the settings tab offers only installed configurable add-ons', async () => {
    handler = (config) => {
      if (config.url === '/addons') return { status: 200, data: { addons: [python('not_installed'), { id: 'age-detector', installed: true, status: 'installed' }] } }
      if (config.url === '/settings/age-detection/status') return { status: 200, data: { installed: true } }
      return { status: 404, data: {} }
    }
    await render(<AddonSettingsTab />)
    const nav = host.querySelector('nav[aria-label="Add-on settings"]')
    expect([...nav.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Age Detector'])
    expect(host.textContent).toContain('Status: Installed')
    expect(button('Run on existing images').disabled).toBe(false)
    expect(requests.some((r) => r.url === '/settings/auto-tagger')).toBe(false)
  })
})

describe('the settings forms', () => {
  test('SVP Save Changes stays off after loading a section that omits keys, and turns on with a change', async () => {
    handler = (config) => (config.url === '/settings/svp' ? { status: 200, data: { enabled: false, status: { ready: true }, presets: { balanced: { name: 'Balanced', description: 'Default' } } } } : { status: 404, data: {} })
    await render(<SvpSettings />)
    expect(button('Save Changes').disabled).toBe(true)
    await act(async () => host.querySelector('input[type="checkbox"]').click())
    expect(button('Save Changes').disabled).toBe(false)
  })

  test('the subtitle style outline hides the background opacity; saving posts every key', async () => {
    let posted = null
    handler = (config) => {
      if (config.method === 'post') posted = JSON.parse(config.data)
      return { status: 200, data: { status: { faster_whisper_installed: true }, subtitle_style: 'background' } }
    }
    await render(<WhisperSettings />)
    expect(host.textContent).toContain('Background opacity:')
    const style = [...host.querySelectorAll('select')].find((s) => [...s.options].some((o) => o.value === 'outline'))
    await act(async () => {
      style.value = 'outline'
      style.dispatchEvent(new Event('change', { bubbles: true }))
    })
    expect(host.textContent).not.toContain('Background opacity:')
    await act(async () => button('Save Changes').click())
    await flush()
    expect(posted.subtitle_style).toBe('outline')
    expect(posted.model_size).toBe('medium')
    expect(posted).not.toHaveProperty('status')
  })
})
