import { lazy, Suspense, useEffect, useRef, useState } from 'react'
import { FolderPlus, Menu } from 'lucide-react'
import { useNavigate } from 'react-router'
import MasonryGrid from '../components/MasonryGrid.jsx'
import Sidebar from '../components/Sidebar.jsx'
import ImportProgressBanner from '../components/ImportProgressBanner.jsx'
import { isSameDirectoryScope } from '../components/feed.js'
import BatchDialogs from './BatchDialogs.jsx'
import ContinueWatchingPanel from './ContinueWatchingPanel.jsx'
import BatchActionBar from './gallery/BatchActionBar.jsx'
import { CurationDialogs } from './gallery/CurationDialogs.jsx'
import GalleryToolbar from './gallery/GalleryToolbar.jsx'
import { useBatchActions } from './gallery/useBatchActions.js'
import { useCurationGame } from './gallery/useCurationGame.js'
import { useGalleryFeed } from './gallery/useGalleryFeed.js'
import { useGalleryQuery } from './gallery/useGalleryQuery.js'
import { useGallerySideData } from './gallery/useGallerySideData.js'
import { useGalleryViewer, viewerLocatorOf } from './gallery/useGalleryViewer.js'
import { useScanActivity } from './gallery/useScanActivity.js'
import { useSelection } from './gallery/useSelection.js'
import { useSidebarSwipe } from './gallery/useSidebarSwipe.js'
import { firstScreenShown } from './firstPage.js'
import { filtersNarrow, filtersToQuery, readTileSize, TILE_SIZE_KEY, toggleTagQuery, UNFILED } from './galleryQuery.js'
import { useLibraryEvents } from './useLibraryEvents.js'

const Lightbox = lazy(() => import('../components/Lightbox.jsx'))

// The screen at "/": the library as a masonry grid, filtered by the URL, loaded page by page and
// kept current while the library changes, with the viewer, the selection and its batch actions.
export function GalleryPage() {
  const { params, filters, ready, go, withQuery } = useGalleryQuery()
  const [tileSize, setTileSize] = useState(readTileSize)
  const [viewer, setViewer] = useState(() => viewerLocatorOf(window.history.state))
  const [selecting, setSelecting] = useState(false)
  const [drawerOpen, setDrawerOpen] = useState(false)
  const [viewerHover, setViewerHover] = useState(false)
  const [visible, setVisible] = useState(null)
  const toolbar = useRef(null)
  const side = useGallerySideData()
  const navigate = useNavigate()

  useEffect(() => localStorage.setItem(TILE_SIZE_KEY, String(tileSize)), [tileSize])

  const viewKey = `${params.toString()}|tile=${tileSize}`
  const feed = useGalleryFeed({
    filters, viewKey, ready, tileSize, viewer, onViewerGone: () => shown.drop(), onRefresh: side.loadStats,
  })
  const shown = useGalleryViewer({ viewer, setViewer, feed })
  useLibraryEvents(feed.onLibraryEvent)
  const selection = useSelection()
  const batch = useBatchActions({ items: feed.items, selection, reloadFirst: feed.reloadFirst })
  const game = useCurationGame({ items: feed.items, filters, onExit: feed.reloadFirst })
  const curating = game.active && !game.complete && Boolean(game.current)
  const swipe = useSidebarSwipe({ open: drawerOpen, setOpen: setDrawerOpen, disabled: Boolean(viewer) })
  const grouped = filters.groupByFolders && !filters.folder
  // An answer with nothing to show (or a failed one) is all of the first screen there is.
  const nothingYet = feed.answered && feed.items.length === 0
  useEffect(() => {
    if (nothingYet) firstScreenShown()
  }, [nothingYet])
  // Nothing found while a folder is still being scanned is not "nothing found" yet.
  const scan = useScanActivity({ watching: nothingYet, onScansEnded: feed.reloadFirst })
  const stillLoading = feed.items.length === 0 && (!feed.answered || scan !== 'idle')

  // ------------------------------------------------------------------ tags, search, folders

  const onTagClick = (tag) => go(toggleTagQuery(filters, tag))
  const onSidebarTag = (tag) => {
    setDrawerOpen(false)
    onTagClick(tag)
  }
  const onSearch = (tagsText, rating, sort, favorites, directory, minAge, maxAge, timeframe, filename, resolution, orientation, duration, library) => {
    const f = filters
    const keepFolder = f.folder && isSameDirectoryScope({ directoryId: f.directory, libraryId: f.library }, { directoryId: directory, libraryId: library })
    go(filtersToQuery({
      tags: tagsText, rating, favorites, sort, directory, library, minAge, maxAge, timeframe, filename, resolution,
      orientation, duration, groupByFolders: f.groupByFolders, folder: keepFolder ? f.folder : null,
    }))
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
  const toggleSelecting = () => {
    if (selecting) selection.clear()
    setSelecting(!selecting)
  }

  return (
    <div className="app" onTouchStart={swipe.onTouchStart} onTouchEnd={swipe.onTouchEnd}>
      <div className="main-container">
        {drawerOpen && <div className="sidebar-backdrop" onClick={() => setDrawerOpen(false)} />}
        {/* The sidebar mounts once the URL holds any restored filters, so its form starts from them. */}
        {ready && <Sidebar
          tags={side.tags}
          onTagClick={onSidebarTag}
          mobileOpen={drawerOpen}
          onClose={() => setDrawerOpen(false)}
          currentTags={filters.tags}
          selectedImage={shown.item}
          onSearch={onSearch}
          filters={filters}
          onToggleGroupByFolders={toggleGroup}
          total={feed.answered && !stillLoading ? feed.total : null}
          stats={side.stats}
          lightboxMode={Boolean(shown.item)}
          lightboxHover={viewerHover}
          onMouseLeave={() => setViewerHover(false)}
          onFamilyModeChange={() => {
            feed.reloadFirst()
            side.loadTags()
          }}
        />}
        <main className="content with-sidebar">
          <GalleryToolbar
            ref={toolbar}
            menuButton={!drawerOpen && !viewer && (
              <button type="button" className="gallery-menu-btn mobile-only" aria-label="Open menu" onClick={() => setDrawerOpen(true)}>
                <Menu aria-hidden="true" size={20} />
              </button>
            )}
            curationButton={side.addons.has('curation-game') && (
              <button
                type="button" className="curation-launch hover-hint" data-hint="Review matching media with Keep and Discard"
                aria-label="Open Curation Game" disabled={game.loading || game.busy} onClick={game.start}
              >
                Curation Game
              </button>
            )}
            folder={filters.folder}
            onLeaveFolder={leaveFolder}
            selecting={selecting}
            onToggleSelecting={toggleSelecting}
            tileSize={tileSize}
            onTileSize={setTileSize}
            showJump={feed.total > 50 && !grouped}
            feed={feed}
            visible={visible}
          />
          <ImportProgressBanner />
          {side.showContinue && !grouped && <ContinueWatchingPanel onOpen={shown.open} />}
          {stillLoading ? (
            <div className="gallery-loading" role="status">
              <span className="gallery-loading-spinner" aria-hidden="true" />
              <p>Loading...</p>
              {feed.answered && scan === 'scanning' && <p className="gallery-loading-hint">Scanning...</p>}
            </div>
          ) : feed.items.length === 0 && !feed.loading && ready ? (
            <div className="gallery-empty">
              <p>{grouped ? 'No folders found' : 'No images found'}</p>
              <p className="gallery-empty-hint">
                {filtersNarrow(filters)
                  ? 'Try adjusting your search filters or add some directories to watch.'
                  : 'Your library is empty. Add a folder to watch, and its pictures and videos appear here.'}
              </p>
              <button type="button" className="gallery-empty-add" onClick={() => navigate('/directories?add=folder')}>
                <FolderPlus aria-hidden="true" size={16} />
                Add a Folder
              </button>
            </div>
          ) : (
            <MasonryGrid
              images={feed.items}
              onImageClick={shown.open}
              onFolderClick={openFolder}
              onLoadMore={feed.loadMore}
              loading={feed.loading}
              hasMore={feed.hasMore}
              onImageUpdate={feed.reloadFirst}
              isSelectable={selecting}
              selectedImages={selection.selected}
              onSelectImage={selection.toggle}
              tileSize={tileSize}
              onVisibleRange={setVisible}
              coverRef={toolbar}
            />
          )}
        </main>
      </div>
      {selecting && selection.selected.size > 0 && (
        <BatchActionBar count={selection.selected.size} batch={batch} addons={side.addons} onClear={selection.clear} />
      )}
      <BatchDialogs
        dialog={batch.dialog} count={selection.selected.size} busy={batch.busy}
        onMove={batch.move} onDelete={batch.remove} onClose={batch.closeDialog}
      />
      <CurationDialogs game={game} />
      {curating && (
        <Suspense fallback={null}>
          <Lightbox
            images={game.queue}
            currentIndex={0}
            total={game.queue.length}
            onClose={game.exit}
            onNav={() => {}}
            onImageUpdate={game.updateImage}
            onSidebarHover={setViewerHover}
            sidebarOpen={viewerHover}
            curation={{ ...game, remaining: game.queued }}
          />
        </Suspense>
      )}
      {!curating && shown.list && (
        <Suspense fallback={null}>
          <Lightbox
            images={shown.list.images}
            currentIndex={shown.list.at}
            total={shown.list.total}
            onClose={shown.close}
            onNav={shown.step}
            onImageUpdate={shown.update}
            onSidebarHover={setViewerHover}
            sidebarOpen={viewerHover}
            onDelete={shown.removeShown}
          />
        </Suspense>
      )}
    </div>
  )
}

export default GalleryPage
