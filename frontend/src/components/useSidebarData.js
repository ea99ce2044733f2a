// What the sidebar reads from the server: the watched folders (with their counts), the saved
// searches and, in the desktop window, the program's version. The folders and saved searches are
// asked for once the gallery's first screen is drawn.
import { useCallback, useEffect, useRef, useState } from 'react'
import { createSavedSearch, deleteSavedSearch, fetchDirectories, getSavedSearches } from '../lib/api.js'
import { errorDetail } from '../lib/apiClient.js'
import { getDesktopAPI } from '../lib/desktop.js'
import toast from '../lib/toast.js'
import { afterFirstScreen } from '../screens/firstPage.js'

// `total` is the gallery's count of items. `storeSearch` answers whether the search was stored; a
// refusal is shown.
export function useSidebarData(total) {
  const [directories, setDirectories] = useState([])
  const [saved, setSaved] = useState([])
  const [version, setVersion] = useState(null)

  // `fresh`: past the client's short-lived shared copy of the list.
  const loadDirectories = useCallback((fresh = false) => {
    fetchDirectories(fresh)
      .then((answer) => setDirectories(Array.isArray(answer) ? answer : answer?.directories || []))
      .catch((error) => console.error('Failed to load directories:', error))
  }, [])

  // The folders' counts follow the gallery: when its total moves (an import, a deletion), the
  // list is asked for again, past the short-lived shared copy that may predate the change.
  const lastTotal = useRef(total)
  useEffect(() => {
    if (typeof total !== 'number' || lastTotal.current === total) return undefined
    const first = lastTotal.current === null || lastTotal.current === undefined
    lastTotal.current = total
    if (first) return undefined
    const timer = setTimeout(() => loadDirectories(true), 300)
    return () => clearTimeout(timer)
  }, [total, loadDirectories])

  // Asked for once the gallery's first screen is drawn.
  useEffect(() => {
    let alive = true
    afterFirstScreen().then(() => {
      if (!alive) return
      loadDirectories()
      getSavedSearches()
        .then((answer) => alive && setSaved(answer?.searches || []))
        .catch((error) => console.error('Failed to load saved searches:', error))
    })
    getDesktopAPI()?.getVersion().then(setVersion)
    return () => {
      alive = false
    }
  }, [loadDirectories])

  const storeSearch = async (name, filters) => {
    try {
      const answer = await createSavedSearch(name, filters)
      if (answer?.search) setSaved((list) => [...list, answer.search])
      return true
    } catch (error) {
      toast.error(`Failed to save search: ${errorDetail(error, 'Unknown error')}`)
      return false
    }
  }

  // A refusal is shown and the search stays listed.
  const removeSaved = (id) =>
    deleteSavedSearch(id)
      .then(() => setSaved((list) => list.filter((s) => s.id !== id)))
      .catch((error) => toast.error(`Failed to delete saved search: ${errorDetail(error, 'Unknown error')}`))

  return { directories, loadDirectories, saved, storeSearch, removeSaved, version }
}
