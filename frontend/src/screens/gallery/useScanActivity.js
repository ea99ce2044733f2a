import { useEffect, useRef, useState } from 'react'
import { getQueueStatus, subscribeToLibraryEvents } from '../../lib/api.js'

// How often the queue is asked again while a scan runs and the gallery still has nothing.
export const SCAN_POLL_MS = 2000
const SCAN_TASK = 'scan_directory'

// Whether the queue's answer holds a scan of a watched folder, waiting or running.
export function scanBusy(answer) {
  return Number(answer?.pending_by_type?.[SCAN_TASK]) > 0
}

function concernsScans(event) {
  if (event?.type === 'directory_added') return true
  return ['task_started', 'task_updated', 'task_completed'].includes(event?.type) && event?.data?.task_type === SCAN_TASK
}

// Whether a scan of a watched folder is waiting or running, so that an empty gallery says it is
// still loading rather than that nothing was found. Asked only while `watching` (the gallery's
// answer was empty): the queue at once, then on the scans' task events and every SCAN_POLL_MS
// while a scan is under way. When the scans end, `onScansEnded` asks the list again and the
// gallery keeps loading until that answer is in. Answers "checking", "scanning" or "idle".
export function useScanActivity({ watching, onScansEnded }) {
  const [state, setState] = useState('checking')
  const ended = useRef(onScansEnded)
  ended.current = onScansEnded

  useEffect(() => {
    if (!watching) {
      setState('checking')
      return undefined
    }
    let alive = true
    let timer = null
    let asking = false
    let again = false
    let seenBusy = false
    const ask = async () => {
      clearTimeout(timer)
      timer = null
      if (asking) {
        again = true
        return
      }
      asking = true
      let busy = false
      try {
        busy = scanBusy(await getQueueStatus())
      } catch {
        // A queue that cannot be read tells nothing: the gallery shows what the list said.
      }
      if (alive && busy) {
        seenBusy = true
        setState('scanning')
      } else if (alive && seenBusy) {
        // The scans have just ended: what they found is asked for before the gallery says anything.
        seenBusy = false
        await ended.current?.()
      }
      asking = false
      if (!alive) return
      if (again) {
        again = false
        ask()
      } else if (busy) {
        timer = setTimeout(ask, SCAN_POLL_MS)
      } else {
        setState('idle')
      }
    }
    ask()
    const off = subscribeToLibraryEvents((event) => {
      if (concernsScans(event)) ask()
    })
    return () => {
      alive = false
      clearTimeout(timer)
      off()
    }
  }, [watching])

  return watching ? state : 'idle'
}
