import { lastSegment, PRIMARY, subdirectoryText } from '../directories.js'

// The parent directories watched for new subdirectories, each to stop watching or remove with
// its children.
export function ParentDirectories({ parents, allLibraries, onRemove }) {
  return (
    <section className="directory-parents">
      <h2>Parent Directories</h2>
      <p className="directories-subtitle">These folders are watched for new subdirectories, which are automatically added.</p>
      {parents.map((p) => (
        <div className="directory-parent" key={`${p.library_id || PRIMARY}:${p.path}`}>
          <div className="directory-info">
            <div className="directory-name">{lastSegment(p.path)}</div>
            <div className="directory-path">{subdirectoryText(p, allLibraries)}</div>
          </div>
          <button type="button" title="Stop watching for new subdirectories (keep existing)" onClick={() => onRemove(p, false)}>Stop Watching</button>
          <button type="button" className="danger" title="Remove parent and all child directories" onClick={() => onRemove(p, true)}>Remove All</button>
        </div>
      ))}
    </section>
  )
}

export default ParentDirectories
