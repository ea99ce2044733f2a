import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { useNavigate, useParams } from 'react-router'
import MasonryGrid from '../components/MasonryGrid.jsx'
import { getMediaUrl } from '../lib/apiClient.js'
import { isSameImage, patchImageInList, tryImageLocator } from '../lib/locators.js'
import PageFrame from './PageFrame.jsx'
import { useCollectionEdits, useCollectionPages } from './useCollectionPages.js'
import './collections.css'
import { plural } from '../lib/format.js'

const Lightbox = lazy(() => import('../components/Lightbox.jsx'))

// The arrange view: the loaded items in order, each movable and removable.
function ArrangeList({ entries, onMove, onRemove }) {
  return (
    <ol className="collection-arrange">
      {entries.map((e, i) => {
        const label = e.filename || `#${e.id}`
        return (
          <li key={`${e.library_id ?? ''}:${e.directory_id ?? ''}:${e.id}`} className="arrange-item">
            {e.thumbnail_url ? <img src={getMediaUrl(e.thumbnail_url)} alt="" /> : <span className="arrange-missing">?</span>}
            <span className="arrange-name">{label}</span>
            <button type="button" aria-label={`Move ${label} up`} disabled={i === 0} onClick={() => onMove(i, -1)}>↑</button>
            <button type="button" aria-label={`Move ${label} down`} disabled={i === entries.length - 1} onClick={() => onMove(i, 1)}>↓</button>
            <button type="button" aria-label={`Remove ${label}`} onClick={() => onRemove(e)}>Remove</button>
          </li>
        )
      })}
    </ol>
  )
}

// One collection, page by page, with renaming, arranging and the viewer.
export function CollectionDetailPage() {
  const { id } = useParams()
  const navigate = useNavigate()
  const pages = useCollectionPages(id)
  const { collection, images: entries, setImages: setEntries, hasMore, loading, failure, loadMore } = pages
  const { rename, move, remove } = useCollectionEdits(id, pages)
  const [viewer, setViewer] = useState(null)
  const [editing, setEditing] = useState(false)
  const [nameText, setNameText] = useState('')
  const [arranging, setArranging] = useState(false)
  const nameField = useRef(null)

  // Entries the server could not resolve carry their id alone: the grid shows the others.
  const shown = useMemo(
    () => entries.filter((e) => tryImageLocator(e)).map((e) => ({ original_filename: e.filename, ...e })),
    [entries],
  )
  const viewerIndex = viewer ? shown.findIndex((i) => isSameImage(i, viewer)) : -1

  useEffect(() => {
    if (editing) nameField.current?.focus()
  }, [editing])

  const openItem = useCallback((item) => {
    const locator = tryImageLocator(item)
    if (!locator) return
    window.history.pushState({ ...window.history.state, lightbox: true, locator }, '')
    setViewer(locator)
  }, [])
  const closeViewer = useCallback(() => {
    if (window.history.state?.lightbox) window.history.back()
    else setViewer(null)
  }, [])
  useEffect(() => {
    const onPop = (e) => {
      if (!e.state?.lightbox) setViewer(null)
    }
    window.addEventListener('popstate', onPop)
    return () => window.removeEventListener('popstate', onPop)
  }, [])
  const stepViewer = useCallback((delta) => {
    const next = shown[viewerIndex + delta]
    if (viewerIndex >= 0 && next) setViewer(tryImageLocator(next))
  }, [shown, viewerIndex])
  // An image deleted from the library leaves the page; the viewer shows its neighbour.
  const deleteFromViewer = useCallback((locator) => {
    const rest = shown.filter((i) => !isSameImage(i, locator))
    setEntries((list) => list.filter((e) => !isSameImage(e, locator)))
    if (rest.length === 0) closeViewer()
    else setViewer(tryImageLocator(rest[Math.min(viewerIndex, rest.length - 1)]))
  }, [shown, viewerIndex, setEntries, closeViewer])
  const updateItem = useCallback((locator, patch) => {
    if (locator) setEntries((list) => patchImageInList(list, locator, patch))
  }, [setEntries])

  const saveName = async () => {
    const trimmed = nameText.trim()
    if (!trimmed) return
    if (await rename(trimmed)) setEditing(false)
  }

  return (
    <PageFrame>
      <div className="collection-detail-header">
        <button type="button" className="collection-back" onClick={() => navigate('/collections')}>Back</button>
        {editing ? (
          <div className="collection-name-editor">
            <input
              ref={nameField}
              type="text"
              value={nameText}
              aria-label="Collection name"
              onChange={(e) => setNameText(e.target.value)}
              onKeyDown={(e) => e.key === 'Enter' && saveName()}
            />
            <button type="button" onClick={saveName}>Save</button>
          </div>
        ) : (
          <h1
            className="collection-title"
            onClick={() => {
              if (!collection) return
              setNameText(collection.name)
              setEditing(true)
            }}
          >
            {collection ? collection.name : failure ?? 'Loading...'}
            {collection && <small> ({plural(collection.item_count, 'item')})</small>}
          </h1>
        )}
        {entries.length > 0 && (
          <button type="button" className="collection-arrange-toggle" aria-pressed={arranging} onClick={() => setArranging((a) => !a)}>
            {arranging ? 'Done' : 'Arrange'}
          </button>
        )}
      </div>
      {loading ? (
        <p className="collections-status">Loading...</p>
      ) : failure && !collection ? (
        <p className="collections-status" role="alert">{failure}</p>
      ) : entries.length === 0 ? (
        <div className="collections-empty">
          <p>Empty collection</p>
          <p>Add images from the gallery lightbox.</p>
        </div>
      ) : arranging ? (
        <ArrangeList entries={entries} onMove={move} onRemove={remove} />
      ) : (
        <MasonryGrid images={shown} onImageClick={openItem} onLoadMore={loadMore} loading={loading} hasMore={hasMore} tileSize={3} />
      )}
      {viewer && viewerIndex >= 0 && (
        <Suspense fallback={null}>
          <Lightbox
            images={shown}
            currentIndex={viewerIndex}
            total={shown.length}
            onClose={closeViewer}
            onNav={stepViewer}
            onImageUpdate={updateItem}
            onDelete={deleteFromViewer}
          />
        </Suspense>
      )}
    </PageFrame>
  )
}

export default CollectionDetailPage
