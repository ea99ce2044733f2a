import { useCallback, useEffect, useRef, useState } from 'react'
import {
  cancelAddonInstall, getAddons, installAddon, probeAddon, startAddon, stopAddon, uninstallAddon, updateAddon,
} from '../../../lib/api.js'
import { ADDONS_CHANGED_EVENT, invalidateAddonStatusCache } from '../../../lib/addonStatus.js'
import {
  addonActions, addonBadge, addonStatusKey, backendLabel, bundleReleaseNamed, isBundle, isTransitional,
  ladaReadinessView, progressPercent, showsReadiness, stageText,
} from './addonView.js'
import './addons.css'
import { confirmAction } from '../../../lib/dialog.js'
import { formatBytes } from '../../../lib/format.js'
import { errorDetail } from '../../../lib/apiClient.js'

export const ADDON_POLL_MS = 2000

const REQUESTS = {
  install: (id, body) => installAddon(id, body),
  uninstall: (id) => uninstallAddon(id),
  start: (id) => startAddon(id),
  stop: (id) => stopAddon(id),
  repair: (id, body) => updateAddon(id, body),
  probe: (id) => probeAddon(id),
}

const listOf = (answer) => (Array.isArray(answer?.addons) ? answer.addons : [])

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
  const [addons, setAddons] = useState([])
  const [loading, setLoading] = useState(true)
  const [running, setRunning] = useState({})
  const [consent, setConsent] = useState({})
  const [errors, setErrors] = useState({})
  const alive = useRef(true)
  const installed = useRef(null)

  const reload = useCallback(async (label) => {
    try {
      const list = listOf(await getAddons())
      if (!alive.current) return
      // An install or removal that finished while the list was polled tells the other screens.
      const installedIds = (l) => l.filter((a) => a.installed === true).map((a) => a.id).sort().join(',')
      if (installed.current !== null && installed.current !== installedIds(list)) {
        invalidateAddonStatusCache()
        window.dispatchEvent(new Event(ADDONS_CHANGED_EVENT))
      }
      installed.current = installedIds(list)
      setAddons(list)
      // A cancellation is over once its add-on no longer reports progress.
      setRunning((marks) => {
        const next = { ...marks }
        for (const a of list) if (next[a.id] === 'cancelling' && !a.installation_progress) delete next[a.id]
        return next
      })
    } catch (e) {
      console.error(label, e)
    }
  }, [])

  useEffect(() => {
    alive.current = true
    reload('Failed to load addons:').finally(() => alive.current && setLoading(false))
    return () => {
      alive.current = false
    }
  }, [reload])

  const moving = addons.some(isTransitional) || Object.keys(running).length > 0
  useEffect(() => {
    if (!moving) return undefined
    const timer = setInterval(() => reload('Addon poll error:'), ADDON_POLL_MS)
    return () => clearInterval(timer)
  }, [moving, reload])

  const mark = (id, action) =>
    setRunning((marks) => {
      const next = { ...marks }
      if (action) next[id] = action
      else delete next[id]
      return next
    })
  const setError = (id, text) => setErrors((all) => ({ ...all, [id]: text }))

  const act = async (id, action, body) => {
    mark(id, action)
    setError(id, null)
    try {
      await REQUESTS[action](id, body)
      await reload('Failed to load addons:')
      invalidateAddonStatusCache()
      window.dispatchEvent(new Event(ADDONS_CHANGED_EVENT))
    } catch (e) {
      console.error(`Addon ${action} failed:`, e)
      setError(id, errorDetail(e, `${action} failed`))
    } finally {
      if (alive.current) mark(id, null)
    }
  }

  const cancel = async (id) => {
    const previous = running[id] ?? null
    mark(id, 'cancelling')
    try {
      await cancelAddonInstall(id)
    } catch (e) {
      setError(id, errorDetail(e, 'Cancellation failed'))
      mark(id, previous)
    }
  }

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
