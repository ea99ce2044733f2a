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
import { formatBytes } from '../../lib/format.js'
import { toast } from '../../lib/toast.js'
import { confirmAction } from '../../lib/dialog.js'
import { errorDetail } from '../../lib/apiClient.js'

const POLL_MS = 1000
const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`

// The data tab: moving the library's image records from the per-directory databases into the
// main database. The directory list picks what to move, a check looks before starting, the run is
// followed live on the migration event stream (and a status poll, in case the stream drops), and
// verification, source deletion and cleanup finish the work.
export function LibraryMigrationSettings() {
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

  if (loadError) return <p className="error-message">{loadError}</p>
  if (!info || !directories) return <p>Loading...</p>

  const chosen = directories.filter((d) => selected.has(d.id))
  const everything = chosen.length === directories.length
  const mode = everything ? 'full' : 'selective'
  const ids = chosen.map((d) => d.id)
  const chosenImages = chosen.reduce((n, d) => n + d.image_count, 0)

  const toggle = (id) => {
    setCheck(null)
    setSelected((current) => {
      const next = new Set(current)
      if (next.has(id)) next.delete(id)
      else next.add(id)
      return next
    })
  }
  const selectAll = (on) => {
    setCheck(null)
    setSelected(new Set(on ? directories.map((d) => d.id) : []))
  }

  const runCheck = async () => {
    try {
      setCheck(await validateMigration(mode, everything ? [] : ids))
    } catch (e) {
      setCheck({ failed: `Validation failed: ${errorDetail(e)}` })
    }
  }

  const start = async () => {
    const text = `Start migration?\n\nThis will copy the image records of ${plural(chosen.length, 'directory', 'directories')} (${chosenImages} images) into the main database.`
    if (!(await confirmAction(text, 'Start Migration'))) return
    try {
      setResult(null)
      setVerification(null)
      await startMigration(mode, everything ? [] : ids)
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

  const removeSources = async () => {
    const text =
      'Delete source data?\n\nThis deletes every per-directory database whose images, files and tags are all in the main database. Databases that are not fully migrated are kept.\n\nThis cannot be undone!'
    if (!(await confirmAction(text, 'Delete Source Data', { danger: true }))) return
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

  const cleanup = async () => {
    if (!(await confirmAction('Clean up migrated data?\n\nThis removes the copied image records from the main database again.', 'Clean Up', { danger: true }))) return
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

  const percent = progress?.total ? Math.min(100, Math.round((progress.completed / progress.total) * 100)) : 0

  return (
    <div className="library-migration">
      <section className="settings-section">
        <h3>Library Storage</h3>
        <p className="settings-hint">
          Image records can live in one database per watched directory or together in the library&apos;s main database.
        </p>
        <p>
          Current Mode:{' '}
          <span className="badge migration-mode">
            {info.current_mode === 'per_directory' ? 'Per-directory databases' : 'Main database'}
          </span>
        </p>
        {info.status !== 'idle' && !running && !result && (
          <p className="migration-last">
            Last migration: {info.status}
            {info.errors.length > 0 && ` (${plural(info.errors.length, 'problem')})`}
          </p>
        )}
      </section>

      <section className="settings-section">
        <h3>Migrate to Main Database</h3>
        <p className="settings-hint">
          Copies the image records of the directories you tick from their own databases into the library&apos;s main
          database. Your image files are not moved or changed, and the directory databases stay until you delete them.
        </p>
        {message && <p className="error-message">{message}</p>}
        {!running && (
          <div className="migration-directories">
            <div className="migration-directories-header">
              <strong>Select Watch Directories to Migrate</strong>{' '}
              <button type="button" onClick={() => selectAll(true)}>Select All</button>{' '}
              <button type="button" onClick={() => selectAll(false)}>Deselect All</button>
            </div>
            {directories.length === 0 && <p>No watched directories.</p>}
            {directories.map((d) => (
              <label key={d.id} className={`settings-check migration-directory${d.path_exists ? '' : ' inaccessible'}`}>
                <input type="checkbox" checked={selected.has(d.id)} onChange={() => toggle(d.id)} />
                <span className="migration-directory-name">{d.name}</span>
                <span className="settings-hint">{d.path}</span>
                <span>
                  {d.image_count} images, {formatBytes(d.total_file_size)}
                </span>
                {!d.path_exists && <span className="settings-warning">Folder not found</span>}
                {!d.db_exists && <span className="settings-warning">No directory database</span>}
              </label>
            ))}
            <p>
              Selected: {chosen.length} of {directories.length} directories ({chosenImages} images)
            </p>
            <button type="button" onClick={runCheck} disabled={chosen.length === 0}>
              Check Migration
            </button>{' '}
            <button type="button" onClick={start} disabled={chosen.length === 0}>
              Start Migration
            </button>
            {check?.failed && <p className="error-message">{check.failed}</p>}
            {check && !check.failed && check.valid && (
              <p className="migration-check">
                Ready to migrate {check.image_count} images ({formatBytes(check.estimated_size)}) from{' '}
                {check.directory_count} directories
              </p>
            )}
            {check && !check.failed && !check.valid && (
              <ul className="error-message migration-check">
                {check.errors.map((e, i) => (
                  <li key={i}>{e}</li>
                ))}
              </ul>
            )}
          </div>
        )}

        {running && (
          <div className="migration-progress">
            <h4>Migration in Progress</h4>
            <div className="progress-bar">
              <div className="progress-fill" style={{ width: `${percent}%` }} />
            </div>
            <p>
              {percent}% · {progress?.completed ?? 0} / {progress?.total ?? 0} images ·{' '}
              {progress?.directories_completed ?? 0} / {progress?.directories_total ?? chosen.length} directories
            </p>
            {progress?.current_directory && <p>Copying: {progress.current_directory}</p>}
            <button type="button" onClick={stop}>
              Stop
            </button>
          </div>
        )}

        {result && (
          <div className="migration-result">
            {result.ok ? (
              <>
                <h4>Migration Complete!</h4>
                <p>
                  Copied {result.total_migrated} images from {plural(result.directories_completed ?? 0, 'directory', 'directories')}
                  {result.total_skipped > 0 && `; ${result.total_skipped} were already in the main database`}
                </p>
              </>
            ) : (
              <>
                <h4>Migration Stopped</h4>
                <p className="error-message">{result.error}</p>
              </>
            )}
            {info.errors.length > 0 && (
              <ul className="error-message">
                {info.errors.map((e, i) => (
                  <li key={i}>{e}</li>
                ))}
              </ul>
            )}
          </div>
        )}

        {!running && (
          <div className="migration-follow-up">
            <h4>After a migration</h4>
            <dl className="migration-follow-up-actions">
              <dt><button type="button" onClick={verify}>Verify</button></dt>
              <dd>Compares the main database with the directory databases.</dd>
              <dt><button type="button" className="danger" onClick={removeSources}>Delete Source Data</button></dt>
              <dd>Deletes the directory databases whose records are all in the main database; the others are kept.</dd>
              <dt><button type="button" className="danger" onClick={cleanup}>Clean Up Migrated Data</button></dt>
              <dd>Undoes a migration: removes the copied records from the main database again.</dd>
            </dl>
            {verification && (
              <p className={verification.verified ? 'migration-verified' : 'error-message'}>
                {verification.verified
                  ? `Verified: the main database holds ${verification.main_db.images} images, ${verification.main_db.files} files and ${verification.main_db.tags} tags.`
                  : `Not verified: main database ${verification.main_db.images} images, ${verification.main_db.files} files, ${verification.main_db.tags} tags; directory databases ${verification.directory_dbs.images}, ${verification.directory_dbs.files}, ${verification.directory_dbs.tags}.`}
              </p>
            )}
          </div>
        )}
      </section>
    </div>
  )
}

export default LibraryMigrationSettings
