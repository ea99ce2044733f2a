import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { useNavigate, useSearchParams } from 'react-router'
import MasonryGrid from '../components/MasonryGrid.jsx'
import Sidebar from '../components/Sidebar.jsx'
import {
  createFeedViewOwner, flattenUniquePages, isSameDirectoryScope, keepCurrentLocator, mergeRefreshedImages,
  refreshModeForEvent, refreshProgress, reloadFoldersIfGrouped, shouldContinueAfterEmptyPage, sortImagesLocally,
} from '../components/feed.js'
import {
  batchAgeDetect, batchDeleteImages, batchMoveImages, batchRetag, fetchDirectories, fetchFolders, fetchImage,
  fetchImages, fetchTags, getAddons, getLibraryStats, subscribeToLibraryEvents,
} from '../lib/api.js'
import { imageKey, isSameImage, patchImageInList, tryImageKey, tryImageLocator } from '../lib/locators.js'
import toast from '../lib/toast.js'
import BatchDialogs from './BatchDialogs.jsx'
import ContinueWatchingPanel from './ContinueWatchingPanel.jsx'
import { takeFirstPage } from './firstPage.js'
import {
  CONTINUE_WATCHING_KEY, FILTERS_KEY, filtersToQuery, filtersToSaved, imageRequestFor, pageSizeForTiles,
  parseGalleryQuery, readTileSize, savedQueryFor, sidebarSwipeAction, TILE_SIZE_KEY, toggleTagQuery, UNFILED,
} from './galleryQuery.js'

const Lightbox = lazy(() => import('../components/Lightbox.jsx'))
const REFRESH_MS = 750
const REFRESH_MAX_MS = 30000
const JUMP_STEP = 100
const SETTINGS_CHANGED = 'mirrowdale-settings-changed'

const continueWatchingOn = () => localStorage.getItem(CONTINUE_WATCHING_KEY) !== 'false'
const nextFrames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))

function folderItems(answer) {
  return (answer?.folders || []).map((f) => ({
    ...f,
    _isFolder: true,
    id: `folder-${f.path ?? UNFILED}`,
  }))
}

function installedAddons(answer) {
  const list = Array.isArray(answer) ? answer : answer?.addons || []
  return new Set(list.filter((a) => a.installed || a.status === 'installed' || a.state === 'installed').map((a) => a.id))
}

// The library as a masonry grid, filtered by the URL, loaded page by page and kept current
// while the server imports new media.
export function GalleryPage() {
  const [params] = useSearchParams()
  const navigate = useNavigate()
  const filters = useMemo(() => parseGalleryQuery(params), [params])
  const [tileSize, setTileSize] = useState(readTileSize)
  // Ready from the first render unless saved filters are still to be put into the URL, so the
  // first page is asked for in the first commit.
  const [savedQuery] = useState(() => savedQueryFor(params))
  const [ready, setReady] = useState(savedQuery === null)
  const [items, setItems] = useState([])
  const [page, setPage] = useState(0)
  const [hasMore, setHasMore] = useState(false)
  const [total, setTotal] = useState(0)
  const [loading, setLoading] = useState(false)
  const [viewer, setViewer] = useState(null)
  const [selecting, setSelecting] = useState(false)
  const [selected, setSelected] = useState(() => new Set())
  const [drawerOpen, setDrawerOpen] = useState(false)
  const [viewerHover, setViewerHover] = useState(false)
  const [tags, setTags] = useState([])
  const [stats, setStats] = useState(null)
  const [addons, setAddons] = useState(() => new Set())
  const [showContinue, setShowContinue] = useState(continueWatchingOn)
  const [jumping, setJumping] = useState(false)
  const [jumpText, setJumpText] = useState('')

  const viewKey = `${params.toString()}|tile=${tileSize}`
  const owner = useRef(createFeedViewOwner())
  const live = useRef({})
  live.current = { items, page, total, filters, viewer, viewKey, loading, tileSize }
  const busy = useRef({ page: false, more: false })
  const refresh = useRef({ timer: null, generation: 0, completed: 0, backoff: REFRESH_MS })
  const lastLoadedView = useRef(null)
  const restoring = useRef(false)
  const grouped = filters.groupByFolders && !filters.folder
  const perPage = () => pageSizeForTiles(window.innerWidth, window.innerHeight, live.current.tileSize)
  // A search that changes nothing adds no history entry.
  const go = useCallback((query) => {
    const search = query.toString()
    if (search === new URLSearchParams(window.location.search).toString()) return
    navigate({ pathname: '/', search: search ? `?${search}` : '' })
  }, [navigate])

  // Saved filters apply only to a bare "/".
  useEffect(() => {
    if (savedQuery === null) return
    // Ready once the URL carries the restored query, so the first load uses it.
    restoring.current = true
    go(savedQuery)
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])

  useEffect(() => {
    if (restoring.current && params.toString()) {
      restoring.current = false
      setReady(true)
    }
  }, [params])

  useEffect(() => {
    if (ready) localStorage.setItem(FILTERS_KEY, JSON.stringify(filtersToSaved(filters)))
  }, [ready, filters])

  useEffect(() => localStorage.setItem(TILE_SIZE_KEY, String(tileSize)), [tileSize])

  const loadTags = useCallback(() => {
    fetchTags({ per_page: 100 }).then((a) => setTags(a?.tags || (Array.isArray(a) ? a : []))).catch(() => {})
  }, [])
  const loadStats = useCallback(() => getLibraryStats().then(setStats).catch(() => {}), [])

  useEffect(() => {
    loadTags()
    loadStats()
    getAddons().then((a) => setAddons(installedAddons(a))).catch(() => {})
    const onSettings = () => setShowContinue(continueWatchingOn())
    window.addEventListener(SETTINGS_CHANGED, onSettings)
    return () => window.removeEventListener(SETTINGS_CHANGED, onSettings)
  }, [loadTags, loadStats])

  const loadFolders = useCallback(async (n) => {
    const f = live.current.filters
    try {
      const answer = await fetchFolders({
        directory_id: f.directory, library_id: f.library, rating: f.rating, favorites_only: f.favorites, tags: f.tags, page: n,
      })
      const fresh = folderItems(answer)
      let count = 0
      setItems((list) => {
        if (n === 1) {
          count = fresh.length
          return fresh
        }
        const known = new Set(list.map((i) => i.id))
        const next = [...list, ...fresh.filter((i) => !known.has(i.id))]
        count = next.length
        return next
      })
      const folderTotal = answer?.total ?? fresh.length
      setTotal(folderTotal)
      setPage(n)
      setHasMore(fresh.length > 0 && count < folderTotal)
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
    const token = owner.current.begin(cur.viewKey)
    setLoading(true)
    busy.current.page = true
    try {
      const request = imageRequestFor(cur.filters, n, perPage())
      const answer = await ((n === 1 && mode === 'replace' && takeFirstPage(request)) || fetchImages(request))
      if (!owner.current.owns(token)) return false
      const images = answer?.images || []
      const pageTotal = answer?.total ?? 0
      const append = mode === 'append'
      const loaded = live.current.items.length
      if (shouldContinueAfterEmptyPage({ append, pageLength: images.length, total: pageTotal, loaded })) {
        throw new Error(`Empty page ${n} while ${pageTotal - loaded} images remain`)
      }
      let count = images.length
      if (append) {
        setItems((list) => {
          const known = new Set(list.map(tryImageKey))
          const next = [...list, ...images.filter((i) => !known.has(tryImageKey(i)))]
          count = next.length
          return next
        })
      } else {
        setItems(images)
        lastLoadedView.current = cur.viewKey
      }
      setTotal(pageTotal)
      setPage(n)
      setHasMore(count < pageTotal)
      return true
    } catch (error) {
      if (owner.current.owns(token)) console.error('Failed to load images:', error)
      return false
    } finally {
      if (owner.current.owns(token) || token.generation === null) {
        busy.current.page = false
        setLoading(false)
      }
    }
  }, [loadFolders])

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
        setHasMore(list.length < newTotal)
        lastLoadedView.current = cur.viewKey
        if (authoritative && !keepCurrentLocator(list, cur.viewer).currentLocator && cur.viewer) {
          setViewer(null)
          if (window.history.state?.usr?.lightbox || window.history.state?.lightbox) window.history.replaceState({}, '')
        }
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
  }, [loadFolders])

  const scheduleRefresh = useCallback((delay = REFRESH_MS) => {
    const r = refresh.current
    if (r.timer) return
    r.timer = setTimeout(async () => {
      r.timer = null
      loadStats()
      const latest = r.generation
      const authoritative = latest > r.completed
      const ok = await runRefresh(authoritative)
      const progress = refreshProgress({ completed: r.completed, generation: latest, latest: r.generation, refreshed: ok && authoritative })
      r.completed = progress.completed
      if (authoritative) r.backoff = ok ? REFRESH_MS : Math.min(REFRESH_MAX_MS, r.backoff * 2)
      if (r.generation > r.completed) scheduleRefresh(r.backoff)
    }, delay)
  }, [loadStats, runRefresh])

  useEffect(() => {
    const off = subscribeToLibraryEvents((event) => {
      const mode = refreshModeForEvent(event)
      if (!mode) return
      if (mode === 'replace') {
        refresh.current.generation += 1
        refresh.current.backoff = REFRESH_MS
      }
      scheduleRefresh()
    })
    const onVisible = () => document.visibilityState === 'visible' && scheduleRefresh()
    document.addEventListener('visibilitychange', onVisible)
    const r = refresh.current
    return () => {
      off()
      document.removeEventListener('visibilitychange', onVisible)
      clearTimeout(r.timer)
      r.timer = null
    }
  }, [scheduleRefresh])

  // ----------------------------------------------------------------------- viewer and history

  const viewerIndex = viewer ? items.findIndex((i) => isSameImage(i, viewer)) : -1

  const openItem = useCallback((item) => {
    const locator = tryImageLocator(item)
    if (!locator) return
    window.history.pushState({ ...window.history.state, lightbox: true, locator }, '')
    setViewer(locator)
  }, [])

  const scrollToKey = (key, behavior = 'smooth') => {
    const el = document.querySelector(`[data-image-key="${CSS.escape(key)}"]`)
    el?.scrollIntoView({ behavior, block: 'center' })
  }

  const closeViewer = useCallback(() => {
    const locator = live.current.viewer
    if (window.history.state?.lightbox) window.history.back()
    else setViewer(null)
    if (locator) setTimeout(() => scrollToKey(imageKey(locator)), 0)
  }, [])

  useEffect(() => {
    const onPop = (e) => {
      if (!e.state?.lightbox) setViewer(null)
    }
    window.addEventListener('popstate', onPop)
    return () => window.removeEventListener('popstate', onPop)
  }, [])

  const navigateViewer = useCallback(async (index) => {
    const cur = live.current
    if (index >= 0 && index < cur.items.length) {
      setViewer(tryImageLocator(cur.items[index]))
      return
    }
    if (index !== cur.items.length || !hasMore || busy.current.page) return
    const opened = cur.viewer
    const before = cur.items.length
    const ok = await loadPage(cur.page + 1, 'append')
    if (!ok || live.current.viewer !== opened) return
    await nextFrames()
    const next = live.current.items[before]
    if (next) setViewer(tryImageLocator(next))
  }, [hasMore, loadPage])

  const deleteFromViewer = useCallback(() => {
    const cur = live.current
    const index = cur.items.findIndex((i) => isSameImage(i, cur.viewer))
    const rest = cur.items.filter((_, i) => i !== index)
    setItems(rest)
    if (index >= 0) setTotal((t) => Math.max(rest.length, t - 1))
    if (rest.length === 0) closeViewer()
    else setViewer(tryImageLocator(rest[Math.min(index, rest.length - 1)]))
  }, [closeViewer])

  // Called with the changed item's locator and fields, or with nothing after a paste.
  const updateItem = useCallback((locator, patch) => {
    if (!locator) {
      loadPage(1, 'replace')
      return
    }
    setItems((list) => sortImagesLocally(patchImageInList(list, locator, patch), live.current.filters.sort))
  }, [loadPage])
  const stepViewer = useCallback((delta) => {
    const cur = live.current
    const index = cur.viewer ? cur.items.findIndex((i) => isSameImage(i, cur.viewer)) : -1
    if (index >= 0) navigateViewer(index + delta)
  }, [navigateViewer])

  // ------------------------------------------------------------------ tags, search, folders

  const onTagClick = useCallback((tag) => go(toggleTagQuery(live.current.filters, tag)), [go])
  const onSidebarTag = (tag) => {
    setDrawerOpen(false)
    onTagClick(tag)
  }

  const onSearch = (tagsText, rating, sort, favorites, directory, minAge, maxAge, timeframe, filename, resolution, orientation, duration, library) => {
    const f = live.current.filters
    const keepFolder = f.folder && isSameDirectoryScope({ directoryId: f.directory, libraryId: f.library }, { directoryId: directory, libraryId: library })
    go(filtersToQuery({
      tags: tagsText, rating, favorites, sort, directory, library, minAge, maxAge, timeframe, filename, resolution,
      orientation, duration, groupByFolders: f.groupByFolders, folder: keepFolder ? f.folder : null,
    }))
  }

  const withQuery = (change) => {
    const q = new URLSearchParams(params)
    change(q)
    go(q)
  }
  const openFolder = (path) => {
    withQuery((q) => q.set('folder', path ?? UNFILED))
    document.querySelector('.content')?.scrollTo({ top: 0 })
  }
  const leaveFolder = () => {
    const path = filters.folder
    withQuery((q) => q.delete('folder'))
    const find = (tries) => {
      const el = document.querySelector(`[data-folder-path="${CSS.escape(path)}"]`)
      if (el) el.scrollIntoView({ block: 'center' })
      else if (tries > 0) setTimeout(() => find(tries - 1), 100)
    }
    find(30)
  }
  const toggleGroup = () =>
    withQuery((q) => {
      if (q.get('group') === 'folders') q.delete('group')
      else q.set('group', 'folders')
      q.delete('folder')
    })

  // ------------------------------------------------------------------- selection and batches

  const toggleSelected = useCallback((key) => {
    if (!key) return
    setSelected((s) => {
      const next = new Set(s)
      if (next.has(key)) next.delete(key)
      else next.add(key)
      return next
    })
  }, [])
  const selectedLocators = () => items.filter((i) => selected.has(tryImageKey(i))).map(tryImageLocator).filter(Boolean)
  const clearSelection = () => setSelected(new Set())
  const reloadFirst = useCallback(() => loadPage(1, 'replace'), [loadPage])

  const [batchBusy, setBatchBusy] = useState(false)
  const [dialog, setDialog] = useState(null)
  const queueBatch = async (call, verb, failure) => {
    setBatchBusy(true)
    try {
      const answer = await call(selectedLocators())
      toast.success(`Queued ${answer?.queued ?? 0} images for ${verb}`)
      clearSelection()
    } catch (error) {
      toast.error(`${failure}: ${error?.response?.data?.detail || error?.message || 'Unknown error'}`)
    } finally {
      setBatchBusy(false)
    }
  }
  const openMove = async () => {
    try {
      const answer = await fetchDirectories(true)
      const list = Array.isArray(answer) ? answer : answer?.directories
      if (!Array.isArray(list)) throw new Error('Directory service returned an invalid response')
      setDialog({ kind: 'move', directories: list })
    } catch (error) {
      toast.error(`Failed to load move destinations: ${error?.message || error}`)
    }
  }
  const runMove = async (targetId) => {
    setBatchBusy(true)
    try {
      const answer = await batchMoveImages(selectedLocators(), targetId)
      toast.success(`Moved ${answer?.moved ?? 0} images`)
      reloadFirst()
      clearSelection()
      setDialog(null)
    } catch (error) {
      console.error('Batch move failed:', error)
    } finally {
      setBatchBusy(false)
    }
  }
  const runDelete = async (deleteFiles) => {
    setBatchBusy(true)
    try {
      await batchDeleteImages(selectedLocators(), deleteFiles)
      reloadFirst()
      clearSelection()
      setDialog(null)
    } catch (error) {
      console.error('Batch delete failed:', error)
    } finally {
      setBatchBusy(false)
    }
  }

  // ---------------------------------------------------------------------------- jump control

  const highestStart = (page - 1) * perPage() + 1
  const jumpTo = async (position) => {
    const p = Math.min(Math.max(1, position), total)
    setJumping(true)
    try {
      let cur = live.current
      while (cur.items.length < p && cur.items.length < cur.total) {
        if (!(await loadPage(cur.page + 1, 'append'))) break
        await nextFrames()
        cur = live.current
      }
      const target = cur.items[Math.min(p, cur.items.length) - 1]
      if (target) scrollToKey(tryImageKey(target))
    } catch (error) {
      console.error('Failed to jump to image:', error)
    } finally {
      setJumping(false)
    }
  }

  // ------------------------------------------------------------------------------ touch

  const touch = useRef(null)
  const onTouchStart = (e) => {
    const t = e.target
    const control = t.closest?.('button, input, select, textarea, [role="slider"]')
    const allowed = t.closest?.('.gallery-menu-btn, .swipe-hint')
    if (window.innerWidth > 1024 || viewer || (control && !allowed)) {
      touch.current = null
      return
    }
    touch.current = { x: e.touches[0].clientX, y: e.touches[0].clientY }
  }
  const onTouchEnd = (e) => {
    if (!touch.current) return
    const end = e.changedTouches[0]
    const action = sidebarSwipeAction({ dx: end.clientX - touch.current.x, dy: end.clientY - touch.current.y, open: drawerOpen })
    touch.current = null
    if (action === 'open') setDrawerOpen(true)
    if (action === 'close') setDrawerOpen(false)
  }

  const viewerItem = viewerIndex >= 0 ? items[viewerIndex] : null
  const pageEnd = Math.min(page * perPage(), total)

  return (
    <div className="app" onTouchStart={onTouchStart} onTouchEnd={onTouchEnd}>
      <div className="main-container">
        {drawerOpen && <div className="sidebar-backdrop" onClick={() => setDrawerOpen(false)} />}
        {/* The sidebar mounts once the URL holds any restored filters, so its form starts from them. */}
        {ready && <Sidebar
          tags={tags}
          onTagClick={onSidebarTag}
          mobileOpen={drawerOpen}
          onClose={() => setDrawerOpen(false)}
          currentTags={filters.tags}
          selectedImage={viewerItem}
          onSearch={onSearch}
          initialRating={filters.rating}
          initialFavoritesOnly={filters.favorites}
          initialDirectoryId={filters.directory}
          initialLibraryId={filters.library}
          initialMinAge={filters.minAge}
          initialMaxAge={filters.maxAge}
          initialSort={filters.sort}
          initialTimeframe={filters.timeframe}
          initialFilename={filters.filename}
          initialResolution={filters.resolution}
          initialOrientation={filters.orientation}
          initialDuration={filters.duration}
          initialGroupByFolders={filters.groupByFolders}
          onToggleGroupByFolders={toggleGroup}
          total={total}
          stats={stats}
          lightboxMode={Boolean(viewer)}
          lightboxHover={viewerHover}
          onMouseLeave={() => setViewerHover(false)}
          onFamilyModeChange={() => {
            reloadFirst()
            loadTags()
          }}
        />}
        <main className="content with-sidebar">
          {!drawerOpen && !viewer && (
            <button type="button" className="gallery-menu-btn mobile-only" aria-label="Open menu" onClick={() => setDrawerOpen(true)}>☰</button>
          )}
          <div className="gallery-toolbar">
            {filters.folder && (
              <div className="folder-breadcrumb">
                <button type="button" className="folder-back" onClick={leaveFolder}>Folders</button>
                <span className="folder-current">{filters.folder === UNFILED ? 'Unfiled' : filters.folder}</span>
              </div>
            )}
            <button
              type="button"
              className={`selection-toggle${selecting ? ' active' : ''}`}
              title={selecting ? 'Exit selection mode' : 'Enter selection mode'}
              onClick={() => {
                if (selecting) clearSelection()
                setSelecting(!selecting)
              }}
            >
              {selecting ? 'Done' : 'Select'}
            </button>
            <input
              type="range" className="tile-size-slider" min={1} max={5} value={tileSize} title="Adjust tile size"
              onChange={(e) => setTileSize(Number(e.target.value))}
            />
            {total > 50 && !grouped && (
              <div className="jump-control">
                <button type="button" disabled={jumping || page <= 1} onClick={() => jumpTo(highestStart - JUMP_STEP)}>−{JUMP_STEP}</button>
                <span className="jump-range">{highestStart}–{pageEnd}</span>
                <input
                  type="number" min={1} max={total} placeholder={String(total)} value={jumpText}
                  onChange={(e) => setJumpText(e.target.value)}
                  onKeyDown={(e) => {
                    const n = Number(jumpText)
                    if (e.key === 'Enter' && Number.isInteger(n) && n >= 1 && n <= total) jumpTo(n)
                  }}
                />
                <button type="button" disabled={jumping || page * perPage() >= total} onClick={() => jumpTo(highestStart + JUMP_STEP)}>+{JUMP_STEP}</button>
              </div>
            )}
          </div>
          {showContinue && !grouped && <ContinueWatchingPanel onOpen={openItem} />}
          {items.length === 0 && !loading && ready ? (
            <div className="gallery-empty">
              <p>{grouped ? 'No folders found' : 'No images found'}</p>
              <p className="gallery-empty-hint">Try adjusting your search filters or add some directories to watch.</p>
            </div>
          ) : (
            <MasonryGrid
              images={items}
              onImageClick={openItem}
              onFolderClick={openFolder}
              onLoadMore={loadMore}
              loading={loading}
              hasMore={hasMore}
              onImageUpdate={reloadFirst}
              isSelectable={selecting}
              selectedImages={selected}
              onSelectImage={toggleSelected}
              tileSize={tileSize}
            />
          )}
        </main>
      </div>
      {selecting && selected.size > 0 && (
        <div className="batch-action-bar">
          <span className="batch-count">{selected.size} selected</span>
          {addons.has('auto-tagger') && (
            <button type="button" disabled={batchBusy} onClick={() => queueBatch(batchRetag, 'retagging', 'Batch retag failed')}>Retag</button>
          )}
          {addons.has('age-detector') && (
            <button type="button" disabled={batchBusy} onClick={() => queueBatch(batchAgeDetect, 'age detection', 'Batch age detection failed')}>
              Age Detect
            </button>
          )}
          <button type="button" disabled={batchBusy} onClick={openMove}>Move</button>
          <button type="button" disabled={batchBusy} onClick={() => setDialog({ kind: 'delete' })}>Delete</button>
          <button type="button" disabled={batchBusy} onClick={clearSelection}>Clear</button>
        </div>
      )}
      <BatchDialogs dialog={dialog} count={selected.size} busy={batchBusy} onMove={runMove} onDelete={runDelete} onClose={() => setDialog(null)} />
      {viewer && viewerIndex >= 0 && (
        <Suspense fallback={null}>
          <Lightbox
            images={items}
            currentIndex={viewerIndex}
            total={total}
            onClose={closeViewer}
            onNav={stepViewer}
            onImageUpdate={updateItem}
            onSidebarHover={setViewerHover}
            sidebarOpen={viewerHover}
            onDelete={deleteFromViewer}
          />
        </Suspense>
      )}
    </div>
  )
}

export default GalleryPage
