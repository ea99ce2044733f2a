import { Folder, Globe, LayoutGrid, Library, Settings, Star } from 'lucide-react'
import { useCallback, useEffect, useRef, useState } from 'react'
import { NavLink, useLocation } from 'react-router'
import {
  batchExtractMetadata, createSavedSearch, deleteSavedSearch, fetchDirectories, fetchImage, getFileDimensions, getSavedSearches,
} from '../lib/api.js'
import { formatBytes, formatPlaybackTime } from '../lib/format.js'
import { tryImageLocator } from '../lib/locators.js'
import { useLoaded } from '../lib/useLoaded.js'
import { getDesktopAPI } from '../lib/desktop.js'
import { openExternal } from '../lib/links.js'
import { OPEN_WEB_VIDEO_EVENT } from '../lib/webVideo.js'
import { afterFirstScreen } from '../screens/firstPage.js'
import { useFirstScreenShown } from '../screens/useFirstScreenShown.js'
import FamilyModeControl from './FamilyModeControl.jsx'
import FilterPanel from './FilterPanel.jsx'
import {
  activeFilterLabels, ALL_RATINGS_TEXT, defaultRatings, displayTag, effectiveRatings, parseDirectoryChoice, parseRatings, RATINGS,
  SORT_OPTIONS,
} from './filters.js'
import PromptBlock from './PromptBlock.jsx'
import TagSearch from './TagSearch.jsx'
import PathText from './PathText.jsx'

// The makers' support page is not part of this program: a build names it through
// VITE_MIRROWDALE_SUPPORT_URL, and a build that names none shows no link rather than a guess.
export const SUPPORT_URL = import.meta.env.VITE_MIRROWDALE_SUPPORT_URL || ''
const FILTERS_EXPANDED_KEY = 'filtersExpanded'

export const SETTINGS_TABS = [
  ['general', 'General'], ['video', 'Video'], ['network', 'Network'], ['users', 'Users'], ['servers', 'Servers'], ['mobile', 'Mobile'],
  ['data', 'Data'], ['addons', 'Addons'], ['addon-settings', 'Add-on Settings'], ['tasks', 'Tasks'],
]

const NAV = [
  ['/', 'Gallery', LayoutGrid, true], ['/directories', 'Directories', Folder, false],
  ['/collections', 'Collections', Library, false], ['/settings', 'Settings', Settings, false],
]

const extensionOf = (path) => {
  const name = String(path || '').split(/[\\/]/).pop()
  const dot = name.lastIndexOf('.')
  return dot >= 0 ? name.slice(dot + 1).toUpperCase() : ''
}

function readFiltersExpanded() {
  try {
    return JSON.parse(localStorage.getItem(FILTERS_EXPANDED_KEY)) === true
  } catch {
    return false
  }
}

function fromInitial(p) {
  return {
    ratings: parseRatings(p.initialRating),
    sort: p.initialSort || 'newest',
    favoritesOnly: Boolean(p.initialFavoritesOnly),
    directoryId: p.initialDirectoryId ?? null,
    libraryId: p.initialLibraryId ?? null,
    minAge: p.initialMinAge ?? null,
    maxAge: p.initialMaxAge ?? null,
    timeframe: p.initialTimeframe ?? null,
    filename: p.initialFilename || '',
    resolution: p.initialResolution ?? null,
    orientation: p.initialOrientation ?? null,
    duration: p.initialDuration ?? null,
  }
}

const GENERATION_FIELDS = ['prompt', 'negative_prompt', 'model_name', 'seed', 'steps', 'cfg_scale', 'sampler']
const READ_POLL_MS = 1000
const READ_WAIT_MS = 30000

// "Read generation data" for a picture whose prompt is not known: the server reads the file in
// the background, and the answer is asked for until the prompt is there or the wait is over.
function useGenerationRead(item) {
  const [state, setState] = useState({ key: null, status: 'idle', found: null })
  const key = item ? `${item.library_id ?? ''}:${item.directory_id ?? ''}:${item.id}` : null
  const alive = useRef(null)
  useEffect(() => {
    alive.current = key
    return () => {
      alive.current = null
    }
  }, [key])
  const read = async () => {
    const locator = tryImageLocator(item)
    if (!locator) return
    const mine = key
    setState({ key: mine, status: 'reading', found: null })
    try {
      await batchExtractMetadata([locator])
      for (const end = Date.now() + READ_WAIT_MS; Date.now() < end && alive.current === mine; ) {
        await new Promise((r) => setTimeout(r, READ_POLL_MS))
        const fresh = await fetchImage(locator).catch(() => null)
        if (fresh && (fresh.prompt || fresh.negative_prompt)) {
          if (alive.current === mine) {
            setState({ key: mine, status: 'done', found: Object.fromEntries(GENERATION_FIELDS.map((f) => [f, fresh[f]])) })
          }
          return
        }
      }
      if (alive.current === mine) setState({ key: mine, status: 'none', found: null })
    } catch (error) {
      console.error('Failed to read generation data:', error)
      if (alive.current === mine) setState({ key: mine, status: 'failed', found: null })
    }
  }
  const current = state.key === key ? state : { status: 'idle', found: null }
  return { ...current, read }
}

function MediaInfo({ item: shownItem, onTagClick }) {
  const generation = useGenerationRead(shownItem)
  const item = generation.found ? { ...shownItem, ...generation.found } : shownItem
  const [dims] = useLoaded(
    () => (item?.file_path ? getFileDimensions(item.file_path).then((answer) => (answer?.success ? answer : null)) : null),
    [item?.id, item?.file_path],
    { failure: 'Failed to fetch dimensions:' },
  )
  const [copied, setCopied] = useState(null)

  const copy = (label, value) => {
    navigator.clipboard?.writeText(String(value)).catch(() => {})
    setCopied(label)
    setTimeout(() => setCopied((c) => (c === label ? null : c)), 1500)
  }
  const row = (label, value, className, shown = value) => (
    <div className="info-row" key={label} onClick={() => copy(label, value)}>
      <span className="info-label">{label}</span>
      <span className={`info-value${className ? ` ${className}` : ''}`}>{copied === label ? '✓ Copied' : shown}</span>
    </div>
  )
  const fps = dims?.fps
  const rows = [row('ID', `#${item.id}`)]
  // The size as shown: a video stored on its side (a phone held upright) is shown turned.
  const shownWidth = dims?.display_width || dims?.width || item.width
  const shownHeight = dims?.display_height || dims?.height || item.height
  if (shownWidth && shownHeight) rows.push(row('Resolution', `${shownWidth}x${shownHeight}`))
  // The library's duration, else the file's own (a fresh import may not have stored it yet).
  const duration = Number(item.duration) > 0 ? Number(item.duration) : Number(dims?.duration)
  if (duration > 0) rows.push(row('Duration', formatPlaybackTime(duration)))
  if (fps) rows.push(row('FPS', Number.isInteger(fps) ? fps : Number(fps).toFixed(2)))
  if (item.rating) rows.push(row('Rating', String(item.rating).toUpperCase(), `info-rating rating-${item.rating}`))
  if (item.created_at) rows.push(row('Added', new Date(item.created_at).toLocaleDateString()))
  if (item.file_size !== undefined && item.file_size !== null) rows.push(row('File Size', formatBytes(item.file_size, 'file')))
  if (item.file_path) rows.push(row('Format', extensionOf(item.file_path)))
  if (item.directory_name) rows.push(row('Directory', item.directory_name))
  if (item.file_path) rows.push(row('Path', item.file_path, 'info-path', <PathText path={item.file_path} />))
  const status = item.file_status && item.file_status !== 'available'
  const tags = Array.isArray(item.tags) ? item.tags : []
  return (
    <div className="image-info">
      <h3 className="sidebar-section-title">Media Info</h3>
      {rows}
      {status && (
        <div className="info-row">
          <span className="info-label">Status</span>
          <span className="info-value">{item.file_status === 'drive_offline' ? 'Drive Offline' : 'File Missing'}</span>
        </div>
      )}
      {item.num_faces !== undefined && item.num_faces !== null && row('Faces', item.num_faces)}
      {item.min_age !== undefined && item.min_age !== null &&
        row('Age', item.min_age === item.max_age ? item.min_age : `${item.min_age}-${item.max_age}`)}
      {tags.length > 0 && (
        <div className="info-tags">
          {tags.map((t) => {
            const name = typeof t === 'string' ? t : t.name
            const category = (typeof t === 'object' && t.category) || 'general'
            return (
              <button type="button" key={name} className={`tag tag-${category}`} onClick={() => onTagClick?.(name)}>
                {displayTag(name)}
              </button>
            )
          })}
        </div>
      )}
      {!item.prompt && !item.negative_prompt && extensionOf(item.file_path) === 'PNG' && (
        <div className="prompt-info prompt-read">
          {generation.status === 'none' ? (
            <p className="prompt-read-note">No generation data found in this file.</p>
          ) : generation.status === 'failed' ? (
            <p className="prompt-read-note">Could not read the generation data.</p>
          ) : (
            <button type="button" className="prompt-read-btn" disabled={generation.status === 'reading'} onClick={generation.read}>
              {generation.status === 'reading' ? 'Reading generation data...' : 'Read generation data'}
            </button>
          )}
        </div>
      )}
      {(item.prompt || item.negative_prompt) && (
        <div className="prompt-info">
          <h4 className="sidebar-section-title">AI Generation</h4>
          <PromptBlock label="Positive" text={item.prompt} />
          <PromptBlock label="Negative" text={item.negative_prompt} isNegative />
          <GenerationParameters item={item} />
        </div>
      )}
    </div>
  )
}

// The generation settings of an AI picture, one "Name: value" line each, in a card like the
// prompts'; only the settings the picture records.
function GenerationParameters({ item }) {
  const set = [['Model', item.model_name], ['Seed', item.seed], ['Steps', item.steps], ['CFG', item.cfg_scale], ['Sampler', item.sampler]]
    .filter(([, v]) => v !== undefined && v !== null && v !== '')
  if (set.length === 0) return null
  return (
    <dl className="prompt-params">
      {set.map(([label, v]) => (
        <div className="prompt-param" key={label}>
          <dt className="prompt-param-label">{label}:</dt> <dd className="prompt-param-value">{String(v)}</dd>
        </div>
      ))}
    </dl>
  )
}

// The left column of every page: navigation, and on the gallery the search form it owns.
export function Sidebar(props) {
  const {
    tags, onTagClick, collapsed, mobileOpen, onClose, currentTags, selectedImage, onSearch,
    initialGroupByFolders, onToggleGroupByFolders, total, lightboxMode, lightboxHover, onMouseLeave,
    settingsTab, onSettingsTabChange, onFamilyModeChange,
  } = props
  const location = useLocation()
  const onGallery = location.pathname === '/'
  const [f, setF] = useState(() => fromInitial(props))
  const [directories, setDirectories] = useState([])
  const [saved, setSaved] = useState([])
  const [version, setVersion] = useState(null)
  const [locked, setLocked] = useState(false)
  const [hovered, setHovered] = useState(false)
  const [expanded, setExpanded] = useState(readFiltersExpanded)
  const [saveOpen, setSaveOpen] = useState(false)
  const [saveName, setSaveName] = useState('')
  const lockedRef = useRef(false)
  const lockReported = useRef(false)
  // The count joins the gallery's first screen once that is drawn.
  const countShown = useFirstScreenShown()

  const initialKey = JSON.stringify([
    props.initialRating, props.initialSort, props.initialFavoritesOnly, props.initialDirectoryId, props.initialLibraryId,
    props.initialMinAge, props.initialMaxAge, props.initialTimeframe, props.initialFilename, props.initialResolution,
    props.initialOrientation, props.initialDuration,
  ])
  // A navigation that changes the gallery's URL re-fills the form.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => setF(fromInitial(props)), [initialKey])

  const loadDirectories = useCallback(() => {
    fetchDirectories()
      .then((answer) => setDirectories(Array.isArray(answer) ? answer : answer?.directories || []))
      .catch((error) => console.error('Failed to load directories:', error))
  }, [])

  // The folders' counts follow the gallery: when its total moves (an import, a deletion), the
  // list is asked for again, past the short-lived shared copy that may predate the change.
  const lastTotal = useRef(total)
  useEffect(() => {
    if (typeof total !== 'number' || lastTotal.current === total) return undefined
    const first = lastTotal.current === null || lastTotal.current === undefined
    lastTotal.current = total
    if (first) return undefined
    const timer = setTimeout(() => {
      fetchDirectories(true)
        .then((answer) => setDirectories(Array.isArray(answer) ? answer : answer?.directories || []))
        .catch((error) => console.error('Failed to load directories:', error))
    }, 300)
    return () => clearTimeout(timer)
  }, [total])

  // Asked for once the gallery's first screen is drawn.
  useEffect(() => {
    let alive = true
    afterFirstScreen().then(() => {
      if (!alive) return
      loadDirectories()
      getSavedSearches()
        .then((answer) => alive && setSaved(answer?.searches || []))
        .catch((error) => console.error('Failed to load saved searches:', error))
    })
    getDesktopAPI()?.getVersion().then(setVersion)
    return () => {
      alive = false
    }
  }, [loadDirectories])

  // What the gallery applies (its URL), not choices in the form that were never searched for.
  const activeFilters = activeFilterLabels(fromInitial(props), { directories, locked })
  const tagsText = currentTags || ''
  const run = (next, ratings) => {
    if (!onSearch) return
    const r = (ratings ?? effectiveRatings(next.ratings, lockedRef.current)).join(',')
    onSearch(tagsText, r, next.sort, next.favoritesOnly, next.directoryId, next.minAge, next.maxAge, next.timeframe,
      next.filename, next.resolution, next.orientation, next.duration, next.libraryId)
  }
  const setAndSearch = (changes) => {
    const next = { ...f, ...changes }
    setF(next)
    run(next)
  }

  // The first report of the status also searches, but an unlocked library keeps the ratings the
  // URL asked for: only a real lock change resets them.
  const onLockChange = (isLocked) => {
    const first = !lockReported.current
    lockReported.current = true
    lockedRef.current = isLocked
    setLocked(isLocked)
    loadDirectories()
    const ratings = first && !isLocked ? f.ratings : defaultRatings(isLocked)
    const next = { ...f, ratings }
    setF(next)
    if (onGallery) run(next, ratings)
  }

  const toggleRating = (r) => {
    setF((cur) => {
      const has = cur.ratings.includes(r)
      let ratings = has ? cur.ratings.filter((x) => x !== r) : RATINGS.filter((x) => x === r || cur.ratings.includes(x))
      if (ratings.length === 0) ratings = defaultRatings(lockedRef.current)
      return { ...cur, ratings }
    })
  }

  const clear = () => {
    const next = {
      ratings: defaultRatings(lockedRef.current), sort: 'newest', favoritesOnly: false, directoryId: null, libraryId: null,
      minAge: null, maxAge: null, timeframe: null, filename: '', resolution: null, orientation: null, duration: null,
    }
    setF(next)
    if (initialGroupByFolders) onToggleGroupByFolders?.()
    onSearch?.('', next.ratings.join(','), next.sort, false, null, null, null, null, '', null, null, null, null)
  }

  const saveSearch = async () => {
    const name = saveName.trim()
    if (!name) return
    const filters = {
      tags: tagsText, rating: f.ratings.join(','), sort: f.sort, favorites_only: f.favoritesOnly,
      directory_id: f.directoryId, library_id: f.libraryId, min_age: f.minAge, max_age: f.maxAge,
      timeframe: f.timeframe, filename: f.filename, orientation: f.orientation,
    }
    if (f.resolution) filters.resolution = f.resolution
    if (f.duration) filters.duration = f.duration
    try {
      const answer = await createSavedSearch(name, filters)
      if (answer?.search) setSaved((list) => [...list, answer.search])
      setSaveOpen(false)
      setSaveName('')
    } catch (error) {
      console.error('Failed to save search:', error)
    }
  }

  const applySaved = (search) => {
    const s = search.filters || {}
    const ratingText = s.rating || ALL_RATINGS_TEXT
    const next = {
      ratings: parseRatings(ratingText), sort: s.sort || 'newest', favoritesOnly: Boolean(s.favorites_only),
      directoryId: s.directory_id ?? null, libraryId: s.library_id ?? null, minAge: s.min_age ?? null, maxAge: s.max_age ?? null,
      timeframe: s.timeframe ?? null, filename: s.filename || '', resolution: s.resolution ?? null,
      orientation: s.orientation ?? null, duration: s.duration ?? null,
    }
    setF(next)
    onSearch?.(s.tags || '', ratingText, next.sort, next.favoritesOnly, next.directoryId, next.minAge, next.maxAge,
      next.timeframe, next.filename, next.resolution, next.orientation, next.duration, next.libraryId)
  }

  const removeSaved = (id) =>
    deleteSavedSearch(id)
      .then(() => setSaved((list) => list.filter((s) => s.id !== id)))
      .catch((error) => console.error('Failed to delete saved search:', error))

  const visible = !collapsed || hovered || mobileOpen
  const classes = ['sidebar']
  if (collapsed) classes.push('collapsed')
  if (visible) classes.push('visible')
  if (mobileOpen) classes.push('mobile-open')
  if (lightboxMode) classes.push('lightbox-mode')
  if (lightboxHover) classes.push('lightbox-hover')

  return (
    <aside
      className={classes.join(' ')}
      onMouseEnter={() => setHovered(true)}
      onMouseLeave={() => {
        setHovered(false)
        onMouseLeave?.()
      }}
    >
      {(mobileOpen || (lightboxMode && lightboxHover)) && (
        <button type="button" className="sidebar-close" aria-label="Close menu" onClick={onClose}>
          ×
        </button>
      )}
      <div className="sidebar-header">
        <span className="sidebar-brand">Mirrowdale</span>
        {version && <span className="version-info">v{version}</span>}
      </div>
      <nav className="nav-links">
        {NAV.map(([to, title, Icon, end]) => (
          <NavLink key={to} to={to} end={end} className={({ isActive }) => `nav-link${isActive ? ' active' : ''}`}>
            <span className="nav-icon"><Icon aria-hidden="true" size={18} /></span>
            <span className="nav-title">{title}</span>
          </NavLink>
        ))}
        <button type="button" className="nav-link web-video-link" onClick={() => window.dispatchEvent(new Event(OPEN_WEB_VIDEO_EVENT))}>
          <span className="nav-icon"><Globe aria-hidden="true" size={18} /></span>
          <span className="nav-title">Play Web Video</span>
        </button>
      </nav>

      {location.pathname === '/settings' && onSettingsTabChange && (
        <div className="settings-tabs">
          {SETTINGS_TABS.map(([id, label]) => (
            <button
              type="button"
              key={id}
              className={`settings-tab${settingsTab === id ? ' active' : ''}`}
              onClick={() => {
                onSettingsTabChange(id)
                onClose?.()
              }}
            >
              {label}
            </button>
          ))}
        </div>
      )}

      {onGallery && (
        <div className="sidebar-search">
          {saved.length > 0 && (
            <div className="saved-searches">
              {saved.map((s) => (
                <span className="saved-search-chip" key={s.id} title={s.name} onClick={() => applySaved(s)}>
                  {s.name}
                  <button
                    type="button"
                    className="saved-search-delete"
                    aria-label={`Delete ${s.name}`}
                    onClick={(e) => {
                      e.stopPropagation()
                      removeSaved(s.id)
                    }}
                  >
                    ×
                  </button>
                </span>
              ))}
            </div>
          )}
          <form
            className="search-form"
            onSubmit={(e) => {
              e.preventDefault()
              run(f)
            }}
          >
            <label className="sort-label">
              Sort By
              <select className="sort-select" value={f.sort} onChange={(e) => setAndSearch({ sort: e.target.value })}>
                {SORT_OPTIONS.map((o) => (
                  <option key={o.value} value={o.value}>{o.label}</option>
                ))}
              </select>
            </label>
            <button
              type="button"
              className={`filters-toggle${expanded ? ' expanded' : ''}`}
              onClick={() => {
                localStorage.setItem(FILTERS_EXPANDED_KEY, JSON.stringify(!expanded))
                setExpanded(!expanded)
              }}
            >
              Filters {typeof total === 'number' && countShown && (
                <span className="filters-count" title="Items matching the search">{total.toLocaleString()} {total === 1 ? 'result' : 'results'}</span>
              )}
            </button>
            {!expanded && activeFilters.length > 0 && (
              <p className="active-filters" role="status">
                <span className="active-filters-label">Filtered by</span> {activeFilters.join(' · ')}
              </p>
            )}
            {expanded && (
              <FilterPanel
                directories={directories}
                selectedDirectory={f.directoryId}
                selectedLibrary={f.libraryId}
                onDirectoryChange={(choice) => setAndSearch(parseDirectoryChoice(choice))}
                filenameSearch={f.filename}
                setFilenameSearch={(filename) => setF((cur) => ({ ...cur, filename }))}
                onFilenameSearchClear={() => setAndSearch({ filename: '' })}
                onSearchSubmit={() => run(f)}
                favoritesOnly={f.favoritesOnly}
                onToggleFavorites={() => setAndSearch({ favoritesOnly: !f.favoritesOnly })}
                groupByFolders={initialGroupByFolders}
                onToggleGroupByFolders={onToggleGroupByFolders}
                selectedRatings={f.ratings}
                onToggleRating={toggleRating}
                minAge={f.minAge}
                maxAge={f.maxAge}
                setMinAge={(minAge) => setF((cur) => ({ ...cur, minAge }))}
                setMaxAge={(maxAge) => setF((cur) => ({ ...cur, maxAge }))}
                onAgeChange={() => run(f)}
                timeframe={f.timeframe}
                onTimeframeChange={(timeframe) => setAndSearch({ timeframe })}
                resolution={f.resolution}
                onResolutionChange={(resolution) => setAndSearch({ resolution })}
                orientation={f.orientation}
                onOrientationChange={(orientation) => setAndSearch({ orientation })}
                duration={f.duration}
                onDurationChange={(duration) => setAndSearch({ duration })}
                total={0}
                familyLocked={locked}
              />
            )}
            <div className="search-actions">
              <button type="submit" className="search-btn">Search</button>
              <button type="button" className="clear-btn" onClick={clear}>Clear</button>
              <button type="button" className="save-search-btn" title="Save current filters" onClick={() => setSaveOpen((o) => !o)}>
                <Star aria-hidden="true" size={16} />
              </button>
            </div>
            {saveOpen && (
              <div className="save-search-form">
                <input
                  type="text"
                  placeholder="Search name..."
                  value={saveName}
                  onChange={(e) => setSaveName(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') {
                      e.preventDefault()
                      saveSearch()
                    }
                  }}
                />
                <button type="button" disabled={!saveName.trim()} onClick={saveSearch}>Save</button>
              </div>
            )}
          </form>
          {selectedImage ? (
            <MediaInfo item={selectedImage} onTagClick={onTagClick} />
          ) : (
            <TagSearch
              tags={tags || []}
              activeTags={tagsText.split(',').map((t) => t.trim()).filter(Boolean)}
              onTagClick={onTagClick}
            />
          )}
        </div>
      )}

      <FamilyModeControl onLockChange={onLockChange} onStateChange={onFamilyModeChange} />
      {SUPPORT_URL && (
        <div className="sidebar-footer">
          <a
            className="support-link"
            href={SUPPORT_URL}
            target="_blank"
            rel="noopener noreferrer"
            onClick={(e) => {
              e.preventDefault()
              openExternal(SUPPORT_URL)
            }}
          >
            Support
          </a>
        </div>
      )}
    </aside>
  )
}

export default Sidebar
