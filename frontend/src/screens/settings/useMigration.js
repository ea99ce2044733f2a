// The server's side of the data tab's migration: the overview and the directories that can move
// (`reload`), the run followed live on the migration event stream and by a status poll (in case
// the stream drops), and the check, start, stop, verification, source deletion and cleanup.
import { useCallback, useEffect, useRef, useState } from 'react'
import {
  cleanupMigration,
  deleteSourceData,
  getMigrationDirectories,
  getMigrationInfo,
  getMigrationStatus,
  startMigration,
  stopMigration,
  subscribeToMigrationEvents,
  validateMigration,
  verifyMigration,
} from '../../lib/api.js'
import { toast } from '../../lib/toast.js'
import { errorDetail } from '../../lib/apiClient.js'

const POLL_MS = 1000

// `selected` holds the ids of the ticked directories; `message` the last refusal of an action.
// A run already under way (from another page) is picked up.
export function useMigration() {
  const [info, setInfo] = useState(null)
  const [loadError, setLoadError] = useState(null)
  const [directories, setDirectories] = useState(null)
  const [selected, setSelected] = useState(new Set())
  const [check, setCheck] = useState(null)
  const [running, setRunning] = useState(false)
  const [progress, setProgress] = useState(null)
  const [result, setResult] = useState(null)
  const [verification, setVerification] = useState(null)
  const [message, setMessage] = useState(null)
  const runningRef = useRef(false)
  runningRef.current = running

  const reload = useCallback(async () => {
    try {
      const [overview, listing] = await Promise.all([getMigrationInfo(), getMigrationDirectories('selective')])
      setInfo(overview)
      setDirectories(listing.directories)
      // Nothing is chosen for the user: a directory is migrated only once it is ticked.
      const present = new Set(listing.directories.map((d) => d.id))
      setSelected((current) => new Set([...current].filter((id) => present.has(id))))
      setLoadError(null)
      return overview
    } catch (e) {
      setLoadError(`Failed to load migration info: ${errorDetail(e)}`)
      return null
    }
  }, [])

  const finish = useCallback(
    (outcome) => {
      if (!runningRef.current) return
      runningRef.current = false
      setRunning(false)
      setResult(outcome)
      reload()
    },
    [reload],
  )

  // Where a run already under way (from another page) picks up.
  useEffect(() => {
    reload().then((overview) => {
      if (overview?.status === 'running') {
        runningRef.current = true
        setRunning(true)
        setProgress(overview.progress)
      }
    })
  }, [reload])

  useEffect(
    () =>
      subscribeToMigrationEvents((event) => {
        if (event.type === 'migration_started') {
          runningRef.current = true
          setRunning(true)
          setResult(null)
          setProgress(null)
        } else if (event.type === 'migration_progress') {
          setProgress((p) => ({ ...p, ...event.data, current_directory: event.data.directory_name }))
        } else if (event.type === 'migration_completed') {
          finish({ ok: true, ...event.data })
        } else if (event.type === 'migration_error') {
          finish({ ok: false, error: event.data?.error })
        }
      }),
    [finish],
  )

  useEffect(() => {
    if (!running) return undefined
    const timer = setInterval(async () => {
      try {
        const status = await getMigrationStatus()
        setProgress((p) => ({ ...p, ...status }))
        if (status.status === 'completed')
          finish({ ok: true, total_migrated: status.completed, directories_completed: status.directories_completed, errors: status.errors })
        else if (status.status !== 'running') finish({ ok: false, error: `Migration ${status.status}` })
      } catch (e) {
        console.error('Failed to get migration status:', e)
      }
    }, POLL_MS)
    return () => clearInterval(timer)
  }, [running, finish])

  const runCheck = async (mode, ids) => {
    try {
      setCheck(await validateMigration(mode, ids))
    } catch (e) {
      setCheck({ failed: `Validation failed: ${errorDetail(e)}` })
    }
  }

  const start = async (mode, ids) => {
    try {
      setResult(null)
      setVerification(null)
      await startMigration(mode, ids)
      runningRef.current = true
      setRunning(true)
    } catch (e) {
      setMessage(`Failed to start: ${errorDetail(e)}`)
    }
  }

  const stop = async () => {
    try {
      await stopMigration()
    } catch (e) {
      setMessage(`Failed to stop: ${errorDetail(e)}`)
    }
  }

  const verify = async () => {
    try {
      setVerification(await verifyMigration())
    } catch (e) {
      setMessage(`Failed to verify: ${errorDetail(e)}`)
    }
  }

  const removeSources = async (mode) => {
    try {
      const answer = await deleteSourceData(mode)
      if (answer.success) toast.success(answer.message)
      else setMessage(`${answer.message}: ${answer.errors}`)
      setVerification(null)
      reload()
    } catch (e) {
      setMessage(`Failed to delete source: ${errorDetail(e)}`)
    }
  }

  const cleanup = async (mode) => {
    try {
      const answer = await cleanupMigration(mode)
      toast.success(answer.message)
      setResult(null)
      setCheck(null)
      setVerification(null)
      reload()
    } catch (e) {
      setMessage(`Failed to cleanup: ${errorDetail(e)}`)
    }
  }

  return {
    info, loadError, directories, selected, setSelected, check, setCheck, running, progress, result, verification, message,
    runCheck, start, stop, verify, removeSources, cleanup,
  }
}
