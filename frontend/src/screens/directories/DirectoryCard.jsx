import { Play, Square } from 'lucide-react'
import { directoryKey, FLAG_SWITCHES, lastSegment } from '../directories.js'
import { plural } from '../../lib/format.js'
import { importProgressPercent, importProgressText } from '../../lib/importProgress.js'

// Files the directory holds but does not show, by name with the reason, relative to its folder.
function FileNotes({ className, summary, count, files, folder }) {
  if (!(count > 0)) return null
  const listed = Array.isArray(files) ? files : []
  const prefix = folder ? `${folder.replace(/\/+$/, '')}/` : ''
  return (
    <details className={`directory-file-notes ${className}`}>
      <summary>{summary}</summary>
      <ul>
        {listed.map((file) => (
          <li key={file.path}>
            <span className="directory-file-name">{file.path.startsWith(prefix) ? file.path.slice(prefix.length) : file.path}</span>
            <span className="directory-file-reason">{file.reason}</span>
          </li>
        ))}
        {count > listed.length && <li className="directory-file-more">and {plural(count - listed.length, 'more file')}</li>}
      </ul>
    </details>
  )
}

// One watched directory: its name, path and counts, how far its import has come (`importing`,
// the latest report while one runs), its switches and its maintenance actions.
export function DirectoryCard({ d, importing = null, selected, onSelect, busy, tagging, addons, onFlag, onTag, actions, onComfyUI }) {
  const key = directoryKey(d)
  const classes = ['directory-card']
  if (!d.enabled) classes.push('disabled')
  if (selected) classes.push('selected')
  const unavailable = Number(d.unavailable_count) || 0
  const skipped = Number(d.skipped_count) || 0
  const waiting = Number(d.waiting_count) || 0
  const importText = importProgressText(importing)
  return (
    <div className={classes.join(' ')} data-directory-key={key}>
      <div className="directory-card-header">
        <input type="checkbox" className="directory-select" aria-label={`Select ${d.name || d.path}`} checked={selected} onChange={() => onSelect(key)} />
        <div className="directory-info">
          <div className="directory-name">{d.name || lastSegment(d.path)}</div>
          <div className="directory-path">{d.path}</div>
          <div className="directory-meta">
            <span className="directory-count">{plural(d.image_count ?? 0, 'image')}</span>
            {unavailable > 0 && (
              <span className="directory-unavailable" title="Files that are there but whose picture cannot be decoded (listed below)">{unavailable} unavailable</span>
            )}
            {d.path_exists === false && <span className="directory-warning">Path not found</span>}
            <span className={`directory-status${d.enabled ? ' active' : ''}`}>{d.enabled ? '✓ Active' : 'Disabled'}</span>
          </div>
          {importText && (
            <div className="directory-importing" role="status">
              <span className="spinner" aria-hidden="true" />
              <span className="directory-importing-text">{importText}</span>
              <span className="import-progress-bar" aria-hidden="true"><span style={{ width: `${importProgressPercent(importing)}%` }} /></span>
            </div>
          )}
          <FileNotes className="waiting" count={waiting} files={d.waiting_files} folder={d.path}
            summary={`${plural(waiting, 'file')} waiting to be imported`} />
          <FileNotes className="skipped" count={skipped} files={d.skipped_files} folder={d.path}
            summary={`${plural(skipped, 'file')} not imported by the last scan`} />
          <FileNotes className="unavailable" count={unavailable} files={d.unavailable_files} folder={d.path}
            summary={`${plural(unavailable, 'file')} imported but cannot be shown`} />
          <div className="directory-stats">
            <span title="Images with age detection">Age: {d.age_detected_pct ?? 0}%</span>
            <span>Tagged: {d.tagged_pct ?? 0}%</span>
            <span title="Favorited images">Favorites: {d.favorited_count ?? 0}</span>
          </div>
        </div>
      </div>
      <div className="directory-toggles">
        {addons.isInstalled('auto-tagger') && (
          <button
            type="button"
            className={`toggle-btn directory-tag${tagging ? ' active' : ''}`}
            title={tagging ? 'Stop tagging and clear queue' : 'Start tagging untagged images'}
            onClick={() => onTag(d, !tagging)}
          >
            {tagging ? <Square aria-hidden="true" size={12} fill="currentColor" /> : <Play aria-hidden="true" size={12} fill="currentColor" />} Tag
          </button>
        )}
        {FLAG_SWITCHES.filter((s) => !s.addon || addons.isInstalled(s.addon)).map((s) => (
          <button
            type="button"
            key={s.flag}
            className={`toggle-btn${d[s.flag] ? ' active' : ''}`}
            title={s.title}
            aria-pressed={Boolean(d[s.flag])}
            onClick={() => onFlag(d, s.flag)}
          >
            {d[s.flag] ? '☑' : '☐'}{s.label}
          </button>
        ))}
      </div>
      <div className="directory-actions">
        <button type="button" disabled={busy.scanning} onClick={() => actions.scan(d)}>{busy.scanning ? 'Scanning...' : 'Rescan'}</button>
        <button type="button" disabled={busy.repairing} title="Fix moved files and remove missing entries" onClick={() => actions.repair(d)}>
          {busy.repairing ? 'Repairing...' : 'Repair'}
        </button>
        <button type="button" disabled={busy.relocating} title="Change directory location (if folder was moved)" onClick={() => actions.relocate(d)}>
          {busy.relocating ? 'Relocating...' : 'Edit Path'}
        </button>
        {/* Set apart from the everyday actions: a setup dialog, and the two that move or drop files. */}
        <span className="directory-actions-apart">
          <button type="button" className="directory-action-setup" title="Configure ComfyUI metadata extraction" onClick={() => onComfyUI?.(d)}>ComfyUI</button>
          <button
            type="button"
            className="directory-action-caution"
            disabled={busy.pruning || !(d.image_count > 0)}
            title="Move non-favorited images to dumpster"
            onClick={() => actions.prune(d)}
          >
            {busy.pruning ? 'Pruning...' : 'Prune'}
          </button>
          <button type="button" className="danger" onClick={() => actions.remove(d)}>Remove</button>
        </span>
      </div>
    </div>
  )
}

export default DirectoryCard
