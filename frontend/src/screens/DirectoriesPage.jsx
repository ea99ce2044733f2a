import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import {
  addDirectory, addLibrary, addParentDirectory, bulkDeleteDirectories, bulkRepairDirectories, clearDirectoryTagQueue,
  fetchDirectories, fetchLibraries, getLibraryStats, listParentDirectories, mountLibrary, pruneDirectory,
  removeDirectory, removeLibrary, removeParentDirectory, repairDirectoryPaths, scanDirectory, subscribeToLibraryEvents,
  tagUntagged, unmountLibrary, updateDirectory, updateDirectoryPath,
} from '../lib/api.js'
import { useAddons } from '../lib/addonStatus.js'
import { getDesktopAPI } from '../lib/desktop.js'
import toast from '../lib/toast.js'
import {
  bulkPruneConfirmText, bulkRemoveConfirmText, bulkRepairToastText, destinationFor, detailOrMessage, directoriesForTab,
  directoryKey, DUMPSTER_KEY, failureReason, findLibrary, FLAG_SWITCHES, groupKeysByLibrary, lastSegment, libraryKey,
  listOf, parentsForTab, PRIMARY, pruneConfirmText, relocateConfirmText, removeConfirmText, repairToastText,
  requestLibraryId, subdirectoryText, sumFields,
} from './directories.js'
import PageFrame from './PageFrame.jsx'
import './directories.css'

const PICKER_ONLY_IN_APP = 'Directory picker only available in desktop app'
const NEEDS_MOUNTED_DESTINATION = 'Select a mounted destination library'

const readDumpster = () => {
  try {
    return localStorage.getItem(DUMPSTER_KEY) || null
  } catch {
    return null
  }
}

// The desktop's folder picker; in a browser only the notice.
async function pickFolder() {
  const desktop = getDesktopAPI()
  if (!desktop) {
    toast.warning(PICKER_ONLY_IN_APP)
    return null
  }
  return desktop.addDirectory()
}

function useBusyMap() {
  const [map, setMap] = useState({})
  const set = useCallback((key, on) => setMap((m) => {
    const next = { ...m }
    if (on) next[key] = true
    else delete next[key]
    return next
  }), [])
  const setMany = useCallback((keys, on) => setMap((m) => {
    const next = { ...m }
    for (const key of keys) {
      if (on) next[key] = true
      else delete next[key]
    }
    return next
  }), [])
  return [map, set, setMany]
}

function MountForm({ onDone, onCancel }) {
  const [path, setPath] = useState('')
  const [name, setName] = useState('')
  const [createNew, setCreateNew] = useState(false)
  const [busy, setBusy] = useState(false)
  const submit = async (e) => {
    e.preventDefault()
    const trimmed = path.trim()
    if (!trimmed || busy) return
    setBusy(true)
    try {
      await addLibrary(trimmed, name.trim() || lastSegment(trimmed), true, createNew)
      setPath('')
      setName('')
      setCreateNew(false)
      onDone()
    } catch (error) {
      toast.error(detailOrMessage(error))
    } finally {
      setBusy(false)
    }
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

function DirectoryCard({ d, selected, onSelect, busy, tagging, addons, onFlag, onTag, actions }) {
  const key = directoryKey(d)
  const classes = ['directory-card']
  if (!d.enabled) classes.push('disabled')
  if (selected) classes.push('selected')
  return (
    <div className={classes.join(' ')} data-directory-key={key}>
      <div className="directory-card-header">
        <input type="checkbox" className="directory-select" aria-label={`Select ${d.name || d.path}`} checked={selected} onChange={() => onSelect(key)} />
        <div className="directory-info">
          <div className="directory-name">{d.name || lastSegment(d.path)}</div>
          <div className="directory-path">{d.path}</div>
          <div className="directory-meta">
            <span className="directory-count">{d.image_count ?? 0} images</span>
            {d.path_exists === false && <span className="directory-warning">Path not found</span>}
            <span className={`directory-status${d.enabled ? ' active' : ''}`}>{d.enabled ? '✓ Active' : 'Disabled'}</span>
          </div>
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
            {tagging ? '⏹' : '▶'} Tag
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
        <button
          type="button"
          disabled={busy.pruning || !(d.image_count > 0)}
          title="Move non-favorited images to dumpster"
          onClick={() => actions.prune(d)}
        >
          {busy.pruning ? 'Pruning...' : 'Prune'}
        </button>
        <button type="button" disabled={busy.relocating} title="Change directory location (if folder was moved)" onClick={() => actions.relocate(d)}>
          {busy.relocating ? 'Relocating...' : 'Edit Path'}
        </button>
        <button type="button" className="danger" onClick={() => actions.remove(d)}>Remove</button>
      </div>
    </div>
  )
}

// What the library watches: mounted libraries, parent directories and the watched directories
// with their switches and maintenance actions, one at a time or in bulk.
export function DirectoriesPage() {
  const [directories, setDirectories] = useState(null)
  const [libraries, setLibraries] = useState([])
  const [parents, setParents] = useState([])
  const [stats, setStats] = useState(null)
  const [tab, setTab] = useState(null)
  const [destination, setDestination] = useState(PRIMARY)
  const [scanning, setScanning, setScanningMany] = useBusyMap()
  const [repairing, setRepairing] = useBusyMap()
  const [pruning, setPruning, setPruningMany] = useBusyMap()
  const [relocating, setRelocating] = useBusyMap()
  const [tagging, setTagging] = useState(() => new Set())
  const [selected, setSelected] = useState(() => new Set())
  const [bulkBusy, setBulkBusy] = useState(false)
  const [mountOpen, setMountOpen] = useState(false)
  const addons = useAddons()
  const librariesRef = useRef(libraries)
  librariesRef.current = libraries

  const loadDirectories = useCallback(async (force = true) => {
    try {
      const list = listOf(await fetchDirectories(force), 'directories')
      setDirectories(list)
      setTagging(new Set(list.filter((d) => d.pending_tag_tasks > 0).map(directoryKey)))
    } catch (error) {
      console.error('Failed to fetch directories:', error)
      setDirectories((current) => current ?? [])
    }
  }, [])
  const loadLibraries = useCallback(async () => {
    try {
      const listed = listOf(await fetchLibraries(), 'libraries')
      librariesRef.current = listed
      setLibraries(listed)
    } catch (error) {
      console.error('Failed to fetch libraries:', error)
    }
  }, [])
  const loadParents = useCallback(async () => {
    try {
      setParents(listOf(await listParentDirectories(), 'parents'))
    } catch (error) {
      console.error('Failed to fetch parent directories:', error)
    }
  }, [])
  const loadStats = useCallback(() => getLibraryStats().then(setStats).catch(() => {}), [])

  useEffect(() => {
    loadDirectories(false)
    loadStats()
    loadLibraries()
    loadParents()
  }, [loadDirectories, loadStats, loadLibraries, loadParents])

  useEffect(() => subscribeToLibraryEvents((event) => {
    if (event?.type !== 'directory_added') return
    loadDirectories()
    loadParents()
  }), [loadDirectories, loadParents])

  // A destination that is no longer mounted falls back to the primary library.
  useEffect(() => setDestination((current) => destinationFor(current, libraries)), [libraries])

  const shown = useMemo(() => directoriesForTab(directories || [], tab, libraries), [directories, tab, libraries])
  const shownParents = useMemo(() => parentsForTab(parents, tab, libraries), [parents, tab, libraries])
  const chosenLibrary = tab ? findLibrary(libraries, tab) : null
  const libFor = (d) => requestLibraryId(d.library_id, librariesRef.current)

  // ------------------------------------------------------------------------------ additions

  const destinationLibraryId = async () => {
    // Pressed before the library list arrived: it is asked for first.
    if (!librariesRef.current.length) await loadLibraries()
    const library = findLibrary(librariesRef.current, destination)
    if (!library || !library.mounted) {
      toast.error(NEEDS_MOUNTED_DESTINATION)
      return undefined
    }
    return requestLibraryId(library.uuid, librariesRef.current)
  }

  const addFolder = async (parent) => {
    const libraryId = await destinationLibraryId()
    if (libraryId === undefined) return
    const path = await pickFolder()
    if (!path) return
    try {
      if (parent) {
        const answer = await addParentDirectory(path, true, true, libraryId)
        if (answer?.message) toast.success(answer.message)
        await Promise.all([loadDirectories(), loadParents()])
      } else {
        await addDirectory(path, undefined, true, true, libraryId)
        await loadDirectories()
      }
    } catch (error) {
      toast.error(`${parent ? 'Failed to add parent directory' : 'Failed to add directory'}: ${detailOrMessage(error)}`)
    }
  }

  // ------------------------------------------------------------------- per-directory actions

  const withBusy = async (setBusy, d, work) => {
    const key = directoryKey(d)
    setBusy(key, true)
    try {
      await work()
    } finally {
      setBusy(key, false)
      await loadDirectories()
    }
  }

  const actions = {
    scan: (d) => withBusy(setScanning, d, async () => {
      try {
        await scanDirectory(d.id, libFor(d))
      } catch (error) {
        console.error('Scan failed:', error)
        toast.error(`Scan failed: ${error?.message || error}`)
      }
    }),
    repair: (d) => withBusy(setRepairing, d, async () => {
      try {
        toast.success(repairToastText(await repairDirectoryPaths(d.id, libFor(d))))
      } catch (error) {
        toast.error(`Repair failed: ${detailOrMessage(error)}`)
      }
    }),
    prune: (d) => {
      const dumpster = readDumpster()
      if (!window.confirm(pruneConfirmText(d, dumpster))) return undefined
      return withBusy(setPruning, d, async () => {
        try {
          const answer = await pruneDirectory(d.id, dumpster, libFor(d))
          toast.success(`Pruned ${answer?.pruned ?? 0} images to:\n${answer?.dumpster_path ?? ''}`)
          loadStats()
        } catch (error) {
          toast.error(`Prune failed: ${error?.message || error}`)
        }
      })
    },
    relocate: async (d) => {
      const path = await pickFolder()
      if (!path || path === d.path) return
      if (!window.confirm(relocateConfirmText(d.path, path))) return
      await withBusy(setRelocating, d, async () => {
        try {
          const answer = await updateDirectoryPath(d.id, path, libFor(d))
          toast.success(`Directory relocated.\n${answer?.files_updated ?? 0} file references updated.`)
        } catch (error) {
          toast.error(`Relocate failed: ${detailOrMessage(error)}`)
        }
      })
    },
    remove: async (d) => {
      if (!window.confirm(removeConfirmText(d))) return
      try {
        await removeDirectory(d.id, false, libFor(d))
      } catch (error) {
        toast.error(`Remove failed: ${error?.message || error}`)
      }
      setSelected((s) => {
        const next = new Set(s)
        next.delete(directoryKey(d))
        return next
      })
      await loadDirectories()
    },
  }

  // The list shows the flip at once; the server's answer decides, and a refusal reloads its view.
  const toggleFlag = async (d, flag) => {
    const key = directoryKey(d)
    const value = !d[flag]
    setDirectories((list) => list.map((x) => (directoryKey(x) === key ? { ...x, [flag]: value } : x)))
    try {
      await updateDirectory(d.id, { [flag]: value }, libFor(d))
    } catch (error) {
      console.error('Failed to update:', error)
      await loadDirectories()
    }
  }

  const mark = (key, on) => setTagging((s) => {
    const next = new Set(s)
    if (on) next.add(key)
    else next.delete(key)
    return next
  })
  const toggleTagging = async (d, start) => {
    const key = directoryKey(d)
    mark(key, start)
    if (start) {
      try {
        await tagUntagged(d.id)
      } catch (error) {
        console.error('Failed to start tagging:', error)
        mark(key, false)
      }
    } else {
      try {
        await clearDirectoryTagQueue(d.id)
      } catch (error) {
        console.error('Failed to clear queue:', error)
      }
    }
  }

  // ---------------------------------------------------------------------------- bulk actions

  const toggleSelected = (key) => setSelected((s) => {
    const next = new Set(s)
    if (next.has(key)) next.delete(key)
    else next.add(key)
    return next
  })
  const selectAll = () => setSelected(new Set(shown.map(directoryKey)))
  const clearSelection = () => setSelected(new Set())
  const selectedDirectories = () => (directories || []).filter((d) => selected.has(directoryKey(d)))

  const bulk = async (work) => {
    setBulkBusy(true)
    try {
      await work()
    } finally {
      setBulkBusy(false)
    }
  }

  const rescanAll = () => bulk(async () => {
    const keys = [...selected]
    setScanningMany(keys, true)
    const byKey = new Map((directories || []).map((d) => [directoryKey(d), d]))
    await Promise.all(keys.map(async (key) => {
      const d = byKey.get(key)
      if (!d) return
      try {
        await scanDirectory(d.id, libFor(d))
      } catch (error) {
        console.error(`Scan failed for ${key}:`, error)
      }
    }))
    await loadDirectories()
    setScanningMany(keys, false)
    clearSelection()
  })

  const repairAll = () => bulk(async () => {
    try {
      const groups = groupKeysByLibrary([...selected], librariesRef.current)
      const answers = await Promise.all([...groups].map(([library, ids]) => bulkRepairDirectories(ids, library)))
      const totals = sumFields(answers.map((a) => a?.totals), ['valid', 'repaired', 'removed', 'orphan_thumbnails'])
      toast.success(bulkRepairToastText(totals))
    } catch (error) {
      toast.error(`Batch repair failed: ${failureReason(error)}`)
    }
    await loadDirectories()
  })

  const pruneAll = () => {
    const dirs = selectedDirectories()
    const dumpster = readDumpster()
    if (!window.confirm(bulkPruneConfirmText(dirs, dumpster))) return undefined
    return bulk(async () => {
      const keys = dirs.map(directoryKey)
      setPruningMany(keys, true)
      let total = 0
      for (const d of dirs) {
        try {
          const answer = await pruneDirectory(d.id, dumpster, libFor(d))
          total += Number(answer?.pruned) || 0
        } catch (error) {
          console.error(`Prune failed for ${directoryKey(d)}:`, error)
        }
      }
      toast.success(`Pruned ${total} images total`)
      await Promise.all([loadDirectories(), loadStats()])
      setPruningMany(keys, false)
      clearSelection()
    })
  }

  const removeAll = () => {
    const dirs = selectedDirectories()
    if (!window.confirm(bulkRemoveConfirmText(dirs))) return undefined
    return bulk(async () => {
      try {
        const groups = groupKeysByLibrary(dirs.map(directoryKey), librariesRef.current)
        const answers = []
        for (const [library, ids] of groups) {
          console.log(`[Bulk Remove] Deleting ${ids.length} directories from library ${library || PRIMARY}...`)
          answers.push(await bulkDeleteDirectories(ids, false, library))
        }
        const sums = sumFields(answers, ['deleted', 'image_count'])
        console.log(`[Bulk Remove] Deleted ${sums.deleted} directories, ${sums.image_count} images`)
      } catch (error) {
        toast.error(`Remove failed: ${failureReason(error)}`)
      }
      clearSelection()
      await loadDirectories()
    })
  }

  // ------------------------------------------------------------------------------- libraries

  const libraryAction = async (call) => {
    try {
      await call()
    } catch (error) {
      toast.error(detailOrMessage(error))
    }
    await Promise.all([loadLibraries(), loadDirectories()])
  }
  const chooseTab = (key) => {
    setTab(key)
    if (key && findLibrary(libraries, key)?.mounted) setDestination(key)
  }
  const removeChosenLibrary = (library) => {
    if (!window.confirm('Remove this library? (Files will not be deleted)')) return
    libraryAction(() => removeLibrary(library.uuid)).then(() => setTab(null))
  }

  // ------------------------------------------------------------------------ parent directories

  const removeParent = async (p, removeChildren) => {
    try {
      const answer = await removeParentDirectory(p.path, removeChildren, requestLibraryId(p.library_id, librariesRef.current))
      if (answer?.message) toast.success(answer.message)
    } catch (error) {
      toast.error(`Failed to remove parent: ${error?.message || error}`)
    }
    await Promise.all([loadDirectories(), loadParents()])
  }

  // ---------------------------------------------------------------------------------- layout

  const unmountedChoice = chosenLibrary && !chosenLibrary.mounted
  const busyOf = (d) => {
    const key = directoryKey(d)
    return { scanning: scanning[key], repairing: repairing[key], pruning: pruning[key], relocating: relocating[key] }
  }

  return (
    <PageFrame backButton sidebarProps={{ stats }}>
      <div className="directories-page">
        <div className="directory-library-tabs" role="tablist">
          <button type="button" role="tab" aria-selected={!tab} className={`directory-library-tab${!tab ? ' active' : ''}`} onClick={() => chooseTab(null)}>
            All Libraries
          </button>
          {libraries.map((l) => (
            <button
              type="button"
              role="tab"
              key={libraryKey(l)}
              aria-selected={tab === libraryKey(l)}
              className={`directory-library-tab${tab === libraryKey(l) ? ' active' : ''}${l.mounted ? '' : ' offline'}`}
              onClick={() => chooseTab(libraryKey(l))}
            >
              {l.name}{l.mounted ? '' : ' (offline)'}
            </button>
          ))}
          <button type="button" className="directory-library-tab directory-library-add" title="Mount or create a library" onClick={() => setMountOpen(true)}>+</button>
        </div>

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
              <button type="button" onClick={() => libraryAction(() => unmountLibrary(chosenLibrary.uuid))}>Unmount</button>
            ) : (
              <button type="button" disabled={!chosenLibrary.accessible} onClick={() => libraryAction(() => mountLibrary(chosenLibrary.uuid))}>Mount</button>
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

        {unmountedChoice ? (
          <div className="directory-unmounted">
            <p>This library is not mounted. Mount it to manage directories.</p>
            <button
              type="button"
              className="directory-btn-primary"
              disabled={!chosenLibrary.accessible}
              onClick={() => libraryAction(() => mountLibrary(chosenLibrary.uuid))}
            >
              {chosenLibrary.accessible ? 'Mount Library' : 'Path Not Accessible'}
            </button>
          </div>
        ) : (
          <>
            {shownParents.length > 0 && (
              <section className="directory-parents">
                <h2>Parent Directories</h2>
                <p className="directories-subtitle">These folders are watched for new subdirectories, which are automatically added.</p>
                {shownParents.map((p) => (
                  <div className="directory-parent" key={`${p.library_id || PRIMARY}:${p.path}`}>
                    <div className="directory-info">
                      <div className="directory-name">{lastSegment(p.path)}</div>
                      <div className="directory-path">{subdirectoryText(p, !tab)}</div>
                    </div>
                    <button type="button" title="Stop watching for new subdirectories (keep existing)" onClick={() => removeParent(p, false)}>Stop Watching</button>
                    <button type="button" className="danger" title="Remove parent and all child directories" onClick={() => removeParent(p, true)}>Remove All</button>
                  </div>
                ))}
              </section>
            )}

            {selected.size > 0 && (
              <div className="directory-bulk-bar">
                <span className="directory-bulk-count">{selected.size} selected</span>
                <button type="button" className="directory-link" onClick={selectAll}>Select All</button>
                <button type="button" disabled={bulkBusy} onClick={rescanAll}>Rescan All</button>
                <button type="button" disabled={bulkBusy} onClick={repairAll}>Repair All</button>
                <button type="button" disabled={bulkBusy} onClick={pruneAll}>Prune All</button>
                <button type="button" className="danger" disabled={bulkBusy} onClick={removeAll}>Remove All</button>
                <button type="button" disabled={bulkBusy} onClick={clearSelection}>Clear</button>
              </div>
            )}

            {directories === null ? (
              <p className="directories-loading">Loading...</p>
            ) : shown.length === 0 ? (
              <p className="directories-empty">{tab ? 'No directories in this library yet.' : 'No directories added yet. Add a folder to get started!'}</p>
            ) : (
              <section className="directory-list">
                <div className="directory-list-header">
                  <h2>{shown.length} directories</h2>
                  <button type="button" className="directory-link" onClick={selectAll}>Select All</button>
                  <button type="button" className="directory-link" onClick={clearSelection}>Unselect All</button>
                </div>
                {shown.map((d) => (
                  <DirectoryCard
                    key={directoryKey(d)}
                    d={d}
                    selected={selected.has(directoryKey(d))}
                    onSelect={toggleSelected}
                    busy={busyOf(d)}
                    tagging={tagging.has(directoryKey(d))}
                    addons={addons}
                    onFlag={toggleFlag}
                    onTag={toggleTagging}
                    actions={actions}
                  />
                ))}
              </section>
            )}
          </>
        )}
      </div>
    </PageFrame>
  )
}

export default DirectoriesPage
