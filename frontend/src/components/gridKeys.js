// Moving through the masonry with the keyboard. `columns` lists each column's item positions
// from top to bottom, as the grid deals them; `centre(position)` answers a tile's vertical
// centre on the page. Up and Down go to the tile above or below in the same column; Left and
// Right to the tile of the nearest column on that side whose centre is closest to the current
// one's, so the focus keeps its height. Answers the position, or null at an edge.
export function arrowTarget(columns, current, key, centre) {
  const c = columns.findIndex((column) => column.includes(current))
  if (c < 0) return null
  const column = columns[c]
  const row = column.indexOf(current)
  if (key === 'ArrowUp') return row > 0 ? column[row - 1] : null
  if (key === 'ArrowDown') return row < column.length - 1 ? column[row + 1] : null
  const step = key === 'ArrowLeft' ? -1 : key === 'ArrowRight' ? 1 : 0
  if (step === 0) return null
  const height = centre(current)
  for (let n = c + step; n >= 0 && n < columns.length; n += step) {
    if (columns[n].length === 0) continue
    let best = columns[n][0]
    for (const p of columns[n]) if (Math.abs(centre(p) - height) < Math.abs(centre(best) - height)) best = p
    return best
  }
  return null
}

// The first and last list positions (one-based) among the tiles now on screen, or null.
export function visibleRange(positions) {
  let first = Infinity
  let last = -Infinity
  for (const p of positions) {
    if (p < first) first = p
    if (p > last) last = p
  }
  return Number.isFinite(first) ? { first: first + 1, last: last + 1 } : null
}
