import { useState } from 'react'
import { tryImageKey } from '../../lib/locators.js'
import { nextFrames } from './useGalleryFeed.js'
import { scrollToKey } from './useGalleryViewer.js'
import { useFirstScreenShown } from '../useFirstScreenShown.js'
import { formatCount } from '../../lib/format.js'

const JUMP_STEP = 100

// Jumps through a long list: the range of items now on screen, steps of 100 from the first of
// them and a typed position; pages up to the target are loaded one after the other. Before the
// grid has said what it shows, the range is that of the items loaded.
export function JumpControl({ feed, visible }) {
  const { total, live, loadPage, items } = feed
  const [jumping, setJumping] = useState(false)
  const [text, setText] = useState('')
  // The range joins the gallery's first screen once that is drawn.
  const rangeShown = useFirstScreenShown()
  const start = visible?.first ?? 1
  const end = Math.min(visible?.last ?? items.length, total)

  const jumpTo = async (position) => {
    const p = Math.min(Math.max(1, position), total)
    setJumping(true)
    try {
      let cur = live.current
      while (cur.items.length < p && cur.items.length < cur.total) {
        if (!(await loadPage(cur.page + 1, 'append'))) break
        await nextFrames()
        cur = live.current
      }
      const target = cur.items[Math.min(p, cur.items.length) - 1]
      if (target) scrollToKey(tryImageKey(target))
    } catch (error) {
      console.error('Failed to jump to image:', error)
    } finally {
      setJumping(false)
    }
  }

  return (
    <div className="jump-control">
      <button type="button" title={`Back ${JUMP_STEP} items`} disabled={jumping || start <= 1} onClick={() => jumpTo(start - JUMP_STEP)}>−{JUMP_STEP}</button>
      <span className="jump-range">{rangeShown && `${formatCount(start)}–${formatCount(end)} of ${formatCount(total)}`}</span>
      <label className="jump-label" htmlFor="gallery-jump-input">Go to</label>
      <input
        id="gallery-jump-input" aria-label="Go to item number" title="Type a position and press Enter"
        type="number" min={1} max={total} placeholder="#" value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          const n = Number(text)
          if (e.key === 'Enter' && Number.isInteger(n) && n >= 1 && n <= total) jumpTo(n)
        }}
      />
      <button type="button" disabled={jumping || end >= total} title={`Forward ${JUMP_STEP} items`} onClick={() => jumpTo(start + JUMP_STEP)}>+{JUMP_STEP}</button>
    </div>
  )
}

export default JumpControl
