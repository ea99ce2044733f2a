import { useEffect, useState } from 'react'
import { afterFirstScreen, firstScreenIsShown } from './firstPage.js'

// True once the gallery's first screen is drawn (see firstPage.js), from the first render on when
// it already was. What is shown only from then on does not hold up that screen: the first number
// written out in the reader's own format, for one, loads the browser's locale data, which takes
// tens of milliseconds.
export function useFirstScreenShown() {
  const [shown, setShown] = useState(firstScreenIsShown)
  useEffect(() => {
    if (shown) return undefined
    let alive = true
    afterFirstScreen().then(() => alive && setShown(true))
    return () => {
      alive = false
    }
  }, [shown])
  return shown
}
