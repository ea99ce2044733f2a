// The video player's SVP side panel: what of frame interpolation this machine has, and the `svp`
// settings section, editable while the video plays.
import { X } from 'lucide-react'
import { useCallback, useEffect, useRef, useState } from 'react'
import { formatBytes } from '../../lib/format.js'
import { sourceFilterBadge } from '../../lib/svp.js'
import { useFileSize } from '../../lib/useFileFacts.js'
import { svpMenuChanged, useSvpSection } from './useSvpSection.js'
import './svpSideMenu.css'

const INTERPOLATION = [[1, 'Uniform'], [2, 'Adaptive']]
const SHADERS = [[1, '1. Fastest'], [2, '2. Sharp'], [11, '11. Simple Lite'], [13, '13. Standard'], [21, '21. Simple'], [23, '23. Complicated']]
const ARTIFACTS = [[0, 'Disabled'], [50, 'Weak'], [100, 'Average'], [150, 'Strong'], [200, 'Strongest']]
const ADVANCED = [
  ['custom_super', 'Super', '{gpu:1,pel:2}'],
  ['custom_analyse', 'Analyse', '{gpu:1,block:{w:16}}'],
  ['custom_smooth', 'Smooth', '{gpuid:0,algo:23}'],
]
const COPIED_MS = 2000

function Badge({ label, ok, text, title }) {
  return <span className={`svp-badge ${ok ? 'available' : 'unavailable'}`} title={title}>{label}{text ?? (ok ? '✓' : '✗')}</span>
}

function Choice({ label, value, options, onChange, disabled }) {
  return (
    <label className="svp-menu-field">
      <span>{label}</span>
      <select value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {options.map(([v, text]) => <option key={v} value={v}>{text}</option>)}
      </select>
    </label>
  )
}

export function SvpSideMenu({ isOpen, onClose, image }) {
  const filePath = image?.file_path || ''
  const { loaded, values, setValues, advanced, setAdvanced, saving, save } = useSvpSection(isOpen, filePath)
  const size = useFileSize(filePath, isOpen)
  const [copied, setCopied] = useState(null)
  const copyTimer = useRef(null)

  const showCopied = useCallback((text) => {
    clearTimeout(copyTimer.current)
    setCopied(text)
    copyTimer.current = setTimeout(() => setCopied(null), COPIED_MS)
  }, [])
  useEffect(() => () => clearTimeout(copyTimer.current), [])
  const copy = useCallback((text) => {
    const write = navigator.clipboard?.writeText ? navigator.clipboard.writeText(String(text)) : Promise.reject(new Error('no clipboard'))
    write.then(() => showCopied('Copied!'), () => showCopied('Failed to copy'))
  }, [showCopied])

  useEffect(() => {
    if (!isOpen) return undefined
    const onKey = (e) => {
      if (e.key === 'Escape') {
        e.stopPropagation()
        e.preventDefault()
        onClose()
        return
      }
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'c') {
        const selection = window.getSelection?.()?.toString()
        if (selection) copy(selection)
      }
    }
    window.addEventListener('keydown', onKey, true)
    return () => window.removeEventListener('keydown', onKey, true)
  }, [isOpen, onClose, copy])

  if (!isOpen) return null
  const stop = (e) => e.stopPropagation()
  const set = (key, value) => setValues((v) => ({ ...v, [key]: value }))
  const status = loaded?.status || {}
  const presets = loaded?.presets || {}
  const nvofReady = Boolean(status.nvof_ready)
  const fileName = filePath.split(/[\\/]/).pop()
  const changed = values && loaded && svpMenuChanged(loaded, values)
  const copyable = (text) => ({
    className: 'svp-file-value',
    title: 'Click to copy',
    onClick: () => copy(text),
    onContextMenu: (e) => {
      e.preventDefault()
      copy(text)
    },
  })
  const missing = Array.isArray(status.missing) ? status.missing : []
  let readiness
  if (status.healthy ?? status.ready) {
    readiness = (
      <p className="svp-menu-ready">
        SVP ready{nvofReady && values?.use_nvof ? ' (NVOF)' : ''}{status.nvenc_available ? ' (NVENC)' : ''}
      </p>
    )
  } else if (status.installed === false) {
    readiness = <p className="svp-menu-warning">The SVP add-on is not installed</p>
  } else if (missing.length > 0) {
    readiness = <p className="svp-menu-warning">Not detected: {missing.join(', ')}</p>
  } else {
    readiness = <p className="svp-menu-warning">The SVP add-on is not running</p>
  }

  return (
    <>
      <div className="svp-menu-backdrop" onClick={onClose} />
      <aside className="svp-side-menu" role="dialog" aria-label="SVP Settings" onClick={stop} onDoubleClick={stop}>
        <header className="svp-menu-header">
          <h3>SVP Settings</h3>
          <button type="button" className="svp-menu-close" title="Close" onClick={onClose}><X aria-hidden="true" size={16} /></button>
        </header>
        <div className="svp-menu-file">
          <div>File: <span {...copyable(fileName)}>{fileName}</span></div>
          <div>Path: <span {...copyable(filePath)}>{filePath}</span></div>
          {size !== null && <div>Size: <span {...copyable(formatBytes(size, 'exact'))}>{formatBytes(size, 'exact')}</span></div>}
          {copied && <span className="svp-menu-copied">{copied}</span>}
        </div>
        {!values ? (
          <p className="svp-menu-loading"><span className="spinner" aria-hidden="true" /> Loading SVP settings...</p>
        ) : (
          <>
            <div className="svp-menu-components">
              Components:
              <Badge label="VS: " ok={status.vapoursynth_available} />
              <Badge label="SVP: " ok={status.svp_plugins_available} />
              <Badge label="VP: " ok={status.vspipe_available} />
              <Badge label="SRC: " ok={status.source_filter_available !== false && sourceFilterBadge(status) !== 'none'} text={sourceFilterBadge(status)} />
              <Badge label="OF: " ok={nvofReady} title="NVIDIA Optical Flow" />
              <Badge label="ENC: " ok={status.nvenc_available} />
            </div>
            {readiness}
            <section className="svp-menu-section">
              <h4>Enable</h4>
              <label className="svp-menu-check">
                <input type="checkbox" checked={Boolean(values.enabled)} onChange={(e) => set('enabled', e.target.checked)} />
                Use SVP for videos
              </label>
            </section>
            <section className="svp-menu-section">
              <h4>Target FPS</h4>
              <label className="svp-menu-field">
                <input type="range" aria-label="Target FPS" min={24} max={144} step={6} value={values.target_fps} onChange={(e) => set('target_fps', Number(e.target.value))} />
                <span className="svp-menu-value">{values.target_fps}</span>
              </label>
            </section>
            <section className="svp-menu-section">
              <h4>Preset</h4>
              <select aria-label="Preset" value={values.preset} onChange={(e) => set('preset', e.target.value)}>
                {!presets[values.preset] && <option value={values.preset}>{values.preset}</option>}
                {Object.entries(presets).map(([key, p]) => <option key={key} value={key}>{p?.name || key}</option>)}
              </select>
            </section>
            <section className="svp-menu-section">
              <h4>Settings</h4>
              <Choice label="Interpolation:" value={values.frame_interpolation} options={INTERPOLATION} onChange={(v) => set('frame_interpolation', Number(v))} />
              <Choice label="Shader:" value={values.shader} options={SHADERS} onChange={(v) => set('shader', Number(v))} />
              <Choice label="Artifacts:" value={values.artifact_masking} options={ARTIFACTS} onChange={(v) => set('artifact_masking', Number(v))} />
              <Choice
                label="NVIDIA OF:"
                value={values.use_nvof ? 'use' : 'dont'}
                options={[['use', 'Use'], ['dont', "Don't use"]]}
                disabled={!nvofReady}
                onChange={(v) => set('use_nvof', v === 'use')}
              />
            </section>
            <section className="svp-menu-section">
              <button type="button" className="svp-menu-advanced-toggle" onClick={() => setAdvanced((a) => !a)}>
                {advanced ? '▼ Advanced' : '▶ Advanced'}
              </button>
              {advanced && (
                <>
                  <p className="svp-menu-note">Custom SVPflow parameters (JSON)</p>
                  {ADVANCED.map(([key, label, placeholder]) => (
                    <label key={key} className="svp-menu-field svp-menu-custom">
                      <span>{label}</span>
                      <textarea value={values[key] || ''} placeholder={placeholder} onChange={(e) => set(key, e.target.value || null)} />
                    </label>
                  ))}
                </>
              )}
            </section>
            <button type="button" className="svp-menu-save" disabled={!changed || saving} onClick={save}>
              {saving ? 'Saving...' : 'Save'}
            </button>
          </>
        )}
      </aside>
    </>
  )
}

export default SvpSideMenu
