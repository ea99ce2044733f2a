import { useCallback, useEffect, useState } from 'react'
import { fetchDirectories, fetchLibraries, getLibraryStats, listParentDirectories } from '../../lib/api.js'
import { directoryKey, listOf } from '../directories.js'
import { useLibraryEvents, useSettledCall } from '../useLibraryEvents.js'

// Events after which a directory's counts (images, favourites, tagged, unavailable) may differ.
const COUNT_EVENTS = new Set(['image_added', 'image_updated', 'task_completed'])
const COUNTS_SETTLE_MS = 1000

// What the directories screen lists: the watched directories (null until the first answer), the
// libraries, the parent directories and the statistics, each with its loader. The lists follow the
// library: a new subdirectory reloads the directories and parents, imports and finished tasks
// reload the directories' counts once they settle.
export function useDirectoriesData() {
  const [directories, setDirectories] = useState(null)
  const [libraries, setLibraries] = useState([])
  const [parents, setParents] = useState([])
  const [stats, setStats] = useState(null)
  const [tagging, setTagging] = useState(() => new Set())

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
      setLibraries(listed)
      return listed
    } catch (error) {
      console.error('Failed to fetch libraries:', error)
      return undefined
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

  const reloadCounts = useSettledCall(() => loadDirectories(), COUNTS_SETTLE_MS)
  useLibraryEvents((event) => {
    if (event?.type === 'directory_added') {
      loadDirectories()
      loadParents()
    } else if (COUNT_EVENTS.has(event?.type)) {
      reloadCounts()
    }
  })

  // Shown again after a while elsewhere (favourites set in another window count too).
  useEffect(() => {
    const onVisible = () => document.visibilityState === 'visible' && reloadCounts()
    document.addEventListener('visibilitychange', onVisible)
    return () => document.removeEventListener('visibilitychange', onVisible)
  }, [reloadCounts])

  return {
    directories, setDirectories, libraries, parents, stats, tagging, setTagging,
    loadDirectories, loadLibraries, loadParents, loadStats,
  }
}
