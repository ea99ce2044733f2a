import { useMemo, useState } from 'react'
import { confirmAction } from '../../../lib/dialog.js'
import { useWd14Directories, useWd14Operation, wd14DirectoryOptions } from './useWd14Sidecars.js'

export const MAX_WD14_DIRECTORIES = 100

const OPERATIONS = [
  ['import', 'Import'],
  ['absorb', 'Absorb'],
  ['export', 'Export'],
]
const SETTLED = new Set(['imported', 'absorbed', 'exported', 'skipped_missing', 'skipped_exists'])
export { wd14DirectoryOptions }

const titleCase = (status) =>
  status ? status.split('_').map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(' ') : 'Unknown'
const plural = (n) => (n === 1 ? 'directory' : 'directories')

const SUMMARY = [
  ['directories', 'Directories'],
  ['media_candidates', 'Media candidates'],
  ['sidecars_found', 'Sidecars found'],
  ['sidecars_succeeded', 'Succeeded'],
  ['sidecars_skipped', 'Skipped'],
  ['sidecars_failed', 'Failed'],
  ['tags_parsed', 'Tags parsed'],
  ['tags_added', 'Tags added'],
  ['sidecars_written', 'Files written'],
  ['sidecars_removed', 'Files removed'],
]

// The panel that moves tags between the library and WD14 tag text files beside the media.
export default function Wd14SidecarSettings() {
  const { options, loadError } = useWd14Directories()
  const [selected, setSelected] = useState(() => new Set())
  const [overwrite, setOverwrite] = useState(false)
  const { running, status, error, setError, result, start } = useWd14Operation()

  const byKey = useMemo(() => new Map((options || []).map((o) => [o.key, o])), [options])
  const full = selected.size >= MAX_WD14_DIRECTORIES
  const toggle = (key) =>
    setSelected((now) => {
      const next = new Set(now)
      if (next.has(key)) next.delete(key)
      else if (next.size < MAX_WD14_DIRECTORIES) next.add(key)
      return next
    })
  const selectAll = () =>
    setSelected(new Set((options || []).filter((o) => o.accessible).slice(0, MAX_WD14_DIRECTORIES).map((o) => o.key)))

  const run = async ([operation, label]) => {
    if (running) return
    const n = selected.size
    if (n > MAX_WD14_DIRECTORIES) {
      setError('Select no more than 100 directories.')
      return
    }
    if (operation === 'absorb') {
      const question = `Absorb WD14 sidecars from ${n} selected ${plural(n)}?\n\nTags are imported first. Each sidecar is permanently deleted only after all matching media records are updated successfully.`
      if (!(await confirmAction(question, 'Absorb', { danger: true }))) return
    }
    if (operation === 'export' && overwrite) {
      const question = `Export and replace existing WD14 sidecars in ${n} selected ${plural(n)}?\n\nExisting same-stem .txt files will be atomically overwritten.`
      if (!(await confirmAction(question, 'Export and Replace', { danger: true }))) return
    }
    const directories = [...selected].map((key) => byKey.get(key)).filter(Boolean).map((o) => ({ library_id: o.libraryId, directory_id: o.directoryId }))
    await start(operation, label, directories, overwrite)
  }

  const attention = (result?.answer?.results || []).filter((r) => r.error || !SETTLED.has(r.status))
  return (
    <section className="settings-section wd14-settings">
      <h3>WD14 Text Sidecars</h3>
      <p className="settings-hint">
        Exchange comma-separated tags with same-stem .txt files beside indexed media. Operations are limited to mounted, registered Mirrowdale directories.
      </p>
      {loadError ? (
        <p role="alert">Failed to load mounted directories: {loadError}</p>
      ) : options === null ? (
        <p>Loading mounted directories...</p>
      ) : options.length === 0 ? (
        <p>No mounted watch directories are available.</p>
      ) : (
        <fieldset className="wd14-directories">
          <legend>Directories</legend>
          <p>
            {selected.size} of {options.length} selected (maximum 100)
          </p>
          <button type="button" onClick={selectAll} disabled={Boolean(running)}>
            Select all
          </button>
          <button type="button" onClick={() => setSelected(new Set())} disabled={Boolean(running)}>
            Clear
          </button>
          <ul>
            {options.map((o) => (
              <li key={o.key} className="wd14-directory">
                <label>
                  <input
                    type="checkbox"
                    checked={selected.has(o.key)}
                    disabled={!o.accessible || Boolean(running) || (full && !selected.has(o.key))}
                    onChange={() => toggle(o.key)}
                  />
                  <span className="wd14-directory-name">{o.name}</span>
                </label>
                <span>
                  {o.libraryName} · Directory {o.directoryId}
                </span>
                <span>{o.path}</span>
                <span>
                  {o.imageCount} indexed media{o.accessible ? '' : ' · Path unavailable'}
                </span>
              </li>
            ))}
          </ul>
        </fieldset>
      )}
      <label>
        <input type="checkbox" checked={overwrite} onChange={(e) => setOverwrite(e.target.checked)} />
        Overwrite existing sidecars during Export
      </label>
      <p className="settings-hint">Off by default. Existing .txt files are otherwise skipped.</p>
      <div className="wd14-actions">
        {OPERATIONS.map((op) => (
          <button
            key={op[0]}
            type="button"
            className={op[0] === 'absorb' ? 'danger' : undefined}
            disabled={options === null || Boolean(running) || selected.size === 0}
            onClick={() => run(op)}
          >
            {running === op[0] ? `${op[1]} running...` : op[1]}
          </button>
        ))}
      </div>
      <p className="settings-hint">
        Import adds tags. Absorb adds tags and then removes only fully committed sidecars. Export writes the current Mirrowdale tags.
      </p>
      <p className="wd14-status" aria-live="polite">
        {status}
      </p>
      {error && <p role="alert">{error}</p>}
      {result && (
        <div className="wd14-results">
          <h4>{result.label} results</h4>
          <dl className="wd14-summary">
            {SUMMARY.map(([key, label]) => (
              <div key={key}>
                <dt>{label}</dt>
                <dd data-key={key}>{result.answer?.summary?.[key] ?? 0}</dd>
              </div>
            ))}
          </dl>
          {attention.length > 0 && (
            <>
              <h5>Sidecars requiring attention</h5>
              <ul>
                {attention.map((r, i) => (
                  <li key={`${r.sidecar_path}-${i}`} className="wd14-attention">
                    <strong>{titleCase(r.status)}</strong> <span>{r.sidecar_path}</span>{' '}
                    <span>{r.error || 'The sidecar could not be completed safely.'}</span>
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
    </section>
  )
}
