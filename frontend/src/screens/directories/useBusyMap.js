import { useCallback, useState } from 'react'

// Which directories an action is running for, by directory key: [map, set one, set many].
export function useBusyMap() {
  const [map, setMap] = useState({})
  const setMany = useCallback((keys, on) => setMap((m) => {
    const next = { ...m }
    for (const key of keys) {
      if (on) next[key] = true
      else delete next[key]
    }
    return next
  }), [])
  const set = useCallback((key, on) => setMany([key], on), [setMany])
  return [map, set, setMany]
}
