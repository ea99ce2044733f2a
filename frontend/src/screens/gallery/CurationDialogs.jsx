import { formatCount } from '../../lib/format.js'

// The curation game's dialogs over the gallery: a refill that failed, the wait for the next item,
// and the end of the run.
export function CurationDialogs({ game }) {
  if (!game.active) return null
  if (game.complete) {
    const count = game.matchingFavoriteCount
    return (
      <div className="modal-overlay curation-dialog">
        <div className="modal" role="dialog" aria-label="No more media left to curate">
          <h3>No more media left to curate</h3>
          <p>You’ve reviewed every non-favorited image and video in this view.</p>
          {count > 0 && <p>Unfavorite all {formatCount(count)} matching items and start another curation run?</p>}
          <div className="modal-actions">
            {game.lastAction && <button type="button" disabled={game.busy} onClick={game.undo}>Undo Last</button>}
            <button type="button" disabled={game.busy} onClick={game.exit}>Done</button>
            {count > 0 && (
              <button type="button" disabled={game.busy} onClick={game.unfavoriteAllAndRestart}>
                {game.busy ? 'Resetting…' : 'Unfavorite & Run Again'}
              </button>
            )}
          </div>
        </div>
      </div>
    )
  }
  if (game.current) return null
  if (game.refillError) {
    return (
      <div className="modal-overlay curation-dialog">
        <div className="modal" role="dialog" aria-label="Could not load the next item">
          <h3>Could not load the next item</h3>
          <p>{game.refillError}</p>
          <p>{game.lastAction ? 'Your last decision has been saved and will not be repeated.' : 'No curation decision was changed.'}</p>
          <div className="modal-actions">
            <button type="button" disabled={game.busy} onClick={game.retryRefill}>Retry</button>
            <button type="button" disabled={game.busy} onClick={game.exit}>Exit</button>
          </div>
        </div>
      </div>
    )
  }
  return (
    <div className="modal-overlay curation-dialog">
      <div className="modal" role="dialog" aria-label="Loading the next item…">
        <h3>Loading the next item…</h3>
        <p>{game.lastAction ? 'Your last decision has been saved.' : 'Finding the first item…'}</p>
      </div>
    </div>
  )
}
