import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react'
import { tryImageKey } from '../lib/locators.js'
import { firstScreenShown } from '../screens/firstPage.js'
import FolderItem from './FolderItem.jsx'
import MediaItem from './MediaItem.jsx'
import {
  columnCountFor, dealColumns, firstScreenTiles, gridColumnWidth, gridGutterFor, LOAD_MORE_START_MS, loadMoreDelay,
  maxColumnWidthFor, skeletonCounts,
} from './feed.js'

const LOAD_AHEAD_PX = 1500

function useWindowWidth() {
  const [width, setWidth] = useState(() => window.innerWidth)
  useEffect(() => {
    const onResize = () => setWidth(window.innerWidth)
    window.addEventListener('resize', onResize)
    return () => window.removeEventListener('resize', onResize)
  }, [])
  return width
}

const tileKey = (item) =>
  item._isFolder ? `folder-${item.path ?? '__unfiled__'}` : `${tryImageKey(item) ?? `id:${item.id}`}:${item.is_favorite ? 1 : 0}`

// The gallery's masonry of tiles with infinite scroll. It never fetches: it asks its owner
// through onLoadMore and backs off when loads fail. Selection is keyed by the image key.
export function MasonryGrid({
  images, onImageClick, onFolderClick, onLoadMore, loading, hasMore, onImageUpdate,
  isSelectable, selectedImages, onSelectImage, tileSize,
}) {
  const width = useWindowWidth()
  const columnCount = columnCountFor(width, tileSize)
  const { columns, heights } = useMemo(() => dealColumns(images, columnCount), [images, columnCount])
  const skeletons = useMemo(() => (loading && hasMore ? skeletonCounts(heights) : heights.map(() => 0)), [loading, hasMore, heights])

  // Where the grid starts and how wide it is, measured while it still waits for its first page,
  // so that page's first screen of tiles can be asked for at once.
  const container = useRef(null)
  const [frame, setFrame] = useState(null)
  useLayoutEffect(() => {
    const el = container.current
    if (!el) return
    const box = el.getBoundingClientRect()
    setFrame({ top: Math.max(0, box.top), width: el.clientWidth })
  }, [width])
  const firstScreen = useMemo(() => {
    // Without a measurement the whole window is taken as the grid's: the column estimate comes
    // out wider and the first screen is cut short, never longer.
    const columnWidth = gridColumnWidth(width, frame?.width ?? width, tileSize)
    const height = window.innerHeight - (frame?.top ?? 0)
    return firstScreenTiles(images, columns, columnWidth, height, gridGutterFor(width))
  }, [images, columns, tileSize, width, frame])

  // The first screen is drawn once each of its tiles has loaded or failed: what else the page
  // asks for waits for that (see firstPage.js).
  const drawn = useRef(false)
  const settledTiles = useRef(new Set())
  const firstKeys = useMemo(
    () => [...firstScreen].filter((i) => !images[i]?._isFolder).map((i) => tileKey(images[i])),
    [firstScreen, images],
  )
  const checkFirstScreen = useCallback(() => {
    if (drawn.current || images.length === 0) return
    if (firstKeys.every((k) => settledTiles.current.has(k))) {
      drawn.current = true
      firstScreenShown()
    }
  }, [firstKeys, images.length])
  useEffect(checkFirstScreen, [checkFirstScreen])
  const settledTile = useCallback((k) => {
    settledTiles.current.add(k)
    checkFirstScreen()
  }, [checkFirstScreen])

  const trigger = useRef(null)
  const observer = useRef(null)
  const timer = useRef(null)
  const delay = useRef(LOAD_MORE_START_MS)
  const state = useRef({ loading, hasMore, onLoadMore })
  state.current = { loading, hasMore, onLoadMore }

  const fire = useCallback(() => {
    if (!state.current.hasMore || state.current.loading) return
    clearTimeout(timer.current)
    timer.current = setTimeout(async () => {
      timer.current = null
      const { hasMore: more, loading: busy, onLoadMore: load } = state.current
      if (!more || busy || !load) return
      let ok = true
      try {
        ok = (await load()) !== false
      } catch {
        ok = false
      }
      delay.current = loadMoreDelay(delay.current, ok)
    }, delay.current)
  }, [])

  useEffect(() => {
    if (typeof IntersectionObserver === 'undefined') return undefined
    observer.current = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) fire()
      },
      { rootMargin: `0px 0px ${LOAD_AHEAD_PX}px 0px` },
    )
    return () => {
      observer.current?.disconnect()
      clearTimeout(timer.current)
    }
  }, [fire])

  // Re-observing makes a trigger that is still in range fire again.
  useEffect(() => {
    const el = trigger.current
    const obs = observer.current
    if (!el || !obs) return
    obs.unobserve(el)
    if (!loading) obs.observe(el)
  }, [images.length, loading, hasMore])

  const selected = selectedImages || new Set()

  return (
    <div className="masonry-container" ref={container} style={{ '--max-column-width': `${maxColumnWidthFor(tileSize)}px` }}>
      {images.length === 0 && !loading ? (
        <div className="masonry-empty">No images found</div>
      ) : (
        <div className="masonry-grid">
          {columns.map((indexes, c) => (
            <div className="masonry-column" key={c}>
              {indexes.map((i) => {
                const item = images[i]
                if (item._isFolder) return <FolderItem key={tileKey(item)} folder={item} onClick={onFolderClick} />
                const key = tryImageKey(item)
                const tile = tileKey(item)
                return (
                  <MediaItem
                    key={tile}
                    image={item}
                    useFullImage={tileSize === 5}
                    eager={firstScreen.has(i)}
                    onSettled={drawn.current ? undefined : () => settledTile(tile)}
                    onClick={onImageClick}
                    isSelectable={isSelectable}
                    isSelected={key !== null && selected.has(key)}
                    onSelect={onSelectImage}
                    onImageUpdate={onImageUpdate}
                  />
                )
              })}
              {Array.from({ length: skeletons[c] || 0 }, (_, s) => (
                <div className="masonry-skeleton" key={`skeleton-${s}`} />
              ))}
            </div>
          ))}
        </div>
      )}
      <div className="load-more-trigger" ref={trigger}>
        {loading && <div className="loading-spinner" />}
      </div>
    </div>
  )
}

export default MasonryGrid
