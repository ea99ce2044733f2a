import { useCallback, useEffect, useMemo, useRef, useState } from 'react'
import { useNavigate, useSearchParams } from 'react-router'
import { FILTERS_KEY, filtersToSaved, parseGalleryQuery, savedQueryFor } from '../galleryQuery.js'

// The gallery's filters as the URL holds them, with `go` to a new query (a search that changes
// nothing adds no history entry). Saved filters fill a bare "/" first: `ready` turns true once the
// URL carries them (at once when there is nothing to restore), and the filters are saved from then on.
export function useGalleryQuery() {
  const [params] = useSearchParams()
  const navigate = useNavigate()
  const filters = useMemo(() => parseGalleryQuery(params), [params])
  const [savedQuery] = useState(() => savedQueryFor(params))
  const [ready, setReady] = useState(savedQuery === null)
  const restoring = useRef(false)

  const go = useCallback((query) => {
    const search = query.toString()
    if (search === new URLSearchParams(window.location.search).toString()) return
    navigate({ pathname: '/', search: search ? `?${search}` : '' })
  }, [navigate])

  useEffect(() => {
    if (savedQuery === null) return
    restoring.current = true
    go(savedQuery)
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [])

  useEffect(() => {
    if (restoring.current && params.toString()) {
      restoring.current = false
      setReady(true)
    }
  }, [params])

  useEffect(() => {
    if (ready) localStorage.setItem(FILTERS_KEY, JSON.stringify(filtersToSaved(filters)))
  }, [ready, filters])

  // A change of the current query through `change` (a function of a copy of it).
  const withQuery = useCallback((change) => {
    const q = new URLSearchParams(params)
    change(q)
    go(q)
  }, [params, go])

  return { params, filters, ready, go, withQuery }
}
