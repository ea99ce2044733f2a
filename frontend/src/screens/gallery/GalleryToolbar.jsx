import { UNFILED } from '../galleryQuery.js'
import JumpControl from './JumpControl.jsx'

// The controls above the grid: the menu button of a narrow window, the open folder's breadcrumb,
// the selection switch, the tile-size slider, for a long list the jump control, and the curation
// game's launch button. They sit in one row that stays above the tiles, never over them.
export function GalleryToolbar({
  menuButton, curationButton, folder, onLeaveFolder, selecting, onToggleSelecting, tileSize, onTileSize, showJump, feed, visible, ref,
}) {
  return (
    <div className="gallery-toolbar" ref={ref}>
      {menuButton}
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
      {showJump && <JumpControl feed={feed} visible={visible} />}
      {curationButton}
    </div>
  )
}

export default GalleryToolbar
