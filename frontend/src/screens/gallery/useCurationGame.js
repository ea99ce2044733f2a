import { useCallback, useMemo, useRef, useState } from 'react'
import { discardForCuration, fetchImages, restoreCurationDiscard, setFavorite, unfavoriteCurationItems } from '../../lib/api.js'
import { isSameImage } from '../../lib/locators.js'
import toast from '../../lib/toast.js'
import {
  createActionLock, curationCandidates, curationProgress, curationQuery, DUMPSTER_KEY, mergeCurationQueue,
  readCurationGoal, recordCurationDecision, revertCurationDecision,
} from './curationGame.js'
import { errorDetail } from '../../lib/apiClient.js'

const INITIAL = {
  active: false, query: null, queue: [], queued: 0, lastAction: null, processed: 0, loading: false, busy: false, complete: false,
  refillError: null, matchingFavoriteCount: 0, keptBefore: false,
}
const listOf = (answer) => answer?.images || answer?.items || []
// How many items are still to decide: the query's whole count (a decided item drops out of it),
// never fewer than the queue holds.
export const queuedCount = (queue, answer) => Math.max(queue.length, Number(answer?.total) || 0)

// The curation game of the gallery: walk the view's non-favourite items one at a time and keep
// (favourite) or discard (moved to the dumpster) each; one decision can be undone. Every action
// takes the one lock first and is ignored while another holds it.
export function useCurationGame({ items, filters, onExit }) {
  const [state, setState] = useState(INITIAL)
  const [gestureVersion, setGestureVersion] = useState(0)
  const lock = useRef(null)
  if (!lock.current) lock.current = createActionLock()
  const live = useRef(state)
  live.current = state

  const refill = useCallback(async (query, queue, lastAction) => {
    const page = await fetchImages(query)
    const merged = mergeCurationQueue(queue, listOf(page))
    if (merged.length > 0) {
      setState((s) => ({
        ...s, queue: merged, queued: queuedCount(merged, page), lastAction, loading: false, busy: false, complete: false, refillError: null,
      }))
      return
    }
    const favourites = await fetchImages({ ...query, favorites_only: true, exclude_favorites: false, page: 1, per_page: 1 })
    setState((s) => ({
      ...s, queue: [], queued: 0, complete: true, loading: false, busy: false, lastAction: lastAction ?? s.lastAction,
      matchingFavoriteCount: Number(favourites?.total) || 0,
    }))
  }, [])
  const failed = (text, error) => {
    toast.error(`${text}: ${errorDetail(error)}`)
    setState((s) => ({ ...s, busy: false, loading: false, refillError: errorDetail(error) }))
  }

  const start = useCallback(async () => {
    if (!lock.current.tryAcquire()) return
    const query = curationQuery(filters)
    const queue = curationCandidates(items)
    setState({ ...INITIAL, active: true, loading: true, busy: true, query, queue, queued: queue.length })
    try {
      await refill(query, queue, null)
    } catch (error) {
      failed('Could not start Curation Game', error)
    } finally {
      lock.current.release()
    }
  }, [filters, items, refill])

  const decide = useCallback(async (kind) => {
    if (!lock.current.tryAcquire()) return
    const s = live.current
    const item = s.queue[0]
    if (!item) {
      lock.current.release()
      return
    }
    setState((c) => ({ ...c, busy: true }))
    try {
      if (kind === 'keep') await setFavorite(item, true)
      else await discardForCuration(item, localStorage.getItem(DUMPSTER_KEY) || null)
    } catch (error) {
      toast.error(`${kind === 'keep' ? 'Keep' : 'Discard'} failed: ${errorDetail(error)}`)
      setState((c) => ({ ...c, busy: false }))
      lock.current.release()
      return
    }
    let countedDate = null
    try {
      countedDate = recordCurationDecision()
    } catch (error) {
      toast.error(`Decision saved, but progress could not be recorded: ${errorDetail(error)}`)
    }
    const lastAction = { kind, item, countedDate }
    const queue = s.queue.slice(1)
    setState((c) => ({
      ...c, queue, queued: Math.max(queue.length, c.queued - 1), lastAction, processed: c.processed + 1, busy: true, loading: true,
      complete: false, refillError: null,
    }))
    if (kind === 'keep' && !s.keptBefore) {
      toast.success(`Kept: ${item.original_filename || item.filename || 'the item'} is now a favorite`, 2500)
      setState((c) => ({ ...c, keptBefore: true }))
    }
    setGestureVersion((v) => v + 1)
    try {
      await refill(s.query, queue, lastAction)
    } catch (error) {
      failed('Could not load the next curation item', error)
    } finally {
      lock.current.release()
    }
  }, [refill])

  const undo = useCallback(async () => {
    if (!lock.current.tryAcquire()) return
    const last = live.current.lastAction
    if (!last) {
      lock.current.release()
      return
    }
    setState((c) => ({ ...c, busy: true }))
    try {
      if (last.kind === 'keep') await setFavorite(last.item, false)
      else await restoreCurationDiscard(last.item)
      if (last.countedDate) {
        try {
          revertCurationDecision(last.countedDate)
        } catch (error) {
          toast.error(`Undo succeeded, but progress could not be updated: ${errorDetail(error)}`)
        }
      }
      setGestureVersion((v) => v + 1)
      setState((c) => ({
        ...c, queue: [last.item, ...c.queue], queued: c.queued + 1, lastAction: null, processed: Math.max(0, c.processed - 1), busy: false,
        loading: false, complete: false, refillError: null,
      }))
    } catch (error) {
      toast.error(`Undo failed: ${errorDetail(error)}`)
      setState((c) => ({ ...c, busy: false }))
    } finally {
      lock.current.release()
    }
  }, [])

  const retryRefill = useCallback(async () => {
    if (!lock.current.tryAcquire()) return
    const s = live.current
    if (!s.query) {
      lock.current.release()
      return
    }
    setState((c) => ({ ...c, busy: true, loading: true, refillError: null }))
    try {
      await refill(s.query, s.queue, s.lastAction)
    } catch (error) {
      failed('Could not resume Curation Game', error)
    } finally {
      lock.current.release()
    }
  }, [refill])

  const unfavoriteAllAndRestart = useCallback(async () => {
    if (!lock.current.tryAcquire()) return
    const query = live.current.query
    if (!query) {
      lock.current.release()
      return
    }
    setState((c) => ({ ...c, busy: true }))
    try {
      for (;;) {
        const page = listOf(await fetchImages({ ...query, favorites_only: true, exclude_favorites: false, page: 1, per_page: 400 }))
        if (page.length === 0) break
        await unfavoriteCurationItems(page)
      }
      setState({ ...INITIAL, active: true, query, loading: true, busy: true })
      await refill(query, [], null)
    } catch (error) {
      failed('Could not restart', error)
    } finally {
      lock.current.release()
    }
  }, [refill])

  const updateImage = useCallback((locator, patch) => {
    setState((c) => ({
      ...c,
      queue: c.queue.map((i) => (isSameImage(i, locator) ? { ...i, ...patch } : i)),
      lastAction: c.lastAction && isSameImage(c.lastAction.item, locator) ? { ...c.lastAction, item: { ...c.lastAction.item, ...patch } } : c.lastAction,
    }))
  }, [])

  const exit = useCallback(() => {
    if (live.current.busy) return
    setState(INITIAL)
    lock.current.release()
    onExit?.()
  }, [onExit])

  const goal = useMemo(() => readCurationGoal(), [gestureVersion, state.active]) // eslint-disable-line react-hooks/exhaustive-deps
  const progress = useMemo(() => curationProgress(goal), [goal, gestureVersion])

  return {
    ...state, current: state.queue[0] ?? null, goal, progress, gestureVersion,
    start, keep: () => decide('keep'), discard: () => decide('discard'), undo, retryRefill, unfavoriteAllAndRestart, updateImage, exit,
  }
}
