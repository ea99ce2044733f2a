import { useEffect, useRef, useState } from 'react'

// A value a component reads from the server when it mounts, and again whenever `deps` change.
// Until the answer comes it is `initial`, and again after each change of `deps` unless `keep`
// asks to show the last answer until the next one; an answer that arrives after the component
// is gone, or after `deps` changed, is dropped. `load` may
// answer a plain value (nothing to ask for) or a promise; a failed promise keeps the value and
// is logged under `failure` when that is given. `loading` is true until the latest load settled.
// `setValue` lets the component change the value afterwards (its own edits, its own reloads).
export function useLoaded(load, deps, { initial = null, keep = false, failure } = {}) {
  const first = useRef(initial)
  const [value, setValue] = useState(first.current)
  const [loading, setLoading] = useState(true)
  useEffect(() => {
    let alive = true
    if (!keep) setValue(first.current)
    setLoading(true)
    let answer
    try {
      answer = Promise.resolve(load())
    } catch (error) {
      answer = Promise.reject(error)
    }
    answer
      .then(
        (loaded) => alive && setValue(loaded),
        (error) => failure && console.error(failure, error),
      )
      .finally(() => alive && setLoading(false))
    return () => {
      alive = false
    }
    // `deps` say when to load again; `load` is a new function at every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps)
  return [value, setValue, loading]
}
