import { useCallback, useEffect, useRef, useState } from 'react'
import {
  downloadModel, getAddonHealth, getAddons, getAutoTaggerConfig, getModels, runAutoTaggerRuntimeDiagnostic, updateAutoTaggerConfig,
} from '../../../lib/api.js'
import {
  accelerationLabel, attemptLabel, diagnosticReportText, formatProviderMap, formatTimings, formatVersions, providerList,
} from '../../../lib/taggerDiagnostics.js'
import { errorDetail } from '../../../lib/apiClient.js'

export const OFFERED_MODELS = ['vit-v3', 'eva02-large-v3', 'swinv2-v3']
export const MODEL_POLL_MS = 1000

const reasonOf = (error, fallback) => error?.message || fallback

// Why the runtime report could not be read, in the user's words: a stopped add-on answers 503.
export function runtimeUnavailableReason(error) {
  const status = error?.response?.status
  if (status === 503 || status === 502) return 'the Auto Tagger add-on is not running (start it on the Addons tab)'
  return errorDetail(error, 'Runtime status is unavailable')
}

const MODEL_STATES = {
  downloaded: 'Downloaded', not_downloaded: 'Not downloaded', downloading: 'Downloading', failed: 'Download failed',
}
// A model's state as its badge reads it; a state this screen does not know is shown as it came.
export const modelStateLabel = (status) => MODEL_STATES[status] ?? String(status ?? '')

// A download's progress as the model list shows it: whole percent, nothing while it is unknown.
export const modelProgressText = (progress) => (Number.isFinite(progress) ? `${Math.floor(progress)}%` : '')

function modelIdentityText(identity) {
  if (!identity) return 'Not loaded'
  const digest = identity.sha256 || 'hash unavailable'
  const size = identity.bytes != null ? `${identity.bytes} bytes` : 'size unavailable'
  return `${identity.name} — ${digest} (${size})`
}

// The runtime report's lines, in the order the panel shows them.
// `stored` is the deployment the add-on record carries, for when the add-on cannot be asked.
export function runtimeLines(report, section, stored = null) {
  const diag = report?.runtime_diagnostics || {}
  const deployment = diag.deployment || stored || {}
  return [
    ['Requested device: ', report?.requested_device || section?.device || 'auto'],
    ['Runtime available: ', providerList(report?.available_providers)],
    ['Session registered: ', providerList(report?.registered_providers)],
    ['Observed execution: ', accelerationLabel(report?.execution_state)],
    ['Provider node counts: ', formatProviderMap(report?.provider_node_counts)],
    ['Provider durations: ', formatProviderMap(report?.provider_duration_ms, 'ms')],
    ['Last prediction timings: ', formatTimings(report?.last_timings_ms)],
    ['Deployment revision: ', `${deployment.installed_revision || 'Not recorded'} / desired ${deployment.desired_revision || 'Not available'}`],
    ['Deployment runtime: ', deployment.runtime || 'Not recorded'],
    ['Python / ONNX Runtime: ', `${diag.python_version || 'Not available'} / ${diag.onnxruntime_version || 'Not available'}`],
    ['Platform: ', `${diag.platform || 'Not available'} (${diag.architecture || 'unknown architecture'})`],
    ['Runtime packages: ', formatVersions(diag.packages)],
    ['Native library preload: ', attemptLabel(diag.preload)],
    ['Model identity: ', modelIdentityText(report?.model_identity)],
    ['Provider options: ', diag.provider_options ? JSON.stringify(diag.provider_options) : 'Not available'],
  ]
}

export function AutoTaggerSettings() {
  const [section, setSection] = useState(null)
  const [models, setModels] = useState([])
  const [loadError, setLoadError] = useState(null)
  const [report, setReport] = useState(null)
  const [reportError, setReportError] = useState(null)
  const [downloading, setDownloading] = useState(null)
  const [refreshing, setRefreshing] = useState(false)
  const [saving, setSaving] = useState(false)
  const [diagnostic, setDiagnostic] = useState(undefined)
  const [diagnosticError, setDiagnosticError] = useState(null)
  const [diagnosing, setDiagnosing] = useState(false)
  const [storedDeployment, setStoredDeployment] = useState(null)
  const alive = useRef(true)

  const readReport = useCallback(async () => {
    // The add-on record keeps the last deployment, which the report holds only while it runs.
    getAddons()
      .then((answer) => {
        const tagger = (answer?.addons || []).find((a) => a.id === 'auto-tagger')
        if (alive.current) setStoredDeployment(tagger?.deployment ?? null)
      })
      .catch(() => {})
    try {
      const answer = await getAddonHealth('auto-tagger')
      setReport(answer)
      setReportError(null)
    } catch (e) {
      setReport(null)
      setReportError(`Runtime status unavailable: ${runtimeUnavailableReason(e)}`)
    }
  }, [])

  const loadAll = useCallback(async () => {
    try {
      // The model list is its own request: the settings show without it when it can't be read.
      const models = getModels().catch((e) => {
        console.error('Failed to load Auto Tagger models:', e)
        return null
      })
      const [config, list] = await Promise.all([getAutoTaggerConfig(), models])
      if (!alive.current) return
      setSection(config)
      const offered = (list?.models || []).filter((m) => OFFERED_MODELS.includes(m.name))
      setModels(offered)
      // A download started before the screen opened is followed too.
      const running = offered.find((m) => m.status === 'downloading')
      if (running) setDownloading(running.name)
    } catch (e) {
      console.error('Failed to load Auto Tagger settings:', e)
      if (alive.current) setLoadError(reasonOf(e, 'The settings could not be read'))
      return
    }
    await readReport()
  }, [readReport])

  useEffect(() => {
    alive.current = true
    loadAll()
    return () => {
      alive.current = false
    }
  }, [loadAll])

  // While a model downloads, the list is re-read every second until it is no longer downloading.
  useEffect(() => {
    if (!downloading) return undefined
    const timer = setInterval(async () => {
      try {
        const list = (await getModels())?.models || []
        setModels(list.filter((m) => OFFERED_MODELS.includes(m.name)))
        if (list.find((m) => m.name === downloading)?.status !== 'downloading') setDownloading(null)
      } catch (e) {
        console.error('Failed to download Auto Tagger model:', e)
        setDownloading(null)
      }
    }, MODEL_POLL_MS)
    return () => clearInterval(timer)
  }, [downloading])

  if (!section) return <p>{loadError ? `Failed to load Auto Tagger settings: ${loadError}` : 'Loading...'}</p>

  const set = (key, value) => setSection((s) => ({ ...s, [key]: value }))
  const download = async (name) => {
    setDownloading(name)
    try {
      await downloadModel(name)
    } catch (e) {
      console.error('Failed to download Auto Tagger model:', e)
      setDownloading(null)
    }
  }
  const refresh = async () => {
    setRefreshing(true)
    try {
      await readReport()
    } catch (e) {
      console.error('Failed to refresh Auto Tagger runtime status:', e)
    } finally {
      setRefreshing(false)
    }
  }
  const diagnose = async () => {
    setDiagnosing(true)
    setDiagnosticError(null)
    try {
      setDiagnostic(await runAutoTaggerRuntimeDiagnostic())
    } catch (e) {
      console.error('Failed to run strict Auto Tagger CUDA diagnostic:', e)
      setDiagnosticError(`Strict CUDA diagnostic: ${reasonOf(e, 'CUDA diagnostic failed')}`)
    } finally {
      setDiagnosing(false)
    }
  }
  const save = async () => {
    setSaving(true)
    try {
      setSection(await updateAutoTaggerConfig(section))
      await loadAll()
    } catch (e) {
      console.error('Failed to save Auto Tagger settings:', e)
    } finally {
      setSaving(false)
    }
  }

  const diag = report?.runtime_diagnostics || {}
  const warnings = [
    reportError,
    (diag.deployment || storedDeployment)?.warning,
    diag.ort_debug_error && `ORT diagnostics: ${diag.ort_debug_error}`,
    report?.provider_warning,
    report?.profile_warning,
    diagnosticError,
  ].filter(Boolean)

  return (
    <section className="settings-section auto-tagger-settings">
      <h3>Auto Tagger</h3>
      <p className="settings-hint">Configure the model, confidence thresholds, and inference device used for automatic tagging.</p>
      <h4>Model</h4>
      <div className="tagger-models">
        {models.map((m) => (
          <div key={m.name} className="tagger-model">
            <label>
              <input
                type="radio"
                name="tagger-model"
                value={m.name}
                checked={section.model === m.name}
                disabled={m.status !== 'downloaded'}
                onChange={() => set('model', m.name)}
              />
              {m.display_name || m.name}
            </label>
            <span className="badge">{modelStateLabel(m.status)}</span>
            {m.pinned_revision && (
              <span className="model-pin" title={`Verified against revision ${m.pinned_revision}`}>
                revision {m.pinned_revision.slice(0, 12)}
              </span>
            )}
            {m.status === 'downloading' && <span className="model-progress">{modelProgressText(m.progress)}</span>}
            {m.status === 'failed' && m.error && <span className="settings-warning model-error">{m.error}</span>}
            {m.status !== 'downloaded' && (
              <button type="button" disabled={downloading !== null} onClick={() => download(m.name)}>
                {downloading === m.name ? 'Downloading...' : 'Download'}
              </button>
            )}
          </div>
        ))}
      </div>
      <h4>Inference</h4>
      <label className="settings-field">
        Device
        <select value={section.device || 'auto'} onChange={(e) => set('device', e.target.value)}>
          <option value="auto">Auto</option>
          <option value="cuda">CUDA</option>
          <option value="cpu">CPU</option>
        </select>
      </label>
      {[['general_threshold', 'General confidence'], ['character_threshold', 'Character confidence']].map(([key, label]) => (
        <label key={key} className="settings-field">
          {label}
          <input type="number" min={0} max={1} step={0.01} value={section[key] ?? ''} onChange={(e) => set(key, Number(e.target.value))} />
        </label>
      ))}
      <h4>Runtime</h4>
      <div className="tagger-runtime">
        {runtimeLines(report, section, storedDeployment).map(([label, value]) => (
          <div key={label} className="settings-note">{label}{value}</div>
        ))}
        {warnings.map((w) => <div key={w} className="settings-warning">{w}</div>)}
      </div>
      <div className="settings-actions">
        <button type="button" disabled={refreshing} onClick={refresh}>{refreshing ? 'Refreshing...' : 'Refresh Runtime Status'}</button>
        <button type="button" disabled={diagnosing || !report?.model_loaded} onClick={diagnose}>
          {diagnosing ? 'Running strict diagnostic...' : 'Run Strict CUDA Diagnostic'}
        </button>
      </div>
      {diagnostic !== undefined && (
        <pre aria-label="Strict CUDA diagnostic report">{diagnosticReportText(diagnostic)}</pre>
      )}
      <div className="settings-actions">
        <button type="button" disabled={saving} onClick={save}>{saving ? 'Saving...' : 'Save Auto Tagger settings'}</button>
      </div>
    </section>
  )
}

export default AutoTaggerSettings
