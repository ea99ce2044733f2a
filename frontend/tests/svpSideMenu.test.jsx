import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { apiClient } from '../src/lib/apiClient.js'
import { SvpSideMenu } from '../src/components/viewer/SvpSideMenu.jsx'
import { scriptTransport } from './helpers.js'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

const STATUS = {
  ready: true, vapoursynth_available: true, svp_plugins_available: true, vspipe_available: true, source_filter_available: true,
  ffms2_available: true, nvenc_available: true, nvof_ready: false, missing: [],
}

// The menu over a scripted server holding `section`; answers what was posted.
async function renderMenu(section) {
  const posted = []
  scriptTransport(apiClient, (config) => {
    if (config.url === '/settings/svp' && config.method === 'get') return { status: 200, data: structuredClone(section) }
    if (config.url === '/settings/svp' && config.method === 'post') {
      const body = JSON.parse(config.data)
      posted.push(body)
      Object.assign(section, body)
      return { status: 200, data: body }
    }
    if (config.url === '/images/media/file-info') return { status: 200, data: { size: 5 * 1024 * 1024 + 512 * 1024 } }
    return { status: 404, data: {} }
  })
  const host = document.createElement('div')
  document.body.append(host)
  const root = createRoot(host)
  const onClose = vi.fn()
  await act(async () => root.render(<SvpSideMenu isOpen onClose={onClose} image={{ file_path: '/films/evening.mp4' }} />))
  await act(async () => {})
  return { host, root, posted, onClose }
}

const text = (host, selector) => host.querySelector(selector)?.textContent
const saveButton = (host) => [...host.querySelectorAll('button')].find((b) => /^Save/.test(b.textContent))
const change = async (element, value) => {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(element), 'value').set
  await act(async () => {
    setter.call(element, value)
    element.dispatchEvent(new Event(element.tagName === 'SELECT' ? 'change' : 'input', { bubbles: true }))
  })
}

afterEach(() => {
  document.body.innerHTML = ''
})

describe('SVP side menu', () => {
  it('shows the file, the components and the readiness without optical flow', async () => {
    const { host } = await renderMenu({ enabled: true, status: STATUS, presets: { balanced: { name: 'Balanced' } } })
    expect(text(host, '.svp-menu-file')).toContain('File: evening.mp4')
    expect(text(host, '.svp-menu-file')).toContain('Size: 5.50 MB')
    expect([...host.querySelectorAll('.svp-badge')].map((b) => b.textContent)).toEqual(['VS: ✓', 'SVP: ✓', 'VP: ✓', 'SRC: ffms2', 'OF: ✗', 'ENC: ✓'])
    expect(text(host, '.svp-menu-ready')).toBe('SVP ready (NVENC)')
    const selects = host.querySelectorAll('select')
    expect(selects[4].disabled).toBe(true)
  })

  it('fills absent keys with defaults, counts them unchanged, and saves a cleared custom text as null', async () => {
    const { host, posted } = await renderMenu({ enabled: false, custom_smooth: '{gpuid:0}', status: { ...STATUS, ready: false, missing: ['vspipe'] }, presets: {} })
    expect(text(host, '.svp-menu-warning')).toBe('Not detected: vspipe')
    const shader = host.querySelectorAll('select')[2]
    expect(shader.options[shader.selectedIndex].textContent).toBe('23. Complicated')
    expect(saveButton(host).disabled).toBe(true)
    // The advanced group starts open because a custom parameter is set.
    const smooth = host.querySelector('textarea[placeholder="{gpuid:0,algo:23}"]')
    expect(smooth.value).toBe('{gpuid:0}')
    await change(smooth, '')
    expect(saveButton(host).disabled).toBe(false)
    await act(async () => saveButton(host).click())
    await act(async () => {})
    expect(posted).toHaveLength(1)
    expect(posted[0]).toMatchObject({ custom_smooth: null, shader: 23, target_fps: 60, use_nvof: true, enabled: false })
    expect(saveButton(host).disabled).toBe(true)
  })

  it('closes on Escape', async () => {
    const { onClose } = await renderMenu({ status: STATUS })
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })))
    expect(onClose).toHaveBeenCalledTimes(1)
  })
})
