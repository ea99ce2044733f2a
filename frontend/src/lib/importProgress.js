import { useSyncExternalStore } from 'react'
import { formatCount } from './format.js'
import { subscribeToLibraryEvents } from './apiClient.js'

// How far each directory's import has come, for every screen at once: the completion of a fast
// import (thumbnails, then the hashes a fast import leaves out) reports its progress on the
// library's event stream, and the gallery, the directory cards and the task panel all show it.
// The stream is joined once, on first use, and kept for the life of the page, so a screen opened
// in the middle of an import picks it up at the next report, and a finished import's count of
// items stays known to the task panel afterwards.

export const IMPORT_TASK = 'complete_directory_imports'

// The words of each phase; the thumbnail pass is the long one a user waits for.
const PHASE_WORDS = { thumbnails: 'Importing', hashing: 'Finishing' }

const present = (value) => value !== undefined && value !== null && value !== ''

// "Importing 432 of 1,500": the text an import in progress shows, or null when there is nothing
// to say (no total yet, or an empty pass).
export function importProgressText(entry) {
  if (!entry) return null
  const total = Number(entry.total)
  const processed = Math.min(Math.max(Number(entry.processed) || 0, 0), Number.isFinite(total) ? total : 0)
  if (!Number.isFinite(total) || total <= 0) return null
  return `${PHASE_WORDS[entry.phase] ?? 'Importing'} ${formatCount(processed)} of ${formatCount(total)}`
}

// The share of the work done, in whole per cent, for a progress bar.
export function importProgressPercent(entry) {
  const total = Number(entry?.total)
  if (!Number.isFinite(total) || total <= 0) return 0
  return Math.min(100, Math.max(0, Math.round(((Number(entry.processed) || 0) / total) * 100)))
}

export const importKey = (libraryId, directoryId) => `${present(libraryId) ? libraryId : 'primary'}:${directoryId}`

// The state that the stream's events make: `active` maps a directory's key to its latest report
// ({directoryId, libraryId, phase, processed, total, items}); `handled` maps it to the number of items
// its last finished import went through. Pure, so the order of events can be tested.
export function nextImportState(state, event) {
  const data = event?.data ?? {}
  if (data.task_type !== IMPORT_TASK || !present(data.directory_id)) return state
  const key = importKey(data.library_id, data.directory_id)
  if (event.type === 'task_progress') {
    const before = state.active[key]
    // Reports of the thumbnail pass come from several threads and may cross: within one phase a
    // smaller count never replaces a larger one.
    if (before && before.phase === data.phase && before.total === data.total && before.processed > data.processed) return state
    const total = Number(data.total) || 0
    // `items`: the most any pass of this import has gone through, what the finished import counts.
    const entry = {
      directoryId: data.directory_id, libraryId: data.library_id ?? null, phase: data.phase,
      processed: Number(data.processed) || 0, total, items: Math.max(before?.items ?? 0, total),
    }
    return { ...state, active: { ...state.active, [key]: entry } }
  }
  if ((event.type === 'task_completed' || event.type === 'task_updated') && data.status !== 'pending' && data.status !== 'processing') {
    // A task queued for the primary library may name no library, while its reports name it.
    const ended = importOf(state.active, { id: data.directory_id, library_id: data.library_id })
    if (!ended) return state
    const active = Object.fromEntries(Object.entries(state.active).filter(([, entry]) => entry !== ended))
    let handled = state.handled
    if (data.status === 'completed' && ended.items > 0) {
      handled = { ...handled, [key]: ended.items, [importKey(ended.libraryId, ended.directoryId)]: ended.items }
    }
    return { active, handled }
  }
  return state
}

const EMPTY = { active: {}, handled: {} }
let state = EMPTY
const listeners = new Set()
let joined = false

function join() {
  if (joined) return
  joined = true
  subscribeToLibraryEvents((event) => {
    const next = nextImportState(state, event)
    if (next === state) return
    state = next
    for (const listener of listeners) listener()
  })
}

function listen(listener) {
  join()
  listeners.add(listener)
  return () => listeners.delete(listener)
}

// The imports in progress and the finished imports' counts, kept current.
export function useImportProgress() {
  return useSyncExternalStore(listen, () => state, () => EMPTY)
}

// The report of one watched directory (as the directory list gives it: `id`, `library_id`), if
// it is importing. A directory listed without its library matches its number in any library.
export function importOf(active, directory) {
  if (!directory) return null
  const exact = active[importKey(directory.library_id, directory.id)]
  if (exact) return exact
  if (present(directory.library_id)) return null
  return Object.values(active).find((entry) => String(entry.directoryId) === String(directory.id)) ?? null
}
