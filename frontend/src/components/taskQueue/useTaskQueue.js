import { useCallback, useEffect, useRef, useState } from 'react'
import {
  cancelTask, clearCompletedTasks, fetchDirectories, fetchLibraries, getQueuePaused, getQueueStatus, getQueueTasks, pauseQueue, resetQueue,
  resumeQueue, retryFailedTasks, subscribeToLibraryEvents,
} from '../../lib/api.js'
import { errorDetail } from '../../lib/apiClient.js'
import toast from '../../lib/toast.js'
import { useLoaded } from '../../lib/useLoaded.js'
import { directoryNamesFrom, taskGroupKey } from './taskRows.js'

const POLL_MS = 5000

// The queue as the panel follows it: the tasks of the chosen filters, the counts per status, the
// paused flag and the live progress of each task group, reloaded on the library's task events
// and every five seconds while work is waiting or running.
export function useTaskQueue(filters) {
  const [tasks, setTasks] = useState([])
  const [total, setTotal] = useState(0)
  const [byStatus, setByStatus] = useState({})
  const [paused, setPaused] = useState(false)
  const [loading, setLoading] = useState(true)
  const [progress, setProgress] = useState({})
  const filtersRef = useRef(filters)
  filtersRef.current = filters

  const loadTasks = useCallback(async () => {
    try {
      const { status, taskType } = filtersRef.current
      const answer = await getQueueTasks({ status: status || undefined, task_type: taskType || undefined, limit: 200, offset: 0 })
      setTasks(answer?.tasks ?? [])
      setTotal(answer?.total ?? 0)
    } catch (error) {
      console.error('Failed to load tasks:', error)
    }
  }, [])
  const loadStatus = useCallback(async () => {
    try {
      setByStatus((await getQueueStatus())?.by_status ?? {})
    } catch (error) {
      console.error('Failed to load queue stats:', error)
    }
  }, [])
  const loadPaused = useCallback(async () => {
    try {
      setPaused(Boolean((await getQueuePaused())?.paused))
    } catch (error) {
      console.error('Failed to load pause status:', error)
    }
  }, [])
  const reload = useCallback(() => Promise.all([loadTasks(), loadStatus()]), [loadTasks, loadStatus])

  useEffect(() => {
    let alive = true
    setLoading(true)
    Promise.all([loadTasks(), loadStatus(), loadPaused()]).finally(() => alive && setLoading(false))
    return () => {
      alive = false
    }
  }, [filters.status, filters.taskType, loadTasks, loadStatus, loadPaused])

  useEffect(() => subscribeToLibraryEvents((event) => {
    const data = event?.data ?? {}
    if (event?.type === 'task_progress') {
      const key = taskGroupKey(data.task_type, data.directory_id, data.library_id)
      setProgress((p) => ({ ...p, [key]: { processed: data.processed, total: data.total } }))
      return
    }
    if (!['task_started', 'task_updated', 'task_completed'].includes(event?.type)) return
    if (event.type !== 'task_started' && data.status !== 'pending') {
      const key = taskGroupKey(data.task_type, data.directory_id, data.library_id)
      setProgress((p) => {
        if (!(key in p)) return p
        const next = { ...p }
        delete next[key]
        return next
      })
    }
    reload()
  }), [reload])

  const busy = (byStatus.pending ?? 0) > 0 || (byStatus.processing ?? 0) > 0
  useEffect(() => {
    if (!busy) return undefined
    const timer = setInterval(reload, POLL_MS)
    return () => clearInterval(timer)
  }, [busy, reload])

  return { tasks, total, byStatus, paused, setPaused, loading, progress, reload }
}

// The watched directories' names, for tasks whose payload carries only a directory's number.
const NO_NAMES = new Map()

export function useDirectoryNames() {
  const [names] = useLoaded(
    () =>
      Promise.all([fetchDirectories(), fetchLibraries().catch(() => ({ libraries: [] }))]).then(([directories, libraries]) => {
        const list = Array.isArray(directories) ? directories : directories?.directories ?? []
        return directoryNamesFrom(list, libraries?.libraries ?? [])
      }),
    [],
    { initial: NO_NAMES, failure: 'Failed to load directory names:' },
  )
  return names
}

// The panel's actions on the queue (`queue` as `useTaskQueue` answers it); each reads the queue
// again afterwards, whatever the server answered, and a refusal is shown in the words of
// `failure`. `cancelling` holds the task lists (ids joined by ",") whose cancelling runs.
export function useQueueActions({ paused, setPaused, reload }) {
  const [cancelling, setCancelling] = useState({})
  const act = async (work, failure) => {
    try {
      await work()
    } catch (error) {
      toast.error(`${failure}: ${errorDetail(error, 'Unknown error')}`)
    }
    await reload()
  }
  const togglePause = () => act(async () => {
    if (paused) await resumeQueue()
    else await pauseQueue()
    setPaused(!paused)
  }, `Failed to ${paused ? 'resume' : 'pause'} processing`)
  const cancel = async (ids, many) => {
    const key = ids.join(',')
    setCancelling((c) => ({ ...c, [key]: true }))
    await act(() => Promise.all(ids.map((id) => cancelTask(id))), many ? 'Failed to cancel tasks' : 'Failed to cancel task')
    setCancelling((c) => {
      const next = { ...c }
      delete next[key]
      return next
    })
  }

  const clearCompleted = () => act(() => clearCompletedTasks(0), 'Failed to clear completed tasks')
  const retryFailed = () => act(retryFailedTasks, 'Failed to retry failed tasks')
  const reset = () => act(resetQueue, 'Failed to reset queue')
  return { cancelling, togglePause, cancel, clearCompleted, retryFailed, reset }
}
