// The curation game's pure parts: its query, the queue of undecided items, the one-holder action
// lock, and the optional daily or weekly goal with the per-day counts kept in local storage.
import { imageRequestFor } from '../galleryQuery.js'

export const GOAL_KEY = 'mirrowdale_curation_goal'
export const PROGRESS_KEY = 'mirrowdale_curation_progress'
export const DUMPSTER_KEY = 'mirrowdale_dumpster_path'
export const GOAL_EVENT = 'mirrowdale-curation-goal-changed'

// The gallery's filters without favourites, page 1 of 50.
export function curationQuery(filters) {
  return { ...imageRequestFor(filters, 1, 50), favorites_only: false, exclude_favorites: true, page: 1, per_page: 50 }
}

const isFolder = (item) => item?.type === 'folder' || item?.kind === 'folder' || item?.is_folder === true
const present = (v) => v !== undefined && v !== null && v !== ''

export const curationKey = (item) => `${item?.library_id ?? 'primary'}:${item?.directory_id}:${item?.id}`

export function curationCandidates(items) {
  return (items || []).filter((i) => !isFolder(i) && !i.is_favorite && present(i.directory_id))
}

export function mergeCurationQueue(queue, fresh) {
  const seen = new Set(queue.map(curationKey))
  const added = (fresh || []).filter((i) => !isFolder(i) && !i.is_favorite && present(i.directory_id) && !seen.has(curationKey(i)))
  return [...queue, ...added]
}

export function createActionLock() {
  let held = false
  return {
    tryAcquire() {
      if (held) return false
      held = true
      return true
    },
    release() {
      held = false
    },
  }
}

const pad = (n) => String(n).padStart(2, '0')
export const localDateKey = (date = new Date()) => `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`

function readJson(key) {
  try {
    return JSON.parse(localStorage.getItem(key))
  } catch {
    return null
  }
}

function normaliseGoal(raw) {
  const value = raw && typeof raw === 'object' ? raw : {}
  const number = Math.trunc(Number(value.target))
  return {
    enabled: Boolean(value.enabled),
    cadence: value.cadence === 'weekly' ? 'weekly' : 'daily',
    target: Number.isFinite(number) && number !== 0 ? Math.max(1, number) : 50,
  }
}

export const readCurationGoal = () => normaliseGoal(readJson(GOAL_KEY))

export function saveCurationGoal(goal) {
  const normal = normaliseGoal(goal)
  localStorage.setItem(GOAL_KEY, JSON.stringify(normal))
  window.dispatchEvent(new Event(GOAL_EVENT))
  return normal
}

function readProgress() {
  const value = readJson(PROGRESS_KEY)
  return value && typeof value === 'object' && !Array.isArray(value) ? value : {}
}

export function recordCurationDecision(date = new Date()) {
  const key = localDateKey(date)
  const counts = readProgress()
  counts[key] = (Number(counts[key]) || 0) + 1
  localStorage.setItem(PROGRESS_KEY, JSON.stringify(counts))
  return key
}

export function revertCurationDecision(key) {
  const counts = readProgress()
  counts[key] = Math.max(0, (Number(counts[key]) || 0) - 1)
  localStorage.setItem(PROGRESS_KEY, JSON.stringify(counts))
}

export function curationProgress(goal, now = new Date()) {
  const counts = readProgress()
  if (goal.cadence !== 'weekly') return Number(counts[localDateKey(now)]) || 0
  const sinceMonday = (now.getDay() + 6) % 7
  let sum = 0
  for (let i = 0; i < 7; i++) {
    const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() - sinceMonday + i)
    sum += Number(counts[localDateKey(day)]) || 0
  }
  return sum
}
