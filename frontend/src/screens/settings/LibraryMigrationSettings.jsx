import { formatBytes } from '../../lib/format.js'
import { confirmAction } from '../../lib/dialog.js'
import { useMigration } from './useMigration.js'

const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`

// The data tab: moving the library's image records from the per-directory databases into the
// main database. The directory list picks what to move, a check looks before starting, the run is
// followed live on the migration event stream (and a status poll, in case the stream drops), and
// verification, source deletion and cleanup finish the work.
export function LibraryMigrationSettings() {
  const migration = useMigration()
  const { info, loadError, directories, selected, setSelected, check, setCheck, running, progress, result, verification, message, stop, verify } = migration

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

  const runCheck = () => migration.runCheck(mode, everything ? [] : ids)

  const start = async () => {
    const text = `Start migration?\n\nThis will copy the image records of ${plural(chosen.length, 'directory', 'directories')} (${chosenImages} images) into the main database.`
    if (!(await confirmAction(text, 'Start Migration'))) return
    await migration.start(mode, everything ? [] : ids)
  }

  const removeSources = async () => {
    const text =
      'Delete source data?\n\nThis deletes every per-directory database whose images, files and tags are all in the main database. Databases that are not fully migrated are kept.\n\nThis cannot be undone!'
    if (!(await confirmAction(text, 'Delete Source Data', { danger: true }))) return
    await migration.removeSources(mode)
  }

  const cleanup = async () => {
    if (!(await confirmAction('Clean up migrated data?\n\nThis removes the copied image records from the main database again.', 'Clean Up', { danger: true }))) return
    await migration.cleanup(mode)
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
