import { libraryKey } from '../directories.js'

// The tabs of the directories screen: all libraries, then one per library (offline ones marked),
// then the button that opens the mount form.
export function LibraryTabs({ libraries, tab, onChoose, onMount }) {
  return (
    <div className="directory-library-tabs" role="tablist">
      <button type="button" role="tab" aria-selected={!tab} className={`directory-library-tab${!tab ? ' active' : ''}`} onClick={() => onChoose(null)}>
        All Libraries
      </button>
      {libraries.map((l) => (
        <button
          type="button"
          role="tab"
          key={libraryKey(l)}
          aria-selected={tab === libraryKey(l)}
          className={`directory-library-tab${tab === libraryKey(l) ? ' active' : ''}${l.mounted ? '' : ' offline'}`}
          onClick={() => onChoose(libraryKey(l))}
        >
          {l.name}{l.mounted ? '' : ' (offline)'}
        </button>
      ))}
      <button type="button" className="directory-library-tab directory-library-add" title="Mount or create a library" onClick={onMount}>+</button>
    </div>
  )
}

export default LibraryTabs
