import { useCallback, useEffect, useRef, useState } from 'react'
import {
  createFeedViewOwner, flattenUniquePages, keepCurrentLocator, mergeRefreshedImages, morePagesAfter,
  refreshModeForEvent, refreshProgress, reloadFoldersIfGrouped, shouldContinueAfterEmptyPage,
} from '../../components/feed.js'
import { fetchFolders, fetchImage, fetchImages } from '../../lib/api.js'
import { isSameImage, tryImageKey } from '../../lib/locators.js'
import { takeFirstPage } from '../firstPage.js'
import { imageRequestFor, pageSizeForTiles, UNFILED } from '../galleryQuery.js'

const REFRESH_MS = 750
const REFRESH_MAX_MS = 30000
// How often a shown view asks whether its total moved: a file removed on disk sends no event.
export const STALE_CHECK_MS = 10000

export const nextFrames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))

function folderItems(answer) {
  return (answer?.folders || []).map((f) => ({
    ...f,
    _isFolder: true,
    id: `folder-${f.path ?? UNFILED}`,
  }))
}

// The gallery's list for the view the URL names: page 1 on every change of view, the next page
// on load-more (each page of a view asked for once, none past the last), and a refresh when the
// library changes (events, the page shown again, or a total that moved).
// `viewer` is the locator the viewer shows (kept through a refresh, closed by `onViewerGone`
// when the library lost it); `onRefresh` runs before each refresh.
export function useGalleryFeed({ filters, viewKey, ready, tileSize, viewer, onViewerGone, onRefresh }) {
  const [items, setItems] = useState([])
  const [page, setPage] = useState(0)
  const [hasMore, setHasMore] = useState(false)
  const [total, setTotal] = useState(0)
  const [loading, setLoading] = useState(false)
  // The view whose first answer has arrived: before it, an empty list says nothing yet.
  const [answeredView, setAnsweredView] = useState(null)

  const owner = useRef(createFeedViewOwner())
  const live = useRef({})
  live.current = { items, page, total, filters, viewer, viewKey, loading, tileSize, onViewerGone, onRefresh }
  const busy = useRef({ page: false, more: false })
  const refresh = useRef({ timer: null, generation: 0, completed: 0, backoff: REFRESH_MS })
  const lastLoadedView = useRef(null)
  // The page size is fixed when a view's first page is asked for, so the later pages of that
  // view line up with it whatever the window does meanwhile.
  const viewPageSize = useRef(null)
  const perPage = useCallback(
    () => viewPageSize.current ?? pageSizeForTiles(window.innerWidth, window.innerHeight, live.current.tileSize),
    [],
  )
  // The pages of the current view asked for so far: each is asked for once.
  const askedPages = useRef(new Set())

  const loadFolders = useCallback(async (n) => {
    const f = live.current.filters
    try {
      const answer = await fetchFolders({
        directory_id: f.directory, library_id: f.library, rating: f.rating, favorites_only: f.favorites, tags: f.tags, page: n,
      })
      const fresh = folderItems(answer)
      let next = fresh
      if (n !== 1) {
        const known = new Set(live.current.items.map((i) => i.id))
        next = [...live.current.items, ...fresh.filter((i) => !known.has(i.id))]
      }
      setItems(next)
      live.current.items = next
      setAnsweredView(live.current.viewKey)
      const folderTotal = answer?.total ?? fresh.length
      setTotal(folderTotal)
      setPage(n)
      setHasMore(fresh.length > 0 && next.length < folderTotal)
      return true
    } catch (error) {
      console.error('Failed to load folders:', error)
      return false
    }
  }, [])

  // One page of images (or folders); answers whether it loaded.
  const loadPage = useCallback(async (n, mode) => {
    const cur = live.current
    if (cur.filters.groupByFolders && !cur.filters.folder) return loadFolders(n)
    const append = mode === 'append'
    if (!append) {
      viewPageSize.current = pageSizeForTiles(window.innerWidth, window.innerHeight, cur.tileSize)
      askedPages.current = new Set()
    } else if (askedPages.current.has(n)) {
      return true
    }
    askedPages.current.add(n)
    const token = owner.current.begin(cur.viewKey)
    setLoading(true)
    busy.current.page = true
    try {
      const size = perPage()
      const request = imageRequestFor(cur.filters, n, size)
      const answer = await ((n === 1 && !append && takeFirstPage(request, fetchImages)) || fetchImages(request))
      if (!owner.current.owns(token)) return false
      const images = answer?.images || []
      const pageTotal = answer?.total ?? 0
      const loaded = live.current.items.length
      if (shouldContinueAfterEmptyPage({ append, pageLength: images.length, total: pageTotal, loaded })) {
        throw new Error(`Empty page ${n} while ${pageTotal - loaded} images remain`)
      }
      let next = images
      if (append) {
        const known = new Set(live.current.items.map(tryImageKey))
        next = [...live.current.items, ...images.filter((i) => !known.has(tryImageKey(i)))]
      } else {
        lastLoadedView.current = cur.viewKey
      }
      setAnsweredView(cur.viewKey)
      setItems(next)
      live.current.items = next
      setTotal(pageTotal)
      setPage(n)
      setHasMore(morePagesAfter(n, answer, size, next.length))
      return true
    } catch (error) {
      // A page that failed may be asked for again.
      askedPages.current.delete(n)
      if (owner.current.owns(token)) {
        console.error('Failed to load images:', error)
        setAnsweredView(cur.viewKey)
      }
      return false
    } finally {
      if (owner.current.owns(token) || token.generation === null) {
        busy.current.page = false
        setLoading(false)
      }
    }
  }, [loadFolders, perPage])

  useEffect(() => {
    if (!ready) return
    owner.current.activate(viewKey)
    busy.current = { page: false, more: false }
    loadPage(1, 'replace')
  }, [ready, viewKey, loadPage])

  const loadMore = useCallback(async () => {
    if (busy.current.page || busy.current.more || !hasMore) return true
    busy.current.more = true
    try {
      return await loadPage(live.current.page + 1, 'append')
    } finally {
      busy.current.more = false
    }
  }, [hasMore, loadPage])

  const reloadFirst = useCallback(() => loadPage(1, 'replace'), [loadPage])

  // ------------------------------------------------------------------ refresh of new media

  const runRefresh = useCallback(async (authoritative) => {
    const cur = live.current
    if (cur.filters.groupByFolders && !cur.filters.folder) {
      try {
        await reloadFoldersIfGrouped({ groupByFolders: true, currentFolder: null, loadFolders })
        return true
      } catch (error) {
        console.error('Failed to refresh grouped folder catalog:', error)
        return false
      }
    }
    if (busy.current.page || busy.current.more) return false
    const viewChanged = lastLoadedView.current !== cur.viewKey
    if (!authoritative && !viewChanged && cur.page > 1) return false
    const token = owner.current.begin(cur.viewKey)
    let anchor = null
    if (window.scrollY >= 200 || cur.viewer) {
      const el = [...document.querySelectorAll('[data-image-key]')].find((e) => e.getBoundingClientRect().bottom > 0)
      if (el) anchor = { key: el.dataset.imageKey, top: el.getBoundingClientRect().top }
    }
    try {
      const pages = authoritative && cur.filters.sort !== 'random' ? Math.max(1, cur.page) : 1
      const size = perPage()
      const answers = await Promise.all(
        Array.from({ length: pages }, (_, i) => fetchImages(imageRequestFor(cur.filters, i + 1, size))),
      )
      if (!owner.current.owns(token)) return false
      let list = flattenUniquePages(answers)
      const newTotal = answers[0]?.total ?? list.length
      if (authoritative && cur.viewer && !list.some((i) => isSameImage(i, cur.viewer))) {
        try {
          list = [...list, await fetchImage(cur.viewer)]
        } catch (error) {
          if (error?.response?.status !== 404) {
            console.error('Failed to verify current image after scan:', error)
            return false
          }
        }
      }
      if (viewChanged || authoritative) {
        setItems(list)
        setPage(pages)
        askedPages.current = new Set(Array.from({ length: pages }, (_, i) => i + 1))
        setHasMore(morePagesAfter(pages, answers[0], size, list.length))
        lastLoadedView.current = cur.viewKey
        setAnsweredView(cur.viewKey)
        if (authoritative && !keepCurrentLocator(list, cur.viewer).currentLocator && cur.viewer) cur.onViewerGone?.()
      } else if (cur.filters.sort !== 'random') {
        setItems((current) => mergeRefreshedImages(current, list))
      }
      setTotal(newTotal)
      if (anchor) {
        await nextFrames()
        const el = document.querySelector(`[data-image-key="${CSS.escape(anchor.key)}"]`)
        if (el) window.scrollBy(0, el.getBoundingClientRect().top - anchor.top)
      }
      return true
    } catch (error) {
      console.error('Failed to refresh newly indexed images:', error)
      return false
    }
  }, [loadFolders, perPage])

  const scheduleRefresh = useCallback((delay = REFRESH_MS) => {
    const r = refresh.current
    if (r.timer) return
    r.timer = setTimeout(async () => {
      r.timer = null
      live.current.onRefresh?.()
      const latest = r.generation
      const authoritative = latest > r.completed
      const ok = await runRefresh(authoritative)
      const progress = refreshProgress({ completed: r.completed, generation: latest, latest: r.generation, refreshed: ok && authoritative })
      r.completed = progress.completed
      if (authoritative) r.backoff = ok ? REFRESH_MS : Math.min(REFRESH_MAX_MS, r.backoff * 2)
      if (r.generation > r.completed) scheduleRefresh(r.backoff)
    }, delay)
  }, [runRefresh])

  // A change that may have taken images away: the loaded pages are all asked for again.
  const refreshAll = useCallback(() => {
    refresh.current.generation += 1
    refresh.current.backoff = REFRESH_MS
    scheduleRefresh()
  }, [scheduleRefresh])

  const onLibraryEvent = useCallback((event) => {
    const mode = refreshModeForEvent(event)
    if (mode === 'replace') refreshAll()
    else if (mode) scheduleRefresh()
  }, [refreshAll, scheduleRefresh])

  useEffect(() => {
    const onVisible = () => document.visibilityState === 'visible' && scheduleRefresh()
    document.addEventListener('visibilitychange', onVisible)
    const r = refresh.current
    return () => {
      document.removeEventListener('visibilitychange', onVisible)
      clearTimeout(r.timer)
      r.timer = null
    }
  }, [scheduleRefresh])

  // The library sends no event when a file is removed on disk: while the page is shown, the view's
  // total is asked for now and then (a one-item page), and a total that moved refreshes the list.
  useEffect(() => {
    if (!ready) return undefined
    let alive = true
    const check = async () => {
      const cur = live.current
      if (document.visibilityState !== 'visible' || busy.current.page || busy.current.more || cur.page === 0) return
      if (cur.filters.groupByFolders && !cur.filters.folder) return
      try {
        const answer = await fetchImages(imageRequestFor(cur.filters, 1, 1))
        const known = live.current
        if (alive && known.viewKey === cur.viewKey && Number(answer?.total) !== known.total) refreshAll()
      } catch {
        // The next check asks again.
      }
    }
    const timer = setInterval(check, STALE_CHECK_MS)
    return () => {
      alive = false
      clearInterval(timer)
    }
  }, [ready, viewKey, refreshAll])

  return {
    items, setItems, page, total, setTotal, hasMore, loading, answered: answeredView === viewKey, perPage, loadPage, loadMore, reloadFirst, onLibraryEvent,
    busy, live,
  }
}
