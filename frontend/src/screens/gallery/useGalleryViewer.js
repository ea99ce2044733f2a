import { useCallback, useEffect, useState } from 'react'
import { sortImagesLocally } from '../../components/feed.js'
import { errorDetail } from '../../lib/apiClient.js'
import { fetchImage } from '../../lib/api.js'
import toast from '../../lib/toast.js'
import { imageKey, isSameImage, patchImageInList, tryImageLocator } from '../../lib/locators.js'
import { nextFrames } from './useGalleryFeed.js'

export const scrollToKey = (key, behavior = 'smooth') => {
  const el = document.querySelector(`[data-image-key="${CSS.escape(key)}"]`)
  el?.scrollIntoView({ behavior, block: 'center' })
}

// The locator a history entry opens the viewer on: a reload, or a step back or forward onto an
// entry the viewer pushed, shows the same item again.
export const viewerLocatorOf = (state) => (state?.lightbox && state.locator ? state.locator : null)

// The viewer over the gallery's list, tied to browser history: opening pushes an entry, closing
// goes back, and a back navigation closes it. Stepping past the last loaded item loads the next
// page; a deletion or a change made in the viewer is applied to the list. An item the loaded list
// does not hold (a Continue Watching card, a filtered-out or not yet loaded item, a history entry
// after a reload) is shown on its own.
export function useGalleryViewer({ viewer, setViewer, feed }) {
  const { live, busy, loadPage, setItems, setTotal, hasMore } = feed
  const index = viewer ? feed.items.findIndex((i) => isSameImage(i, viewer)) : -1
  const [alone, setAlone] = useState(null)
  const aloneShown = index < 0 && viewer && alone && isSameImage(alone, viewer) ? alone : null

  const open = useCallback((item) => {
    const locator = tryImageLocator(item)
    if (!locator) return
    window.history.pushState({ ...window.history.state, lightbox: true, locator }, '')
    setAlone(item?.url ? item : null)
    setViewer(locator)
  }, [setViewer])

  // The history entry follows the shown item, so a reload shows the item last looked at.
  useEffect(() => {
    const state = window.history.state
    if (viewer && state?.lightbox && imageKey(state.locator) !== imageKey(viewer)) {
      window.history.replaceState({ ...state, locator: viewer }, '')
    }
  }, [viewer])

  const close = useCallback(() => {
    const locator = live.current.viewer
    if (window.history.state?.lightbox) window.history.back()
    else setViewer(null)
    if (locator) setTimeout(() => scrollToKey(imageKey(locator)), 0)
  }, [live, setViewer])

  // The library lost the shown item: the viewer closes and its history entry is emptied.
  const drop = useCallback(() => {
    setViewer(null)
    if (window.history.state?.usr?.lightbox || window.history.state?.lightbox) window.history.replaceState({}, '')
  }, [setViewer])

  // An item outside the loaded list is read on its own; one that cannot be read closes the viewer.
  const missing = Boolean(viewer) && index < 0 && !aloneShown
  useEffect(() => {
    if (!missing) return undefined
    let current = true
    const wanted = viewer
    fetchImage(wanted)
      .then((detail) => {
        if (!current) return
        if (isSameImage(detail, wanted)) setAlone(detail)
        else drop()
      })
      .catch((error) => {
        if (!current) return
        toast.error(error?.response?.status === 404
          ? 'This item is no longer in the library'
          : `Could not open this item: ${errorDetail(error, 'Unknown error')}`)
        drop()
      })
    return () => {
      current = false
    }
  }, [missing, viewer, drop])

  useEffect(() => {
    const onPop = (e) => setViewer(viewerLocatorOf(e.state))
    window.addEventListener('popstate', onPop)
    return () => window.removeEventListener('popstate', onPop)
  }, [setViewer])

  const navigate = useCallback(async (to) => {
    const cur = live.current
    if (to >= 0 && to < cur.items.length) {
      setViewer(tryImageLocator(cur.items[to]))
      return
    }
    if (to !== cur.items.length || !hasMore || busy.current.page) return
    const opened = cur.viewer
    const before = cur.items.length
    const ok = await loadPage(cur.page + 1, 'append')
    if (!ok || live.current.viewer !== opened) return
    await nextFrames()
    const next = live.current.items[before]
    if (next) setViewer(tryImageLocator(next))
  }, [live, busy, hasMore, loadPage, setViewer])

  const step = useCallback((delta) => {
    const cur = live.current
    const at = cur.viewer ? cur.items.findIndex((i) => isSameImage(i, cur.viewer)) : -1
    if (at >= 0) navigate(at + delta)
  }, [live, navigate])

  const removeShown = useCallback(() => {
    const cur = live.current
    const at = cur.items.findIndex((i) => isSameImage(i, cur.viewer))
    if (at < 0) {
      close()
      return
    }
    const rest = cur.items.filter((_, i) => i !== at)
    setItems(rest)
    if (at >= 0) setTotal((t) => Math.max(rest.length, t - 1))
    if (rest.length === 0) close()
    else setViewer(tryImageLocator(rest[Math.min(at, rest.length - 1)]))
  }, [live, setItems, setTotal, close, setViewer])

  // Called with the changed item's locator and fields, or with nothing after a paste.
  const update = useCallback((locator, patch) => {
    if (!locator) {
      loadPage(1, 'replace')
      return
    }
    setAlone((a) => (a && isSameImage(a, locator) ? { ...a, ...patch } : a))
    setItems((list) => sortImagesLocally(patchImageInList(list, locator, patch), live.current.filters.sort))
  }, [live, loadPage, setItems])

  const item = index >= 0 ? feed.items[index] : aloneShown
  // What the viewer pages through: the loaded list, or the one item shown on its own.
  const list = index >= 0 ? { images: feed.items, at: index, total: feed.total } : aloneShown ? { images: [aloneShown], at: 0, total: 1 } : null
  return { index, item, list, open, close, drop, step, removeShown, update }
}
