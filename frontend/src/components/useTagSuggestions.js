// The tag field's suggestions: the server's tags for what was typed, once typing pauses and
// from two letters on, without the tags already searched for. An answer for text that has
// changed since is dropped.
import { useEffect, useRef, useState } from 'react'
import { searchTags } from '../lib/api.js'

const DEBOUNCE_MS = 150

export function useDebouncedValue(value, delay) {
  const [settled, setSettled] = useState(value)
  useEffect(() => {
    const t = setTimeout(() => setSettled(value), delay)
    return () => clearTimeout(t)
  }, [value, delay])
  return settled
}

export function useTagSuggestions(text, activeTags) {
  const [suggestions, setSuggestions] = useState([])
  const query = useDebouncedValue(text, DEBOUNCE_MS)
  const latest = useRef(text)
  latest.current = text

  useEffect(() => {
    const q = query.trim()
    if (q.length < 2) {
      setSuggestions([])
      return
    }
    let stale = false
    searchTags(q, 10)
      .then((answer) => {
        if (stale || latest.current.trim() !== q) return
        const list = Array.isArray(answer) ? answer : answer?.tags || answer?.suggestions || []
        setSuggestions(list.filter((t) => !activeTags.includes(t.name)).slice(0, 8))
      })
      .catch((error) => {
        if (stale) return
        console.error('Tag search failed:', error)
        setSuggestions([])
      })
    return () => {
      stale = true
    }
    // activeTags changes are picked up on the next query
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query])
  return [suggestions, setSuggestions]
}
