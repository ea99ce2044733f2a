// What the viewer does to the shown item through the server: favourite and rating (shown at
// once, taken back when refused), deletion behind its dialog, and copy and paste through the
// clipboard. `shownKey` holds the key of the item on screen: an answer for an item the viewer
// has left is not shown on the next one.
import { useCallback, useEffect, useState } from 'react'
import { deleteImage, fetchImage, getMediaUrl, setImageRating, toggleFavorite } from '../../lib/api.js'
import { errorDetail } from '../../lib/apiClient.js'
import { copyImage } from '../../lib/clipboard.js'
import toast from '../../lib/toast.js'
import { pasteImageInto } from '../pasteImage.js'

const COPY_TOAST_MS = 1500

export function useLightboxActions({ item, locator, locatorKey, inLibrary, video, shownKey, onImageUpdate, onDelete }) {
  const [busy, setBusy] = useState(false)
  const [favorite, setFavorite] = useState(Boolean(item?.is_favorite))
  const [rating, setRating] = useState(item?.rating ?? null)
  const [confirmOpen, setConfirmOpen] = useState(false)
  const [deletionFiles, setDeletionFiles] = useState(null)
  // The dialog starts on removing the record only: the user's file goes only once asked for.
  const [deleteFiles, setDeleteFiles] = useState(false)
  const [focused, setFocused] = useState(0)
  const [copyState, setCopyState] = useState(null)

  useEffect(() => setFavorite(Boolean(item?.is_favorite)), [item?.is_favorite, locatorKey])
  useEffect(() => setRating(item?.rating ?? null), [item?.rating, locatorKey])

  useEffect(() => {
    if (!copyState) return undefined
    const t = setTimeout(() => setCopyState(null), COPY_TOAST_MS)
    return () => clearTimeout(t)
  }, [copyState])

  // A change shown at once and taken back when refused: `next` shows while `request` runs, then
  // the value `read` from its answer, on the item still on screen and to `onImageUpdate` as
  // `field`.
  const shownAtOnce = useCallback(async ({ before, next, show, request, read, field, failure }) => {
    if (!locator || busy) return
    const forKey = shownKey.current
    setBusy(true)
    show(next)
    try {
      const now = read(await request(locator))
      if (shownKey.current === forKey) show(now)
      onImageUpdate?.(locator, { [field]: now })
    } catch (error) {
      console.error(failure, error)
      if (shownKey.current === forKey) show(before)
    } finally {
      setBusy(false)
    }
  }, [locator, busy, onImageUpdate])

  const runToggleFavorite = useCallback(() => shownAtOnce({
    before: favorite, next: !favorite, show: setFavorite, request: toggleFavorite,
    read: (answer) => Boolean(answer?.is_favorite), field: 'is_favorite', failure: '[Viewer] Failed to toggle favorite:',
  }), [shownAtOnce, favorite])

  const chooseRating = useCallback((next) => shownAtOnce({
    before: rating, next, show: setRating, request: (target) => setImageRating(target, next),
    read: (answer) => answer?.rating ?? next, field: 'rating', failure: '[Viewer] Failed to set rating:',
  }), [shownAtOnce, rating])

  // The dialog names the files that will go: the image's record lists every path it has.
  const openDelete = useCallback(() => {
    if (!inLibrary) return
    setFocused(0)
    setDeleteFiles(false)
    setConfirmOpen(true)
    setDeletionFiles(null)
    if (!locator) return
    const forKey = shownKey.current
    fetchImage(locator)
      .then((detail) => {
        const paths = (detail?.files || []).map((f) => f?.path).filter(Boolean)
        if (shownKey.current === forKey) setDeletionFiles(paths)
      })
      .catch((error) => {
        console.warn('[Viewer] Could not list the files of the image:', error)
        if (shownKey.current === forKey) setDeletionFiles([])
      })
  }, [locator, inLibrary])
  const cancelDelete = useCallback(() => setConfirmOpen(false), [])
  const confirmDelete = useCallback(async () => {
    if (!locator || busy) return
    setBusy(true)
    try {
      await deleteImage(locator, deleteFiles)
      setConfirmOpen(false)
      onDelete?.(locator)
    } catch (error) {
      toast.error(`Failed to delete image: ${errorDetail(error)}`)
    } finally {
      setBusy(false)
    }
  }, [locator, busy, deleteFiles, onDelete])

  const copy = useCallback(async () => {
    if (video || !item?.url) {
      setCopyState('error')
      return
    }
    try {
      await copyImage(getMediaUrl(item.url))
      setCopyState('success')
    } catch (error) {
      console.error('[Viewer] Copy failed:', error)
      setCopyState('error')
    }
  }, [video, item?.url])

  const paste = useCallback(() => pasteImageInto(item?.directory_id, onImageUpdate, errorDetail), [item?.directory_id, onImageUpdate])

  return {
    busy, favorite, rating, confirmOpen, deletionFiles, deleteFiles, setDeleteFiles, focused, setFocused, copyState,
    runToggleFavorite, chooseRating, openDelete, cancelDelete, confirmDelete, copy, paste,
  }
}
