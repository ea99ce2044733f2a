// Texts for the automatic tagger's runtime diagnostic.

const PROVIDERS = { CUDAExecutionProvider: 'CUDA', CPUExecutionProvider: 'CPU' }
const ACCELERATION = {
  not_run: 'Not verified — run a prediction',
  cuda: 'CUDA',
  cpu: 'CPU',
  mixed: 'Mixed (CUDA and CPU)',
}

export const providerLabel = (name) => (name ? PROVIDERS[name] || name : 'None')

export function providerList(list) {
  if (!Array.isArray(list)) return 'Not available'
  return list.length === 0 ? 'None' : list.map(providerLabel).join(', ')
}

export const accelerationLabel = (state) => ACCELERATION[state] || 'Unknown'
export const formatMs = (n) => `${Math.round(n * 100) / 100} ms`

export function formatProviderMap(map, unit) {
  const entries = Object.entries(map || {})
  if (entries.length === 0) return 'Not available'
  return entries.map(([p, v]) => `${providerLabel(p)}: ${unit === 'ms' ? formatMs(v) : v}`).join(', ')
}

const TIMINGS = [['preprocess', 'Preprocess'], ['inference', 'Inference'], ['postprocess', 'Postprocess'], ['total', 'Total']]

export function formatTimings(timings) {
  if (!timings) return 'Not available'
  const parts = TIMINGS.filter(([k]) => Number.isFinite(timings[k])).map(([k, label]) => `${label}: ${formatMs(timings[k])}`)
  return parts.length ? parts.join(', ') : 'Not available'
}

export function formatVersions(versions) {
  const entries = Object.entries(versions || {})
  return entries.length ? entries.map(([n, v]) => `${n} ${v}`).join(', ') : 'Not available'
}

export const diagnosticReportText = (report) =>
  report === undefined || report === null ? 'No diagnostic report available' : JSON.stringify(report, null, 2)

export function attemptLabel(attempt) {
  if (!attempt) return 'Not available'
  if (attempt.attempted === false) return 'Not attempted'
  if (attempt.succeeded === true) return 'Succeeded'
  if (attempt.succeeded === false) return attempt.error ? `Failed: ${attempt.error}` : 'Failed'
  return 'Unknown'
}
