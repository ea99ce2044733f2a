import { useEffect, useMemo, useRef, useState } from 'react'
import { useSearchParams } from 'react-router'
import { useAddons } from '../lib/addonStatus.js'
import { getDesktopAPI } from '../lib/desktop.js'
import toast from '../lib/toast.js'
import {
  destinationFor, directoriesForTab, directoryKey, findLibrary, libraryKey, parentsForTab, PRIMARY,
  requestLibraryId,
} from './directories.js'
import DirectoryBulkBar from './directories/DirectoryBulkBar.jsx'
import ComfyUiConfigModal from './directories/ComfyUiConfigModal.jsx'
import DirectoryCard from './directories/DirectoryCard.jsx'
import { importOf, useImportProgress } from '../lib/importProgress.js'
import LibraryTabs from './directories/LibraryTabs.jsx'
import MountForm from './directories/MountForm.jsx'
import ParentDirectories from './directories/ParentDirectories.jsx'
import { pickFolder, useDirectoryActions } from './directories/useDirectoryActions.js'
import { useDirectoryBulkActions } from './directories/useDirectoryBulkActions.js'
import { useDirectoriesData } from './directories/useDirectoriesData.js'
import { useWatchChanges } from './directories/useWatchChanges.js'
import PageFrame from './PageFrame.jsx'
import './directories.css'
import { confirmAction } from '../lib/dialog.js'

const NEEDS_MOUNTED_DESTINATION = 'Select a mounted destination library'

// The selected directory keys, for the bulk actions.
function useKeySelection() {
  const [selected, setSelected] = useState(() => new Set())
  const change = (key, on) => setSelected((s) => {
    const next = new Set(s)
    if (on ?? !next.has(key)) next.add(key)
    else next.delete(key)
    return next
  })
  return {
    selected,
    toggle: (key) => change(key),
    drop: (key) => change(key, false),
    set: (keys) => setSelected(new Set(keys)),
    clear: () => setSelected(new Set()),
  }
}

// The screen at "/directories": what the library watches — mounted libraries, parent directories
// and the watched directories with their switches and maintenance actions, one at a time or in bulk.
export function DirectoriesPage() {
  const data = useDirectoriesData()
  const { active: imports } = useImportProgress()
  const { directories, libraries, parents, stats, tagging, loadDirectories, loadLibraries } = data
  const [tab, setTab] = useState(null)
  const [destination, setDestination] = useState(PRIMARY)
  const [mountOpen, setMountOpen] = useState(false)
  const [comfyDirectory, setComfyDirectory] = useState(null)
  const selection = useKeySelection()
  const addons = useAddons()
  const librariesRef = useRef(libraries)
  librariesRef.current = libraries
  const libFor = (d) => requestLibraryId(d.library_id, librariesRef.current)
  const card = useDirectoryActions({ data, libFor, onRemoved: selection.drop })
  const bulk = useDirectoryBulkActions({ data, selection, card, libFor, librariesRef })
  const watch = useWatchChanges(data)

  // A destination that is no longer mounted falls back to the primary library.
  useEffect(() => setDestination((current) => destinationFor(current, libraries)), [libraries])

  const shown = useMemo(() => directoriesForTab(directories || [], tab, libraries), [directories, tab, libraries])
  const shownParents = useMemo(() => parentsForTab(parents, tab, libraries), [parents, tab, libraries])
  const chosenLibrary = tab ? findLibrary(libraries, tab) : null
  const selectAll = () => selection.set(shown.map(directoryKey))

  const destinationLibraryId = async () => {
    // Pressed before the library list arrived: it is asked for first.
    if (!librariesRef.current.length) librariesRef.current = (await loadLibraries()) ?? []
    const library = findLibrary(librariesRef.current, destination)
    if (!library || !library.mounted) {
      toast.error(NEEDS_MOUNTED_DESTINATION)
      return undefined
    }
    return requestLibraryId(library.uuid, librariesRef.current)
  }

  // The window asks its folder picker; a browser has none, so the path is typed into a field.
  const [typedPath, setTypedPath] = useState(null)
  const addFolder = async (parent) => {
    if (!getDesktopAPI()) {
      setTypedPath({ parent, path: typedPath?.path ?? '' })
      return
    }
    const path = await pickFolder()
    if (path) await addPath(path, parent)
  }
  const addPath = async (path, parent) => {
    const libraryId = await destinationLibraryId()
    if (libraryId === undefined) return
    if (await watch.add(path, parent, libraryId)) setTypedPath(null)
  }
  const chooseTab = (key) => {
    setTab(key)
    if (key && findLibrary(libraries, key)?.mounted) setDestination(key)
  }
  const removeChosenLibrary = async (library) => {
    if (!(await confirmAction('Remove this library? (Files will not be deleted)', 'Remove Library', { danger: true }))) return
    watch.libraryAction('remove', library.uuid).then(() => setTab(null))
  }

  const removeParent = (p, removeChildren) => watch.removeParent(p.path, removeChildren, requestLibraryId(p.library_id, librariesRef.current))

  const unmountedChoice = chosenLibrary && !chosenLibrary.mounted

  // "/directories?add=folder" (the empty gallery's button) starts adding a folder at once.
  const [params, setParams] = useSearchParams()
  const askedToAdd = params.get('add') === 'folder'
  useEffect(() => {
    if (!askedToAdd) return
    setParams((current) => {
      const next = new URLSearchParams(current)
      next.delete('add')
      return next
    }, { replace: true })
    addFolder(false)
    // Only the arrival with the question starts it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [askedToAdd])

  return (
    <PageFrame backButton sidebarProps={{ stats }}>
      <div className="directories-page">
        <LibraryTabs libraries={libraries} tab={tab} onChoose={chooseTab} onMount={() => setMountOpen(true)} />

        {mountOpen && (
          <MountForm
            onCancel={() => setMountOpen(false)}
            onDone={() => {
              setMountOpen(false)
              loadLibraries()
              loadDirectories()
            }}
          />
        )}

        {chosenLibrary && !chosenLibrary.is_primary && (
          <div className="directory-library-panel">
            <span className="directory-library-path">{chosenLibrary.path}</span>
            {chosenLibrary.mounted ? (
              <button type="button" onClick={() => watch.libraryAction('unmount', chosenLibrary.uuid)}>Unmount</button>
            ) : (
              <button type="button" disabled={!chosenLibrary.accessible} onClick={() => watch.libraryAction('mount', chosenLibrary.uuid)}>Mount</button>
            )}
            <button type="button" className="danger" onClick={() => removeChosenLibrary(chosenLibrary)}>Remove</button>
            {!chosenLibrary.accessible && <span className="directory-warning">Path not accessible</span>}
          </div>
        )}

        <div className="directories-header">
          <div>
            <h1 className="page-title">Watch Directories</h1>
            <p className="directories-subtitle">Add folders to automatically import and tag images.</p>
          </div>
          <div className="directories-add">
            <label className="directory-destination">
              Add to library
              <select aria-label="Add directories to library" value={destination} onChange={(e) => setDestination(e.target.value)}>
                {libraries.map((l) => (
                  <option key={libraryKey(l)} value={libraryKey(l)} disabled={!l.mounted}>
                    {l.name}{l.mounted ? '' : ' (offline)'}
                  </option>
                ))}
              </select>
            </label>
            <button type="button" className="directory-btn-primary" onClick={() => addFolder(false)}>+ Add Directory</button>
            <button type="button" onClick={() => addFolder(true)}>+ Add Parent Directory</button>
          </div>
        </div>

        {typedPath && (
          <form
            className="directory-path-form"
            onSubmit={(e) => {
              e.preventDefault()
              const path = typedPath.path.trim()
              if (path) addPath(path, typedPath.parent)
            }}
          >
            <label>
              {typedPath.parent ? 'Parent folder to add' : 'Folder to add'}
              <input
                type="text" autoFocus value={typedPath.path} aria-label="Folder path" placeholder="/home/me/Pictures"
                onChange={(e) => setTypedPath({ ...typedPath, path: e.target.value })}
              />
            </label>
            <button type="submit" className="directory-btn-primary" disabled={!typedPath.path.trim()}>Add</button>
            <button type="button" onClick={() => setTypedPath(null)}>Cancel</button>
            <p className="directory-path-hint">The path of a folder on the computer Mirrowdale runs on.</p>
          </form>
        )}

        {unmountedChoice ? (
          <div className="directory-unmounted">
            <p>This library is not mounted. Mount it to manage directories.</p>
            <button
              type="button"
              className="directory-btn-primary"
              disabled={!chosenLibrary.accessible}
              onClick={() => watch.libraryAction('mount', chosenLibrary.uuid)}
            >
              {chosenLibrary.accessible ? 'Mount Library' : 'Path Not Accessible'}
            </button>
          </div>
        ) : (
          <>
            {shownParents.length > 0 && <ParentDirectories parents={shownParents} allLibraries={!tab} onRemove={removeParent} />}

            {selection.selected.size > 0 && (
              <DirectoryBulkBar count={selection.selected.size} bulk={bulk} onSelectAll={selectAll} onClear={selection.clear} />
            )}

            {directories === null ? (
              <p className="directories-loading">Loading...</p>
            ) : shown.length === 0 ? (
              <p className="directories-empty">{tab ? 'No directories in this library yet.' : 'No directories added yet. Add a folder to get started!'}</p>
            ) : (
              <section className="directory-list">
                <div className="directory-list-header">
                  <h2>{shown.length} {shown.length === 1 ? 'directory' : 'directories'}</h2>
                  <button type="button" className="directory-link" onClick={selectAll}>Select All</button>
                  <button type="button" className="directory-link" onClick={selection.clear}>Unselect All</button>
                </div>
                {shown.map((d) => (
                  <DirectoryCard
                    key={directoryKey(d)}
                    d={d}
                    importing={importOf(imports, d)}
                    selected={selection.selected.has(directoryKey(d))}
                    onSelect={selection.toggle}
                    busy={card.busyOf(d)}
                    tagging={tagging.has(directoryKey(d))}
                    addons={addons}
                    onFlag={card.toggleFlag}
                    onTag={card.toggleTagging}
                    actions={card.actions}
                    onComfyUI={setComfyDirectory}
                  />
                ))}
              </section>
            )}
          </>
        )}
      </div>
      {comfyDirectory && (
        <ComfyUiConfigModal
          directoryId={comfyDirectory.id}
          directoryName={comfyDirectory.name || comfyDirectory.path}
          libraryId={libFor(comfyDirectory)}
          onClose={() => setComfyDirectory(null)}
          onSave={loadDirectories}
        />
      )}
    </PageFrame>
  )
}

export default DirectoriesPage
