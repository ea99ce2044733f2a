import { Folder } from 'lucide-react'
import { useState } from 'react'
import { getMediaUrl } from '../lib/apiClient.js'
import { activateOnKey } from './MediaItem.jsx'

export const UNFILED = '__unfiled__'

// A folder tile of the grid while the gallery groups by folder.
export function FolderItem({ folder, onClick, position, tabIndex = -1 }) {
  const [loaded, setLoaded] = useState(false)
  const cover = getMediaUrl(folder.thumbnail_url)
  return (
    <div
      className={`folder-item ${loaded ? 'loaded' : 'loading'}`}
      data-folder-path={folder.path ?? UNFILED}
      data-position={position}
      tabIndex={tabIndex}
      role="button"
      aria-label={`Folder ${folder.name}`}
      onClick={() => onClick?.(folder.path)}
      onKeyDown={(e) => activateOnKey(e, () => onClick?.(folder.path))}
    >
      {!loaded && <div className="folder-placeholder" />}
      {cover && <img src={cover} alt={folder.name} loading="lazy" onLoad={() => setLoaded(true)} onError={() => setLoaded(true)} />}
      <div className="folder-overlay">
        <span className="folder-icon"><Folder aria-hidden="true" size={18} /></span>
        <span className="folder-name">{folder.name}</span>
        <span className="folder-count">{folder.count}</span>
      </div>
    </div>
  )
}

export default FolderItem
