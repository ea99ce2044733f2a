import { getMediaUrl } from '../lib/apiClient.js'
import { formatPlaybackTime } from '../lib/format.js'
import { imageKey } from '../lib/locators.js'
import { applyWatchChange, useContinueWatching } from './useContinueWatching.js'

export { applyWatchChange }

// The row of partly watched videos above the gallery grid.
export function ContinueWatchingPanel({ onOpen }) {
  const { items, dismiss, clearAll } = useContinueWatching()
  if (!items || items.length === 0) return null

  return (
    <section className="continue-watching">
      <div className="continue-watching-header">
        <h3>Continue Watching ({items.length})</h3>
        <button type="button" className="continue-watching-clear" onClick={clearAll}>Clear All</button>
      </div>
      <div className="continue-watching-row">
        {items.map((item) => (
          <div className="continue-watching-card" key={imageKey(item)} onClick={() => onOpen?.(item)}>
            <img src={getMediaUrl(item.thumbnail_url)} alt="" loading="lazy" />
            <div className="continue-watching-progress">
              <div style={{ width: `${(Number(item.progress) || 0) * 100}%` }} />
            </div>
            <span className="continue-watching-time">
              {formatPlaybackTime(item.playback_position)} / {formatPlaybackTime(item.duration)}
            </span>
            <button
              type="button"
              className="continue-watching-dismiss"
              title="Dismiss"
              onClick={(e) => {
                e.stopPropagation()
                dismiss(item)
              }}
            >
              ×
            </button>
            <span className="continue-watching-name">{item.original_filename || item.filename}</span>
          </div>
        ))}
      </div>
    </section>
  )
}

export default ContinueWatchingPanel
