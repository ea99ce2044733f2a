// A share link's session: its record (null until read) and why it could not be, and once it is
// read, each of the host's events handed to `onEvent` (the latest one given).
import { useEffect, useRef, useState } from 'react'
import { getShareInfo, subscribeToShareEvents } from '../lib/api.js'

export function useShareSession(token, onEvent) {
  const [info, setInfo] = useState(null)
  const [error, setError] = useState(null)
  const handler = useRef(onEvent)
  handler.current = onEvent

  useEffect(() => {
    let live = true
    getShareInfo(token)
      .then((data) => live && setInfo(data))
      .catch(() => live && setError('Session not found or expired'))
    return () => { live = false }
  }, [token])

  useEffect(() => {
    if (!info) return undefined
    return subscribeToShareEvents(token, (event) => handler.current(event))
  }, [info, token])

  return { info, error }
}
