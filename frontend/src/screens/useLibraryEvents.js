import { useEffect, useRef } from 'react'
import { subscribeToLibraryEvents } from '../lib/api.js'

// The library's event stream while a screen is shown: the stream is joined once per mount and
// each event goes to the latest `onEvent`, so a screen may pass a fresh handler every render.
export function useLibraryEvents(onEvent) {
  const handler = useRef(onEvent)
  handler.current = onEvent
  useEffect(() => subscribeToLibraryEvents((event) => handler.current?.(event)), [])
}

// A call that many events in a row ask for runs once for the burst: `ms` after the first request,
// the requests meanwhile joining it. A pending call is dropped when the screen goes.
export function useSettledCall(call, ms) {
  const latest = useRef(call)
  latest.current = call
  const timer = useRef(null)
  useEffect(() => () => clearTimeout(timer.current), [])
  const request = useRef(() => {
    if (timer.current) return
    timer.current = setTimeout(() => {
      timer.current = null
      latest.current?.()
    }, ms)
  })
  return request.current
}
