import {
  accelerationLabel, attemptLabel, diagnosticReportText, formatProviderMap, formatTimings, formatVersions, providerList,
} from '../../../lib/taggerDiagnostics.js'
import { useAutoTagger } from './useAutoTagger.js'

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
  const {
    section, set, models, loadError, report, reportError, downloading, download, refreshing, refresh, saving, save,
    diagnostic, diagnosticError, diagnosing, diagnose, storedDeployment,
  } = useAutoTagger()

  if (!section) return <p>{loadError ? `Failed to load Auto Tagger settings: ${loadError}` : 'Loading...'}</p>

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
