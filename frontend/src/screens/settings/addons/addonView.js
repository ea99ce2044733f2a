// How an add-on record from the server reads on its card: status key, badge, readiness of the
// downloaded restoration bundle, progress and the buttons each state allows.

export const LADA_STATE_LABELS = {
  unsupported_platform: 'Unsupported platform',
  not_installed: 'Not installed',
  accelerator_unavailable: 'Accelerator unavailable',
  incompatible_driver: 'Incompatible driver',
  downloading: 'Downloading',
  installing: 'Installing',
  probing: 'Verifying accelerator',
  repair_required: 'Repair required',
  update_available: 'Update available',
  ready: 'Ready',
  runtime_failure: 'Runtime failure',
}

const STATUS_LABELS = {
  not_installed: 'Not Installed',
  installed: 'Installed',
  starting: 'Starting...',
  repairing: 'Changing...',
  running: 'Running',
  stopped: 'Stopped',
  error: 'Error',
}

const TRANSITIONAL_READINESS = new Set(['downloading', 'installing', 'probing'])
const TRANSITIONAL_STATUS = new Set(['starting', 'stopping', 'repairing'])

export function addonStatusKey(status) {
  if (typeof status === 'string') return { key: status, reason: null }
  if (status && typeof status === 'object' && typeof status.error === 'string') return { key: 'error', reason: status.error }
  return { key: 'error', reason: 'The add-on returned an unknown status' }
}

export function backendLabel(backend) {
  if (backend === 'cuda') return 'CUDA'
  if (backend === 'xpu') return 'Intel XPU'
  return 'Automatic'
}

export function ladaReadinessView(addon) {
  const readiness = addon?.readiness
  if (!readiness) return null
  const status = readiness.status
  const activeBackend = status === 'ready' ? readiness.active_backend || null : null
  const transitional = TRANSITIONAL_READINESS.has(status)
  let badge = 'error'
  if (activeBackend) badge = 'running'
  else if (transitional) badge = 'starting'
  else if (status === 'not_installed') badge = 'not-installed'
  return {
    label: LADA_STATE_LABELS[status] || 'Unknown status',
    reason: readiness.reason || null,
    configuredBackend: readiness.configured_backend || 'auto',
    activeBackend,
    transitional,
    badge,
  }
}

export const isBundle = (addon) => addon?.installation === 'managed_bundle'

// Whether the build names a release of the bundle to download: the server gives its source link
// only then. Without one there is nothing to accept or install.
export const bundleReleaseNamed = (addon) => isBundle(addon) && Boolean(addon?.source_url)

export function isTransitional(addon) {
  const { key } = addonStatusKey(addon?.status)
  return TRANSITIONAL_STATUS.has(key) || Boolean(ladaReadinessView(addon)?.transitional)
}

// The readiness takes the badge unless the add-on is failing or stopping (or, for an add-on that
// is no bundle, changing).
export function showsReadiness(addon) {
  const view = ladaReadinessView(addon)
  if (!view) return false
  const { key } = addonStatusKey(addon.status)
  if (key === 'error' || key === 'stopping') return false
  return isBundle(addon) || key !== 'repairing'
}

function statusBadgeWord(key) {
  if (key === 'running' || key === 'starting' || key === 'error') return key
  if (key === 'installed' || key === 'stopped') return 'installed'
  return 'not-installed'
}

export function addonBadge(addon) {
  if (showsReadiness(addon)) {
    const view = ladaReadinessView(addon)
    return { label: view.label, word: view.badge }
  }
  const { key } = addonStatusKey(addon.status)
  return { label: STATUS_LABELS[key] || key, word: statusBadgeWord(key) }
}

// Percent of the installation, or null while the total is unknown.
export function progressPercent(progress) {
  const total = Number(progress?.total_bytes)
  if (!Number.isFinite(total) || total <= 0) return null
  const done = Number(progress.completed_bytes) || 0
  return Math.min(100, Math.max(0, (done / total) * 100))
}

export const stageText = (progress) => String(progress?.stage || '').replaceAll('_', ' ')

// Which buttons a card offers: a list of {action, label, busyLabel, confirm?, body?, disabled?}.
// `running` is the action running for this add-on (or null), `consent` the ticked licence box.
export function addonActions(addon, { running = null, consent = false } = {}) {
  const { key } = addonStatusKey(addon.status)
  const name = addon.name
  const progress = addon.installation_progress
  if (isBundle(addon)) {
    const readiness = ladaReadinessView(addon)
    const transitional = Boolean(readiness?.transitional)
    if (progress && (running === null || ['install', 'repair', 'cancelling'].includes(running))) {
      return [{ action: 'cancel', label: 'Cancel installation', busyLabel: 'Cancelling...', busy: running === 'cancelling', disabled: running === 'cancelling' }]
    }
    if (progress) return []
    if (addon.installed && !['install', 'repair', 'cancelling'].includes(running)) {
      return [
        { action: 'probe', label: 'Verify runtime', busyLabel: 'Verifying...', busy: running === 'probe' || transitional, disabled: transitional },
        { action: 'repair', label: 'Repair', busyLabel: 'Updating...', disabled: transitional, body: { accepted_license: true } },
        { action: 'uninstall', label: 'Uninstall', busyLabel: 'Removing...', confirm: `Uninstall ${name}?` },
      ]
    }
    if (!addon.installed && running === null) {
      const list = []
      if (bundleReleaseNamed(addon)) {
        list.push({
          action: 'install', label: 'Install LADA', busyLabel: 'Installing...',
          disabled: !consent || transitional, body: { accepted_license: true },
        })
      }
      // Something is left to remove only once an install began: a readiness past "not installed".
      const state = addon.readiness?.status
      if (state && state !== 'not_installed') {
        list.push({ action: 'uninstall', label: 'Remove incomplete install', busyLabel: 'Removing...', confirm: `Remove the incomplete ${name} installation?`, disabled: transitional })
      }
      return list
    }
    return []
  }
  if (key === 'not_installed') return [{ action: 'install', label: 'Install', busyLabel: 'Installing...' }]
  if (key === 'installed' || key === 'stopped') {
    if (!addon.requires_start) return [{ action: 'uninstall', label: 'Uninstall', busyLabel: 'Removing...' }]
    return [
      { action: 'start', label: 'Start', busyLabel: 'Starting...' },
      { action: 'repair', label: 'Repair', busyLabel: 'Updating...' },
      { action: 'uninstall', label: 'Uninstall', busyLabel: 'Removing...', confirm: `Uninstall ${name}? This will remove its virtual environment.` },
    ]
  }
  if (key === 'running') return [{ action: 'stop', label: 'Stop', busyLabel: 'Stopping...' }]
  if (key === 'starting') return [{ action: 'starting', label: 'Starting...', disabled: true, spinner: true }]
  if (key === 'error') {
    // An install that failed left nothing to start: Retry installs again.
    if (!addon.installed) return [{ action: 'install', label: 'Retry', busyLabel: 'Installing...' }]
    return [
      { action: 'start', label: 'Retry', busyLabel: 'Starting...' },
      { action: 'uninstall', label: 'Uninstall', busyLabel: 'Removing...', confirm: `Uninstall ${name}?` },
    ]
  }
  return []
}

