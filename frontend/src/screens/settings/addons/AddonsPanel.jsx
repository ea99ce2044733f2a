import {
  addonActions, addonBadge, addonStatusKey, backendLabel, bundleReleaseNamed, isBundle, ladaReadinessView, progressPercent,
  showsReadiness, stageText,
} from './addonView.js'
import './addons.css'
import { confirmAction } from '../../../lib/dialog.js'
import { formatBytes } from '../../../lib/format.js'
import { useAddonCatalogue } from './useAddonConfigs.js'

function InstallProgress({ progress }) {
  const percent = progressPercent(progress)
  const known = percent !== null
  return (
    <div className="addon-progress">
      <div className="addon-progress-stage">{stageText(progress)}</div>
      <div className="addon-progress-bytes">
        {known ? `${formatBytes(progress.completed_bytes, 'progress')} / ${formatBytes(progress.total_bytes, 'progress')}` : 'Preparing'}
      </div>
      <div
        className={`addon-progress-bar${known ? '' : ' indeterminate'}`}
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={known ? Math.round(percent) : undefined}
      >
        <div className="addon-progress-fill" style={{ width: known ? `${percent}%` : '100%' }} />
      </div>
      {progress.package && <div className="addon-progress-package">{progress.package}</div>}
    </div>
  )
}

function AddonCard({ addon, running, consent, error, onConsent, onAction, onCancel }) {
  const badge = addonBadge(addon)
  const readiness = showsReadiness(addon) ? ladaReadinessView(addon) : null
  const { reason } = addonStatusKey(addon.status)
  const progress = isBundle(addon) ? addon.installation_progress : null
  const showConsent = bundleReleaseNamed(addon) && !addon.installed && running === null && !progress
  const actions = addonActions(addon, { running, consent })
  return (
    <div className="addon-card" data-addon-id={addon.id}>
      <div className="addon-card-header">
        <h4>{addon.name}</h4>
        <span className={`addon-status ${badge.word}`}>{badge.label}</span>
      </div>
      <p className="addon-description">{addon.description}</p>
      {readiness ? (
        <div className="addon-readiness">
          <div>
            {readiness.activeBackend
              ? `Active backend: ${backendLabel(readiness.activeBackend)}`
              : `Preferred backend: ${backendLabel(readiness.configuredBackend)}`}
          </div>
          {readiness.reason && <div className="addon-reason">{readiness.reason}</div>}
        </div>
      ) : (
        reason && <div className="addon-reason">{reason}</div>
      )}
      {showConsent && (
        <label className="addon-consent">
          <input type="checkbox" checked={consent} onChange={(e) => onConsent(e.target.checked)} />
          {` I accept the ${addon.license || 'AGPL-3.0-only'} add-on license. `}
          {addon.source_url && (
            <a href={addon.source_url} target="_blank" rel="noreferrer noopener">View source</a>
          )}
        </label>
      )}
      {progress && <InstallProgress progress={progress} />}
      {error && <div className="addon-error" role="alert">{error}</div>}
      {addon.port != null && <div className="addon-port">Port {addon.port}</div>}
      <div className="addon-actions">
        {actions.map((a) => {
          const busy = a.busy ?? running === a.action
          const disabled = a.disabled || (running !== null && a.action !== 'cancel') || a.action === 'starting'
          const click = async () => {
            if (a.action === 'cancel') return onCancel()
            if (a.confirm && !(await confirmAction(a.confirm, a.label, { danger: true }))) return
            onAction(a.action, a.body)
          }
          return (
            <button key={a.action} type="button" className={`addon-btn addon-btn-${a.action}`} disabled={disabled} onClick={click}>
              {a.spinner && <span className="addon-spinner" aria-hidden="true" />}
              {busy && a.busyLabel ? a.busyLabel : a.label}
            </button>
          )
        })}
      </div>
    </div>
  )
}

// The "addons" settings tab: every catalogue add-on with its state and the actions it allows.
// While something is in motion the list is reloaded every two seconds.
export function AddonsPanel() {
  const { addons, loading, running, consent, setConsent, errors, act, cancel } = useAddonCatalogue()

  return (
    <section className="settings-section addons-panel">
      <h3>Addons</h3>
      {loading ? (
        <p>Loading...</p>
      ) : (
        <>
          <p className="settings-hint">Manage optional features and processing add-ons.</p>
          <div className="addon-list">
            {addons.map((addon) => (
              <AddonCard
                key={addon.id}
                addon={addon}
                running={running[addon.id] ?? null}
                consent={Boolean(consent[addon.id])}
                error={errors[addon.id]}
                onConsent={(value) => setConsent((all) => ({ ...all, [addon.id]: value }))}
                onAction={(action, body) => act(addon.id, action, body)}
                onCancel={() => cancel(addon.id)}
              />
            ))}
          </div>
        </>
      )}
    </section>
  )
}

export default AddonsPanel
