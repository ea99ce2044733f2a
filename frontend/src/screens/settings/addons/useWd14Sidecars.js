import { useEffect, useState } from 'react'
import { absorbWd14Sidecars, exportWd14Sidecars, fetchDirectories, fetchLibraries, importWd14Sidecars } from '../../../lib/api.js'
import { errorDetail } from '../../../lib/apiClient.js'

const naturally = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })

// Directories of mounted libraries, in library name, directory name, id order.
export function wd14DirectoryOptions(libraries, directories) {
  const names = new Map((libraries || []).filter((l) => l.mounted).map((l) => [l.uuid, l.name]))
  return (directories || [])
    .filter((d) => names.has(d.library_id))
    .map((d) => ({
      key: `${d.library_id}:${d.id}`,
      libraryId: d.library_id,
      directoryId: d.id,
      libraryName: names.get(d.library_id),
      name: d.name,
      path: d.path,
      imageCount: d.image_count ?? 0,
      accessible: d.path_exists !== false,
    }))
    .sort(
      (a, b) =>
        naturally.compare(a.libraryName || '', b.libraryName || '') ||
        naturally.compare(a.name || '', b.name || '') ||
        a.directoryId - b.directoryId,
    )
}

function failureReason(error) {
  const data = error?.response?.data
  if (typeof data?.message === 'string') return data.message
  if (typeof data?.error === 'string') return data.error
  return errorDetail(error, 'The operation failed')
}

// The directories the WD14 panel offers (null until read) and why they could not be read.
export function useWd14Directories() {
  const [options, setOptions] = useState(null)
  const [loadError, setLoadError] = useState(null)
  useEffect(() => {
    Promise.all([fetchLibraries(), fetchDirectories(true)])
      .then(([libraries, directories]) => {
        const list = Array.isArray(directories) ? directories : directories?.directories
        setOptions(wd14DirectoryOptions(libraries?.libraries, list))
      })
      .catch((e) => setLoadError(failureReason(e)))
  }, [])
  return { options, loadError }
}

const CALLS = { import: importWd14Sidecars, absorb: absorbWd14Sidecars, export: exportWd14Sidecars }

// One sidecar operation at a time over the chosen directories: `running` names it meanwhile,
// `status` tells where it is, `result` is the server's answer (with the operation's label) and
// `error` why it failed. `overwrite` matters to the export only.
export function useWd14Operation() {
  const [running, setRunning] = useState(null)
  const [status, setStatus] = useState('')
  const [error, setError] = useState(null)
  const [result, setResult] = useState(null)

  const start = async (operation, label, directories, overwrite) => {
    const call = CALLS[operation]
    setRunning(operation)
    setError(null)
    setResult(null)
    setStatus(`${label} started.`)
    try {
      const answer = operation === 'export' ? await call(directories, overwrite) : await call(directories)
      const s = answer?.summary || {}
      setResult({ label, answer })
      setStatus(`${label} complete. ${s.sidecars_succeeded ?? 0} succeeded, ${s.sidecars_skipped ?? 0} skipped, and ${s.sidecars_failed ?? 0} failed.`)
    } catch (e) {
      const reason = failureReason(e)
      setError(`${label} failed: ${reason}`)
      setStatus(`${label} failed: ${reason}`)
    } finally {
      setRunning(null)
    }
  }

  return { running, status, error, setError, result, start }
}
