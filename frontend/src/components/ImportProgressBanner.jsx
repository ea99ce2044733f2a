import { importProgressPercent, importProgressText, useImportProgress } from '../lib/importProgress.js'
import { useDirectoryNames } from './taskQueue/useTaskQueue.js'
import { directoryNameKey } from './taskQueue/taskRows.js'

// The gallery's line about folders still being imported: how far each has come, so that grey
// tiles read as work under way rather than as broken pictures. Nothing shows once all are done.
export function ImportProgressBanner() {
  const { active } = useImportProgress()
  const entries = Object.entries(active).filter(([, entry]) => importProgressText(entry))
  if (entries.length === 0) return null
  return <ImportProgressLines entries={entries} />
}

// The folders' names are read only while something imports: a gallery with nothing under way
// asks the server for nothing more at its start.
function ImportProgressLines({ entries }) {
  const names = useDirectoryNames()
  return (
    <div className="import-progress-banner" role="status" aria-live="polite">
      {entries.map(([key, entry]) => {
        const name = names.get(directoryNameKey(entry.libraryId, entry.directoryId))
        return (
          <div key={key} className="import-progress" data-directory-id={entry.directoryId}>
            <span className="spinner" aria-hidden="true" />
            <span className="import-progress-text">{importProgressText(entry)}</span>
            {name && <span className="import-progress-folder">{name}</span>}
            <span className="import-progress-bar" aria-hidden="true">
              <span style={{ width: `${importProgressPercent(entry)}%` }} />
            </span>
          </div>
        )
      })}
    </div>
  )
}

export default ImportProgressBanner
