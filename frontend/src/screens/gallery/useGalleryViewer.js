import { useCallback, useEffect } from 'react'
import { sortImagesLocally } from '../../components/feed.js'
import { imageKey, isSameImage, patchImageInList, tryImageLocator } from '../../lib/locators.js'
import { nextFrames } from './useGalleryFeed.js'

export const scrollToKey = (key, behavior = 'smooth') => {
  const el = document.querySelector(`[data-image-key="${CSS.escape(key)}"]`)
  el?.scrollIntoView({ behavior, block: 'center' })
}

// The viewer over the gallery's list, tied to browser history: opening pushes an entry, closing
// goes back, and a back navigation closes it. Stepping past the last loaded item loads the next
// page; a deletion or a change made in the viewer is applied to the list.
export function useGalleryViewer({ viewer, setViewer, feed }) {
  const { live, busy, loadPage, setItems, setTotal, hasMore } = feed
  const index = viewer ? feed.items.findIndex((i) => isSameImage(i, viewer)) : -1

  const open = useCallback((item) => {
    const locator = tryImageLocator(item)
    if (!locator) return
    window.history.pushState({ ...window.history.state, lightbox: true, locator }, '')
    setViewer(locator)
  }, [setViewer])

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

  useEffect(() => {
    const onPop = (e) => {
      if (!e.state?.lightbox) setViewer(null)
    }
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
    setItems((list) => sortImagesLocally(patchImageInList(list, locator, patch), live.current.filters.sort))
  }, [live, loadPage, setItems])

  return { index, item: index >= 0 ? feed.items[index] : null, open, close, drop, step, removeShown, update }
}
