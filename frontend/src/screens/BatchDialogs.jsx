import { useState } from 'react'
import { plural } from '../lib/format.js'

const lastSegment = (path) => String(path || '').split(/[\\/]/).filter(Boolean).pop() || path

// The move and delete dialogs of the gallery's batch actions.
export function BatchDialogs({ dialog, count, busy, onMove, onDelete, onClose }) {
  const [target, setTarget] = useState(null)
  const [deleteFiles, setDeleteFiles] = useState(false)
  if (!dialog) return null
  const stop = (e) => e.stopPropagation()
  return (
    <div className="modal-overlay" onClick={onClose}>
      <div className="modal" onClick={stop} role="dialog">
        {dialog.kind === 'move' ? (
          <>
            <h3>Move {plural(count, 'image')}</h3>
            <p>Select destination directory:</p>
            <div className="move-destinations">
              {dialog.directories.map((d) => (
                <label key={`${d.library_id ?? ''}:${d.id}`} className="move-destination">
                  <input type="radio" name="move-target" checked={target === d.id} onChange={() => setTarget(d.id)} />
                  <span className="move-name">{d.name || lastSegment(d.path)}</span>
                  <span className="move-path">{d.path}</span>
                </label>
              ))}
            </div>
            <div className="modal-actions">
              <button type="button" onClick={onClose}>Cancel</button>
              <button type="button" disabled={target === null || busy} onClick={() => onMove(target)}>{busy ? 'Moving...' : 'Move'}</button>
            </div>
          </>
        ) : (
          <>
            <h3>Delete {plural(count, 'image')}?</h3>
            <p className="delete-consequence">
              {deleteFiles
                ? 'Their files are deleted from disk. This action cannot be undone.'
                : 'Their files stay in their folders, so the next scan adds them to the library again as new images, without their favourites and ratings.'}
            </p>
            <label className="delete-files-option">
              <input type="checkbox" checked={deleteFiles} onChange={(e) => setDeleteFiles(e.target.checked)} />
              Also delete original files from disk
            </label>
            <div className="modal-actions">
              <button type="button" onClick={onClose}>Cancel</button>
              <button type="button" className="danger" disabled={busy} onClick={() => onDelete(deleteFiles)}>{busy ? 'Deleting...' : 'Delete'}</button>
            </div>
          </>
        )}
      </div>
    </div>
  )
}

export default BatchDialogs
