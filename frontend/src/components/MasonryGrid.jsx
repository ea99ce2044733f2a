import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react'
import { tryImageKey } from '../lib/locators.js'
import { firstScreenShown } from '../screens/firstPage.js'
import FolderItem from './FolderItem.jsx'
import MediaItem from './MediaItem.jsx'
import { arrowTarget, visibleRange } from './gridKeys.js'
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

// Which list positions have tiles on screen, told to `onVisibleRange` as {first, last}
// (one-based) whenever that changes; the tiles are watched as they come and go. A tile only
// under `coverRef` (the controls that stay above the grid) is not on screen.
function useVisibleRange(container, images, columns, onVisibleRange, coverRef) {
  const report = useRef(onVisibleRange)
  report.current = onVisibleRange
  const shown = useRef(new Set())
  const last = useRef('')
  const frame = useRef(0)
  useEffect(() => {
    const root = container.current
    if (!root || typeof IntersectionObserver === 'undefined' || !report.current) return undefined
    shown.current = new Set()
    const tell = () => {
      frame.current = 0
      const range = visibleRange(shown.current)
      const text = JSON.stringify(range)
      if (text === last.current) return
      last.current = text
      report.current?.(range)
    }
    const covered = Math.max(0, Math.round(coverRef?.current?.getBoundingClientRect().bottom ?? 0))
    const observer = new IntersectionObserver((entries) => {
      for (const e of entries) {
        const p = Number(e.target.dataset.position)
        if (e.isIntersecting) shown.current.add(p)
        else shown.current.delete(p)
      }
      if (!frame.current) frame.current = requestAnimationFrame(tell)
    }, { rootMargin: `-${covered}px 0px 0px 0px` })
    root.querySelectorAll('.masonry-grid [data-position]').forEach((el) => observer.observe(el))
    return () => {
      observer.disconnect()
      cancelAnimationFrame(frame.current)
      frame.current = 0
    }
  }, [container, images, columns, coverRef])
}

// The gallery's masonry of tiles with infinite scroll. It never fetches: it asks its owner
// through onLoadMore and backs off when loads fail. Selection is keyed by the image key. The
// keyboard reaches the grid as one Tab stop, its last focused tile (the first at start); the
// arrow keys move between tiles and Enter opens one.
export function MasonryGrid({
  images, onImageClick, onFolderClick, onLoadMore, loading, hasMore, onImageUpdate,
  isSelectable, selectedImages, onSelectImage, tileSize, onVisibleRange, coverRef,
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

  useVisibleRange(container, images, columns, onVisibleRange, coverRef)
  const [focusPosition, setFocusPosition] = useState(0)
  const tabStop = focusPosition < images.length ? focusPosition : 0
  const onGridKey = (e) => {
    if (!e.key.startsWith('Arrow')) return
    const from = Number(e.target?.dataset?.position)
    if (!Number.isInteger(from)) return
    const tileAt = (p) => container.current?.querySelector(`.masonry-grid [data-position="${p}"]`)
    const centre = (p) => {
      const box = tileAt(p)?.getBoundingClientRect()
      return box ? box.top + box.height / 2 : 0
    }
    const to = arrowTarget(columns, from, e.key, centre)
    e.preventDefault()
    if (to === null) return
    setFocusPosition(to)
    tileAt(to)?.focus()
    tileAt(to)?.scrollIntoView({ block: 'nearest' })
  }
  const onGridFocus = (e) => {
    const p = Number(e.target?.dataset?.position)
    if (Number.isInteger(p)) setFocusPosition(p)
  }

  return (
    <div className="masonry-container" ref={container} style={{ '--max-column-width': `${maxColumnWidthFor(tileSize)}px` }}>
      {images.length === 0 && !loading ? (
        <div className="masonry-empty">No images found</div>
      ) : (
        <div className="masonry-grid" onKeyDown={onGridKey} onFocus={onGridFocus}>
          {columns.map((indexes, c) => (
            <div className="masonry-column" key={c}>
              {indexes.map((i) => {
                const item = images[i]
                const stop = i === tabStop ? 0 : -1
                if (item._isFolder) return <FolderItem key={tileKey(item)} folder={item} onClick={onFolderClick} position={i} tabIndex={stop} />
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
                    position={i}
                    tabIndex={stop}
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
