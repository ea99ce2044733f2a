import { useCallback, useEffect, useState } from 'react'
import { fetchTags, getAddons, getLibraryStats } from '../../lib/api.js'
import { ADDONS_CHANGED_EVENT } from '../../lib/addonStatus.js'
import { afterFirstScreen } from '../firstPage.js'
import { CONTINUE_WATCHING_KEY } from '../galleryQuery.js'

const SETTINGS_CHANGED = 'mirrowdale-settings-changed'
const continueWatchingOn = () => localStorage.getItem(CONTINUE_WATCHING_KEY) !== 'false'

function installedAddons(answer) {
  const list = Array.isArray(answer) ? answer : answer?.addons || []
  return new Set(list.filter((a) => a.installed || a.status === 'installed' || a.state === 'installed').map((a) => a.id))
}

// What the gallery shows beside the grid: the tag list, the library statistics, the installed
// add-ons (for the Curation Game button and the batch actions) and whether the Continue Watching
// row is on. They are asked for once the first screen of tiles is drawn; the add-ons again
// whenever one is installed, removed, started or stopped, here or by another client.
export function useGallerySideData() {
  const [tags, setTags] = useState([])
  const [stats, setStats] = useState(null)
  const [addons, setAddons] = useState(() => new Set())
  const [showContinue, setShowContinue] = useState(continueWatchingOn)

  const loadTags = useCallback(() => {
    fetchTags({ per_page: 100 }).then((a) => setTags(a?.tags || (Array.isArray(a) ? a : []))).catch(() => {})
  }, [])
  const loadStats = useCallback(() => getLibraryStats().then(setStats).catch(() => {}), [])

  useEffect(() => {
    let alive = true
    // Answers come back in the order they were asked for only by chance: a later one wins.
    let asked = 0
    const loadAddons = () => {
      const mine = ++asked
      getAddons().then((a) => alive && mine === asked && setAddons(installedAddons(a))).catch(() => {})
    }
    let started = false
    afterFirstScreen().then(() => {
      if (!alive) return
      started = true
      loadTags()
      loadStats()
      loadAddons()
    })
    const onSettings = () => setShowContinue(continueWatchingOn())
    const onAddons = () => started && loadAddons()
    window.addEventListener(SETTINGS_CHANGED, onSettings)
    window.addEventListener(ADDONS_CHANGED_EVENT, onAddons)
    return () => {
      alive = false
      window.removeEventListener(SETTINGS_CHANGED, onSettings)
      window.removeEventListener(ADDONS_CHANGED_EVENT, onAddons)
    }
  }, [loadTags, loadStats])

  return { tags, stats, addons, showContinue, loadTags, loadStats }
}
