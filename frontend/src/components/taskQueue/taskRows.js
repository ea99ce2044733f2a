// What the task queue panel shows of the server's task rows: labels, descriptions, times and the
// folding of runs of similar tasks into one row per task type and directory.

import { formatCount, pluralWord } from '../../lib/format.js'

export const TASK_TYPE_LABELS = {
  scan_directory: 'Scan Directory',
  complete_directory_imports: 'Generate Thumbnails',
  tag: 'Auto-Tag',
  age_detect: 'Age Detection',
  extract_metadata: 'Extract Metadata',
  verify_files: 'Verify Files',
  upload: 'Upload',
}

// The queue gives a task this many runs before it fails for good.
export const MAX_ATTEMPTS = 3

export const typeLabel = (type) => TASK_TYPE_LABELS[type] ?? type

// Work that goes through many items in one task is counted in items: "1,500 items", and while
// it runs "432 of 1,500 items".
export const itemCount = (count) => `${formatCount(count)} ${pluralWord(count, 'item')}`
export const itemProgressText = (entry) => `${formatCount(entry.processed)} of ${itemCount(entry.total)}`

const present = (value) => value !== undefined && value !== null && value !== ''

export function formatTaskTimestamp(text) {
  if (!present(text)) return null
  const iso = String(text).replace(' ', 'T')
  const date = new Date(/[zZ]|[+-]\d\d:?\d\d$/.test(iso) ? iso : `${iso}Z`)
  if (Number.isNaN(date.getTime())) return String(text)
  const [day, time] = date.toISOString().split('T')
  return `${day} ${time.slice(0, 8)} UTC`
}

const utcMillis = (text) => {
  if (!present(text)) return NaN
  const iso = String(text).replace(' ', 'T')
  return new Date(/[zZ]|[+-]\d\d:?\d\d$/.test(iso) ? iso : `${iso}Z`).getTime()
}

export function formatElapsed(start, end, now = Date.now()) {
  const from = utcMillis(start)
  if (Number.isNaN(from)) return '-'
  const to = present(end) ? utcMillis(end) : now
  const seconds = Math.max(0, (to - from) / 1000)
  if (seconds < 1) return '<1s'
  if (seconds < 60) return `${Math.round(seconds)}s`
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ${Math.round(seconds % 60)}s`
  return `${Math.floor(seconds / 3600)}h ${Math.round((seconds % 3600) / 60)}m`
}

export function formatAge(created, now = Date.now()) {
  const at = utcMillis(created)
  if (Number.isNaN(at)) return '-'
  const seconds = Math.max(0, (now - at) / 1000)
  if (seconds < 60) return 'just now'
  if (seconds < 3600) return `${Math.floor(seconds / 60)}m ago`
  if (seconds < 86400) return `${Math.floor(seconds / 3600)}h ago`
  return `${Math.floor(seconds / 86400)}d ago`
}

export function describeTask(task) {
  const payload = task.payload ?? {}
  const retryScheduled = task.status === 'pending' && present(task.next_attempt_at)
  const targets = []
  if (present(payload.library_id)) targets.push(`Library ${payload.library_id}`)
  if (present(payload.directory_id)) targets.push(`Directory ${payload.directory_id}`)
  if (present(payload.image_id)) targets.push(`Image ${payload.image_id}`)
  const path = present(payload.image_path) ? payload.image_path : payload.directory_path
  if (present(path)) targets.push(path)
  return {
    retryScheduled,
    statusLabel: retryScheduled ? 'Retry scheduled' : task.status,
    target: targets.length ? targets.join(' · ') : 'No target details',
    attempts: `${task.attempts ?? 0} of ${MAX_ATTEMPTS}`,
    created: formatTaskTimestamp(task.created_at),
    started: formatTaskTimestamp(task.started_at),
    completed: formatTaskTimestamp(task.completed_at),
    nextRetry: formatTaskTimestamp(task.next_attempt_at),
    expandable: present(task.error_message) || retryScheduled || task.status === 'failed',
  }
}

export function taskGroupKey(taskType, directoryId, libraryId) {
  return `${present(libraryId) ? libraryId : 'primary'}::${taskType}::${present(directoryId) ? directoryId : 'none'}`
}

// The key under which `directoryNames` holds a watched directory's name: its library ("primary"
// for the primary library, as task payloads name it by leaving the library out) and its id.
export const directoryNameKey = (libraryId, directoryId) => `${present(libraryId) ? libraryId : 'primary'}:${directoryId}`

// The names of the watched directories by `directoryNameKey`, from the directory and library
// lists; the primary library's directories are also found without their library.
export function directoryNamesFrom(directories = [], libraries = []) {
  const primary = new Set(libraries.filter((l) => l.is_primary).map((l) => l.uuid))
  const names = new Map()
  for (const d of directories) {
    const name = d.name || String(d.path ?? '').split('/').filter(Boolean).pop()
    if (!name) continue
    names.set(directoryNameKey(d.library_id, d.id), name)
    if (!present(d.library_id) || primary.has(d.library_id)) names.set(directoryNameKey(null, d.id), name)
  }
  return names
}

// A task's folder as the list names it: the last part of the path it carries, else the watched
// directory's name, else its number.
export function taskDirectoryLabel(payload = {}, directoryNames = new Map()) {
  const path = payload.directory_path
  if (present(path)) {
    if (path.endsWith('/')) return path
    const parts = path.split('/')
    return parts[parts.length - 1]
  }
  if (present(payload.directory_id)) {
    return directoryNames.get(directoryNameKey(payload.library_id, payload.directory_id)) ?? `Directory #${payload.directory_id}`
  }
  return null
}

// The time a group row shows: how long its running tasks have run, or, once none runs, how long
// the latest of them took; a group that only waits has no time yet.
export function groupElapsed(group, now = Date.now()) {
  if (group.processing > 0 && group.activeSince) return formatElapsed(group.activeSince, null, now)
  if (group.processing === 0 && group.lastRun?.started) return formatElapsed(group.lastRun.started, group.lastRun.completed, now)
  return '-'
}

const standsAlone = (task) =>
  task.status === 'failed' || task.status === 'cancelled' || present(task.error_message) || present(task.next_attempt_at)

// Rows in the order the tasks arrive: single rows for tasks that need a look of their own, one
// group row per (library, type, directory) for the rest.
export function groupTasks(tasks, directoryNames) {
  const rows = []
  const groups = new Map()
  for (const task of tasks) {
    const payload = task.payload ?? {}
    if (standsAlone(task)) {
      rows.push({ kind: 'task', task })
      continue
    }
    const key = taskGroupKey(task.task_type, payload.directory_id, payload.library_id)
    let group = groups.get(key)
    if (!group) {
      group = {
        kind: 'group', key, taskType: task.task_type, libraryId: payload.library_id ?? null,
        directoryLabel: taskDirectoryLabel(payload, directoryNames), directoryPath: payload.directory_path ?? null,
        directoryId: payload.directory_id ?? null, total: 0, processing: 0, pending: 0, completed: 0,
        startedAt: null, activeSince: null, lastRun: null, taskIds: [],
      }
      groups.set(key, group)
      rows.push(group)
    }
    group.total += 1
    if (task.status === 'processing') group.processing += 1
    else if (task.status === 'pending') group.pending += 1
    else if (task.status === 'completed') group.completed += 1
    if (present(task.started_at) && (group.startedAt === null || task.started_at < group.startedAt)) group.startedAt = task.started_at
    if (task.status === 'processing' && present(task.started_at) && (group.activeSince === null || task.started_at < group.activeSince)) {
      group.activeSince = task.started_at
    }
    if (task.status === 'completed' && present(task.completed_at) && (group.lastRun === null || task.completed_at > group.lastRun.completed)) {
      group.lastRun = { started: task.started_at, completed: task.completed_at }
    }
    group.taskIds.push(task.id)
  }
  return rows
}
