import { useCallback, useState } from 'react'
import { tryImageKey, tryImageLocator } from '../../lib/locators.js'

// The gallery's selection: a set of image keys, with the locators of the selected images among
// a list for the batch actions.
export function useSelection() {
  const [selected, setSelected] = useState(() => new Set())
  const toggle = useCallback((key) => {
    if (!key) return
    setSelected((s) => {
      const next = new Set(s)
      if (next.has(key)) next.delete(key)
      else next.add(key)
      return next
    })
  }, [])
  const clear = useCallback(() => setSelected(new Set()), [])
  const locatorsIn = useCallback(
    (items) => items.filter((i) => selected.has(tryImageKey(i))).map(tryImageLocator).filter(Boolean),
    [selected],
  )
  return { selected, toggle, clear, locatorsIn }
}
