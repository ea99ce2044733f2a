import { useState } from 'react'
import { SVP_DEFAULTS, sourceFilterBadge } from '../../../lib/svp.js'
import { useSvpForm } from './useAddonConfigs.js'


const SVP_MANUAL_URL = 'https://www.svp-team.com/wiki/Manual:SVPflow'
const SHADERS = [[1, '1. Fastest (slow PCs)'], [2, '2. Sharp (anime)'], [11, '11. Simple Lite'], [13, '13. Standard'], [21, '21. Simple'], [23, '23. Complicated']]
const MASKING = [[0, 'Disabled'], [50, 'Weakest'], [75, 'Weak'], [100, 'Average'], [150, 'Strong'], [200, 'Strongest']]
const INTERPOLATION = [[1, 'Uniform (max fluidity)'], [2, 'Adaptive']]
const CUSTOM = [
  ['custom_super', 'Super Parameters (svp1.Super)', '{gpu:1,pel:2,scale:{up:0,down:2}}', 'Motion vector search resolution and precision.'],
  ['custom_analyse', 'Analyse Parameters (svp1.Analyse)', '{gpu:1,block:{w:16,h:16,overlap:2},...}', 'Block size, search and motion vector analysis.'],
  ['custom_smooth', 'Smooth Parameters (svp2.SmoothFps)', '{gpuid:0,algo:23,mask:{area:100},scene:{}}', 'Frame rendering, masking and scene change handling.'],
]

// The form compares and posts `use_nvof` as "anything but false" and custom texts as given;
// empty custom texts are sent as null.
const normalise = (values) => ({ ...values, use_nvof: values.use_nvof !== false })
const toBody = (values) => {
  const body = Object.fromEntries(Object.keys(SVP_DEFAULTS).map((k) => [k, values[k]]))
  body.use_nvof = values.use_nvof !== false
  for (const [key] of CUSTOM) body[key] = values[key] ? values[key] : null
  return body
}

function NumberSelect({ label, value, options, onChange, disabled }) {
  return (
    <label className="settings-field">
      {label}
      <select value={value} disabled={disabled} onChange={(e) => onChange(Number(e.target.value))}>
        {options.map(([v, text]) => <option key={v} value={v}>{text}</option>)}
      </select>
    </label>
  )
}

export function SvpSettings() {
  const form = useSvpForm()
  const [advanced, setAdvanced] = useState(null)
  if (!form.values) return <p><span className="spinner" aria-hidden="true" /> Loading SVP settings...</p>
  const v = normalise(form.values)
  const status = form.loaded?.status || {}
  const presets = form.loaded?.presets || {}
  const nvofReady = Boolean(status.nvof_ready)
  const advancedOpen = advanced ?? CUSTOM.some(([k]) => Boolean(form.loaded?.[k]))
  const badge = (label, ok, text, title) => (
    <span className={`badge ${ok ? 'available' : 'unavailable'}`} title={title}>{label}{text ?? (ok ? '✓' : '✗')}</span>
  )
  return (
    <section className="settings-section svp-settings">
      <h3>SVP Interpolation (Recommended)</h3>
      <div className="addon-badges">
        Components:
        {badge('VapourSynth: ', status.vapoursynth_available)}
        {badge('SVPflow: ', status.svp_plugins_available)}
        {badge('vspipe: ', status.vspipe_available)}
        {badge('Source: ', status.source_filter_available !== false, sourceFilterBadge(status))}
        {badge('NVOF: ', nvofReady, undefined, 'NVIDIA Optical Flow hardware accelerator (RTX 20xx+)')}
        {badge('NVENC: ', status.nvenc_available)}
      </div>
      {(status.healthy ?? status.ready) ? (
        <p className="settings-note">
          SVP is ready!{nvofReady && v.use_nvof ? ' Using NVIDIA Optical Flow (2x faster).' : ''}
          {status.nvenc_available ? ' NVENC hardware encoding.' : ' Software encoding.'}
        </p>
      ) : (
        <div className="settings-warning">
          SVP not detected (missing: {(status.missing || []).join(', ')}). If you have it installed, you can still try enabling it above - it will report an error at runtime if needed.
          {status.source_filter_available === false && (
            <p>Install source filter: <code>pacman -S vapoursynth-plugin-bestsource</code></p>
          )}
        </div>
      )}
      <h4>Enable SVP Interpolation</h4>
      <label className="settings-check">
        <input type="checkbox" checked={Boolean(v.enabled)} onChange={(e) => form.set('enabled', e.target.checked)} />
        Automatically use SVP for video playback
      </label>
      <h4>Target Frame Rate</h4>
      <label className="settings-field">
        <input type="range" min={24} max={144} step={6} value={v.target_fps} onChange={(e) => form.set('target_fps', Number(e.target.value))} />
        <span className="settings-value">{v.target_fps} fps</span>
      </label>
      <h4>Quality Preset</h4>
      <select value={v.preset} onChange={(e) => form.set('preset', e.target.value)}>
        {Object.entries(presets).map(([key, p]) => <option key={key} value={key}>{`${p.name} - ${p.description}`}</option>)}
      </select>
      <p className="settings-hint">Fast suits slower machines, Balanced most videos, Quality and Max fast GPUs, Animation drawn content and Film cinematic footage.</p>
      <h4>SVP Settings</h4>
      <label className="settings-field">
        Use NVIDIA Optical Flow:
        <select value={v.use_nvof ? 'true' : 'false'} disabled={!nvofReady} onChange={(e) => form.set('use_nvof', e.target.value === 'true')}>
          <option value="true">Use (Recommended)</option>
          <option value="false">Don&apos;t use</option>
        </select>
      </label>
      <p className="settings-hint">
        {nvofReady
          ? 'NVOF uses dedicated hardware on RTX 20xx+ GPUs for 2x faster processing and 55% less CPU usage.'
          : 'NVOF requires an RTX 20xx or newer GPU with Turing architecture.'}
      </p>
      <NumberSelect label="SVP Shader:" value={v.shader} options={SHADERS} onChange={(x) => form.set('shader', x)} />
      <NumberSelect label="Artifacts Masking:" value={v.artifact_masking} options={MASKING} onChange={(x) => form.set('artifact_masking', x)} />
      <NumberSelect label="Frames interpolation mode:" value={v.frame_interpolation} options={INTERPOLATION} onChange={(x) => form.set('frame_interpolation', x)} />
      <button type="button" className="settings-toggle" onClick={() => setAdvanced(!advancedOpen)}>
        {advancedOpen ? '▼' : '▶'} Advanced Settings
      </button>
      {advancedOpen && (
        <div className="settings-advanced">
          <p>
            Override preset with custom SVPflow parameters (JSON format). Leave empty to use preset defaults.{' '}
            <a href={SVP_MANUAL_URL} target="_blank" rel="noreferrer noopener">SVPflow manual</a>
          </p>
          {CUSTOM.map(([key, label, placeholder, hint]) => (
            <label key={key} className="settings-field">
              {label}
              <textarea value={v[key] || ''} placeholder={placeholder} onChange={(e) => form.set(key, e.target.value)} />
              <span className="settings-hint">{hint}</span>
            </label>
          ))}
        </div>
      )}
      <h4>About SVP</h4>
      <p className="settings-hint">
        Motion estimation finds how blocks of each frame move; motion compensation builds the frames in between from those
        vectors; artifact masking blends where the vectors are unreliable; GPU acceleration runs both on the graphics card.
      </p>
      <div className="settings-actions">
        <button type="button" disabled={!form.changed || form.saving} onClick={() => form.submit(toBody)}>
          {form.saving ? 'Saving...' : 'Save Changes'}
        </button>
      </div>
    </section>
  )
}

export default SvpSettings
