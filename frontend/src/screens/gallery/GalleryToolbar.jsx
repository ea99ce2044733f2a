import { UNFILED } from '../galleryQuery.js'
import JumpControl from './JumpControl.jsx'

// The controls above the grid: the open folder's breadcrumb, the selection switch, the tile-size
// slider and, for a long list, the jump control.
export function GalleryToolbar({ folder, onLeaveFolder, selecting, onToggleSelecting, tileSize, onTileSize, showJump, feed }) {
  return (
    <div className="gallery-toolbar">
      {folder && (
        <div className="folder-breadcrumb">
          <button type="button" className="folder-back" onClick={onLeaveFolder}>Folders</button>
          <span className="folder-current">{folder === UNFILED ? 'Unfiled' : folder}</span>
        </div>
      )}
      <button
        type="button"
        className={`selection-toggle${selecting ? ' active' : ''}`}
        title={selecting ? 'Exit selection mode' : 'Enter selection mode'}
        onClick={onToggleSelecting}
      >
        {selecting ? 'Done' : 'Select'}
      </button>
      <input
        type="range" className="tile-size-slider" min={1} max={5} value={tileSize} title="Adjust tile size"
        onChange={(e) => onTileSize(Number(e.target.value))}
      />
      {showJump && <JumpControl feed={feed} />}
    </div>
  )
}

export default GalleryToolbar
