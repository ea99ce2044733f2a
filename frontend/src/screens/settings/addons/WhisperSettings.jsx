import { useState } from 'react'
import { useWhisperForm, WHISPER_DEFAULTS } from './useAddonConfigs.js'

export { WHISPER_DEFAULTS }

const MODELS = [
  ['tiny', 'Tiny (~75MB, fastest, lowest quality)'], ['base', 'Base (~145MB, fast)'],
  ['small', 'Small (~483MB, good balance)'], ['medium', 'Medium (~1.5GB, recommended)'],
  ['large-v2', 'Large V2 (~3GB, best quality)'], ['large-v3', 'Large V3 (~3GB, latest)'],
]
const LANGUAGES = [
  ['ja', 'Japanese'], ['en', 'English'], ['zh', 'Chinese'], ['ko', 'Korean'], ['de', 'German'],
  ['fr', 'French'], ['es', 'Spanish'], ['ru', 'Russian'], ['', 'Auto-detect'],
]
const TASKS = [['translate', 'Translate to English'], ['transcribe', 'Transcribe (keep original language)']]
const DEVICES = [['auto', 'Auto (prefer CUDA)'], ['cuda', 'CUDA (GPU)'], ['cpu', 'CPU']]
const COMPUTE = [
  ['auto', 'Auto'], ['float16', 'float16 (GPU, fast)'], ['int8_float16', 'int8_float16 (GPU, balanced)'], ['int8', 'int8 (CPU, fast)'],
]
const FONTS = [
  ['Trebuchet MS', 'Trebuchet MS (Crunchyroll)'], ['Arial', 'Arial'], ['Helvetica', 'Helvetica'], ['Verdana', 'Verdana'],
  ['Georgia', 'Georgia'], ['Times New Roman', 'Times New Roman'], ['Courier New', 'Courier New'], ['Comic Sans MS', 'Comic Sans MS'],
]
const STYLES = [
  ['outline', 'Outline (Crunchyroll-style)'], ['background', 'Background box'], ['outline_background', 'Outline + Background'],
]

const hasOutline = (style) => style === 'outline' || style === 'outline_background'
const hasBackground = (style) => style === 'background' || style === 'outline_background'

// The preview line's look: the chosen font and colours, at most 1.6 rem.
export function subtitlePreviewStyle(v) {
  const style = {
    fontFamily: `${v.subtitle_font}, Arial, sans-serif`,
    fontSize: `${Math.min(Number(v.subtitle_font_size) || 0, 1.6)}rem`,
    fontWeight: 700,
    color: v.subtitle_color,
  }
  if (hasOutline(v.subtitle_style)) {
    const c = v.subtitle_outline_color
    style.textShadow = `-1px -1px 0 ${c}, 1px -1px 0 ${c}, -1px 1px 0 ${c}, 1px 1px 0 ${c}, 0 0 6px ${c}80`
  }
  if (hasBackground(v.subtitle_style)) style.backgroundColor = `rgba(0, 0, 0, ${v.subtitle_bg_opacity})`
  return style
}

function Select({ label, value, options, onChange }) {
  return (
    <label className="settings-field">
      {label}
      <select value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map(([v, text]) => <option key={v} value={v}>{text}</option>)}
      </select>
    </label>
  )
}

function Check({ label, checked, onChange }) {
  return (
    <label className="settings-check">
      <input type="checkbox" checked={Boolean(checked)} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
  )
}

function Range({ label, value, min, max, step, show, onChange }) {
  return (
    <label className="settings-field">
      {label}
      <input type="range" min={min} max={max} step={step} value={value} onChange={(e) => onChange(Number(e.target.value))} />
      <span className="settings-value">{show(value)}</span>
    </label>
  )
}

const pick = (values) => Object.fromEntries(Object.keys(WHISPER_DEFAULTS).map((k) => [k, values[k]]))

export function WhisperSettings() {
  const form = useWhisperForm()
  const [advanced, setAdvanced] = useState(false)
  if (!form.values) return <p>Loading subtitle settings...</p>
  const v = form.values
  const status = form.loaded?.status || {}
  const installed = Boolean(status.faster_whisper_installed)
  return (
    <section className="settings-section whisper-settings">
      <h3>Whisper Subtitles</h3>
      <div className="addon-badges">
        <span className={`badge ${installed ? 'available' : 'unavailable'}`}>faster-whisper: {installed ? 'Installed' : 'Not installed'}</span>
        <span className={`badge ${status.cuda_available ? 'available' : 'unavailable'}`}>CUDA: {status.cuda_available ? 'Available' : 'CPU only'}</span>
      </div>
      {!installed && (
        <div className="settings-warning">
          <p>faster-whisper is not installed. Run <code>pip install faster-whisper</code></p>
          <p>The CC button is always available in the video player. Clicking it will automatically install faster-whisper if needed. Press C or click the CC button during video playback to generate subtitles.</p>
        </div>
      )}
      <h4>Auto-Generate</h4>
      <Check label="Automatically generate subtitles when opening videos" checked={v.auto_generate} onChange={(x) => form.set('auto_generate', x)} />
      <h4>Model Size</h4>
      <Select label="Model:" value={v.model_size} options={MODELS} onChange={(x) => form.set('model_size', x)} />
      <h4>Language &amp; Task</h4>
      <Select label="Source language:" value={v.language} options={LANGUAGES} onChange={(x) => form.set('language', x)} />
      <Select label="Task:" value={v.task} options={TASKS} onChange={(x) => form.set('task', x)} />
      <h4>Subtitle Appearance</h4>
      <Select label="Font:" value={v.subtitle_font} options={FONTS} onChange={(x) => form.set('subtitle_font', x)} />
      <Range label="Font size:" value={v.subtitle_font_size} min={0.6} max={3.0} step={0.1} show={(n) => `${n}rem`} onChange={(x) => form.set('subtitle_font_size', x)} />
      <Select label="Style:" value={v.subtitle_style} options={STYLES} onChange={(x) => form.set('subtitle_style', x)} />
      <label className="settings-field">
        Text color:
        <input type="color" value={v.subtitle_color} onChange={(e) => form.set('subtitle_color', e.target.value)} />
      </label>
      <label className="settings-field">
        Outline color:
        <input type="color" value={v.subtitle_outline_color} onChange={(e) => form.set('subtitle_outline_color', e.target.value)} />
      </label>
      {hasBackground(v.subtitle_style) && (
        <Range label="Background opacity:" value={v.subtitle_bg_opacity} min={0.1} max={1.0} step={0.05} show={(n) => `${Math.round(n * 100)}%`} onChange={(x) => form.set('subtitle_bg_opacity', x)} />
      )}
      <div className="subtitle-preview">
        Preview: <span style={subtitlePreviewStyle(v)}>Sample subtitle text</span>
      </div>
      <h4>Cache Subtitles</h4>
      <Check label="Save .vtt files alongside videos for instant reuse" checked={v.cache_subtitles} onChange={(x) => form.set('cache_subtitles', x)} />
      <button type="button" className="settings-toggle" onClick={() => setAdvanced((a) => !a)}>
        {advanced ? '- ' : '+ '}Advanced Settings
      </button>
      {advanced && (
        <div className="settings-advanced">
          <Range label="Chunk duration:" value={v.chunk_duration} min={10} max={120} step={5} show={(n) => `${n}s`} onChange={(x) => form.set('chunk_duration', x)} />
          <Range label="Beam size:" value={v.beam_size} min={1} max={20} step={1} show={(n) => `${n}`} onChange={(x) => form.set('beam_size', x)} />
          <Select label="Device:" value={v.device} options={DEVICES} onChange={(x) => form.set('device', x)} />
          <Select label="Compute type:" value={v.compute_type} options={COMPUTE} onChange={(x) => form.set('compute_type', x)} />
          <Check label="VAD filter (skip silence)" checked={v.vad_filter} onChange={(x) => form.set('vad_filter', x)} />
          <Check label="Suppress non-speech tokens" checked={v.suppress_nst} onChange={(x) => form.set('suppress_nst', x)} />
        </div>
      )}
      <div className="settings-actions">
        <button type="button" disabled={!form.changed || form.saving} onClick={form.reset}>Reset</button>
        <button type="button" disabled={!form.changed || form.saving} onClick={() => form.submit(pick)}>
          {form.saving ? 'Saving...' : 'Save Changes'}
        </button>
      </div>
    </section>
  )
}

export default WhisperSettings
