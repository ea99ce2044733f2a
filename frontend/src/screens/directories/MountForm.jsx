import { useState } from 'react'
import { lastSegment } from '../directories.js'
import { useAddLibrary } from './useAddLibrary.js'

// Mounts a library folder (or makes a new empty one) under a name.
export function MountForm({ onDone, onCancel }) {
  const [path, setPath] = useState('')
  const [name, setName] = useState('')
  const [createNew, setCreateNew] = useState(false)
  const { busy, add } = useAddLibrary()
  const submit = async (e) => {
    e.preventDefault()
    const trimmed = path.trim()
    if (!trimmed || busy) return
    if (!(await add(trimmed, name.trim() || lastSegment(trimmed), createNew))) return
    setPath('')
    setName('')
    setCreateNew(false)
    onDone()
  }
  return (
    <form className="directory-mount-form" onSubmit={submit}>
      <input type="text" placeholder="Path to folder containing library.db" aria-label="Library path" value={path} onChange={(e) => setPath(e.target.value)} />
      <input type="text" placeholder="Library name (optional)" aria-label="Library name" value={name} onChange={(e) => setName(e.target.value)} />
      <label className="directory-mount-create">
        <input type="checkbox" checked={createNew} onChange={(e) => setCreateNew(e.target.checked)} />
        Create new empty library at this path
      </label>
      <div className="directory-mount-actions">
        <button type="submit" className="directory-btn-primary" disabled={busy}>{createNew ? 'Create Library' : 'Mount Library'}</button>
        <button type="button" onClick={onCancel}>Cancel</button>
      </div>
    </form>
  )
}

export default MountForm
