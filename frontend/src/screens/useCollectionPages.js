import { useCallback, useEffect, useRef, useState } from 'react'
import {
  createCollection,
  deleteCollection,
  fetchCollection,
  fetchCollections,
  removeFromCollection,
  reorderCollectionItems,
  updateCollection,
} from '../lib/api.js'
import { useLoaded } from '../lib/useLoaded.js'

// The pages of one collection: page 1 at mount and whenever the id changes (replacing what was
// loaded), later pages appended. Each answer replaces the collection record.
export function useCollectionPages(collectionId) {
  const [collection, setCollection] = useState(null)
  const [images, setImages] = useState([])
  const [page, setPage] = useState(1)
  const [hasMore, setHasMore] = useState(false)
  const [loading, setLoading] = useState(true)
  // What the screen says when the collection could not be loaded at all.
  const [failure, setFailure] = useState(null)
  const busy = useRef(false)
  const current = useRef(collectionId)
  current.current = collectionId

  const load = useCallback(async (wanted, mode) => {
    if (busy.current && mode === 'append') return
    busy.current = true
    const asked = current.current
    try {
      const answer = await fetchCollection(asked, wanted)
      if (current.current !== asked) return
      const { images: pageImages = [], has_more: more = false, page: _p, per_page: _pp, ...record } = answer || {}
      setCollection(record)
      setFailure(null)
      setImages((list) => (mode === 'append' ? [...list, ...pageImages] : pageImages))
      setPage(wanted)
      setHasMore(Boolean(more))
    } catch (error) {
      console.error('Failed to load collection:', error)
      if (current.current === asked && mode !== 'append') {
        setFailure(error?.response?.status === 404 ? 'Collection not found' : 'The collection could not be loaded')
      }
    } finally {
      busy.current = false
      if (current.current === asked) setLoading(false)
    }
  }, [])

  useEffect(() => {
    setLoading(true)
    setImages([])
    setFailure(null)
    load(1, 'replace')
  }, [collectionId, load])

  const loadMore = useCallback(() => {
    if (hasMore && !loading) load(page + 1, 'append')
  }, [hasMore, loading, page, load])

  const reload = useCallback(() => load(1, 'replace'), [load])

  return { collection, setCollection, images, setImages, hasMore, loading, failure, loadMore, reload }
}

// Moves the entry at `index` by `delta` places; the list is unchanged when that leaves its ends.
export function moveEntry(list, index, delta) {
  const to = index + delta
  if (index < 0 || index >= list.length || to < 0 || to >= list.length) return list
  const next = [...list]
  const [entry] = next.splice(index, 1)
  next.splice(to, 0, entry)
  return next
}

// The one directory all entries come from, as a locator's origin; nothing when they are from
// several (or name none), in which case the image ids alone address the items.
export function sharedOrigin(entries) {
  let origin = null
  for (const e of entries) {
    if (e.directory_id == null) return null
    const here = { directoryId: Number(e.directory_id), libraryId: String(e.library_id ?? 'primary') }
    if (origin && (origin.directoryId !== here.directoryId || origin.libraryId !== here.libraryId)) return null
    origin = here
  }
  return origin
}

// The list of collections (empty until read; `loading` till then), with making one (put at the
// top of the list; `create` answers whether it was made) and deleting one. Failures are logged.
export function useCollectionList() {
  const [collections, setCollections, loading] = useLoaded(
    () => fetchCollections().then((answer) => answer?.collections || []),
    [],
    { initial: [], failure: 'Failed to load collections:' },
  )
  const [creating, setCreating] = useState(false)

  const create = async (name) => {
    setCreating(true)
    try {
      const made = await createCollection(name)
      setCollections((list) => [made, ...list])
      return true
    } catch (error) {
      console.error('Failed to create collection:', error)
      return false
    } finally {
      setCreating(false)
    }
  }

  const remove = async (id) => {
    try {
      await deleteCollection(id)
      setCollections((list) => list.filter((c) => c.id !== id))
    } catch (error) {
      console.error('Failed to delete:', error)
    }
  }

  return { collections, loading, creating, create, remove }
}

// Changes to one collection, shown at once on the pages `useCollectionPages` loaded: its name
// (`rename` answers whether the server took it), its order (put back when the server refuses)
// and taking an entry out of it. Failures are logged.
export function useCollectionEdits(collectionId, { images, setImages, setCollection }) {
  const rename = async (name) => {
    try {
      await updateCollection(collectionId, { name })
      setCollection((c) => ({ ...c, name }))
      return true
    } catch (error) {
      console.error('Failed to update name:', error)
      return false
    }
  }

  const move = async (index, delta) => {
    const next = moveEntry(images, index, delta)
    if (next === images) return
    const before = images
    setImages(next)
    try {
      await reorderCollectionItems(collectionId, next.map((e) => e.id), sharedOrigin(next))
    } catch (error) {
      console.error('Failed to reorder:', error)
      setImages(before)
    }
  }

  const remove = async (entry) => {
    try {
      await removeFromCollection(collectionId, [entry.id], sharedOrigin([entry]))
      setImages((list) => list.filter((e) => e !== entry))
      setCollection((c) => (c ? { ...c, item_count: Math.max(0, (c.item_count ?? 1) - 1) } : c))
    } catch (error) {
      console.error('Failed to remove:', error)
    }
  }

  return { rename, move, remove }
}
