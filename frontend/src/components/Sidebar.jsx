import { Folder, Globe, LayoutGrid, Library, Settings, Star } from 'lucide-react'
import { useEffect, useRef, useState } from 'react'
import { NavLink, useLocation } from 'react-router'
import { openExternal } from '../lib/links.js'
import { OPEN_WEB_VIDEO_EVENT } from '../lib/webVideo.js'
import { useFirstScreenShown } from '../screens/useFirstScreenShown.js'
import FamilyModeControl from './FamilyModeControl.jsx'
import FilterPanel from './FilterPanel.jsx'
import {
  activeFilterLabels, ALL_RATINGS_TEXT, defaultRatings, effectiveRatings, parseDirectoryChoice, parseRatings, RATINGS,
  SORT_OPTIONS,
} from './filters.js'
import MediaInfo from './MediaInfo.jsx'
import TagSearch from './TagSearch.jsx'
import { useSidebarData } from './useSidebarData.js'
import { formatCount } from '../lib/format.js'

// The makers' support page is not part of this program: a build names it through
// VITE_MIRROWDALE_SUPPORT_URL, and a build that names none shows no link rather than a guess.
export const SUPPORT_URL = import.meta.env.VITE_MIRROWDALE_SUPPORT_URL || ''
const FILTERS_EXPANDED_KEY = 'filtersExpanded'
const NO_FILTERS = {}

export const SETTINGS_TABS = [
  ['general', 'General'], ['video', 'Video'], ['network', 'Network'], ['users', 'Users'], ['servers', 'Servers'], ['mobile', 'Mobile'],
  ['data', 'Data'], ['addons', 'Addons'], ['addon-settings', 'Add-on Settings'], ['tasks', 'Tasks'],
]

const NAV = [
  ['/', 'Gallery', LayoutGrid, true], ['/directories', 'Directories', Folder, false],
  ['/collections', 'Collections', Library, false], ['/settings', 'Settings', Settings, false],
]

function readFiltersExpanded() {
  try {
    return JSON.parse(localStorage.getItem(FILTERS_EXPANDED_KEY)) === true
  } catch {
    return false
  }
}

// The search form's fields from the filters the gallery applies (its URL).
function formFrom(filters) {
  return {
    ratings: parseRatings(filters.rating),
    sort: filters.sort || 'newest',
    favoritesOnly: Boolean(filters.favorites),
    directoryId: filters.directory ?? null,
    libraryId: filters.library ?? null,
    minAge: filters.minAge ?? null,
    maxAge: filters.maxAge ?? null,
    timeframe: filters.timeframe ?? null,
    filename: filters.filename || '',
    resolution: filters.resolution ?? null,
    orientation: filters.orientation ?? null,
    duration: filters.duration ?? null,
  }
}

// The left column of every page: navigation, and on the gallery the search form it owns.
export function Sidebar(props) {
  const {
    tags, onTagClick, collapsed, mobileOpen, onClose, currentTags, selectedImage, onSearch,
    filters = NO_FILTERS, onToggleGroupByFolders, total, lightboxMode, lightboxHover, onMouseLeave,
    settingsTab, onSettingsTabChange, onFamilyModeChange,
  } = props
  const groupByFolders = filters.groupByFolders
  const location = useLocation()
  const onGallery = location.pathname === '/'
  const [f, setF] = useState(() => formFrom(filters))
  const { directories, loadDirectories, saved, storeSearch, removeSaved, version } = useSidebarData(total)
  const [locked, setLocked] = useState(false)
  const [hovered, setHovered] = useState(false)
  const [expanded, setExpanded] = useState(readFiltersExpanded)
  const [saveOpen, setSaveOpen] = useState(false)
  const [saveName, setSaveName] = useState('')
  const lockedRef = useRef(false)
  const lockReported = useRef(false)
  // The count joins the gallery's first screen once that is drawn.
  const countShown = useFirstScreenShown()

  const applied = formFrom(filters)
  const appliedKey = JSON.stringify(applied)
  // A navigation that changes the gallery's URL re-fills the form.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => setF(applied), [appliedKey])

  // What the gallery applies (its URL), not choices in the form that were never searched for.
  const activeFilters = activeFilterLabels(applied, { directories, locked })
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
    if (groupByFolders) onToggleGroupByFolders?.()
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
    if (!(await storeSearch(name, filters))) return
    setSaveOpen(false)
    setSaveName('')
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

  const visible = !collapsed || hovered || mobileOpen
  const classes = ['sidebar']
  if (collapsed) classes.push('collapsed')
  if (visible) classes.push('visible')
  if (mobileOpen) classes.push('mobile-open')
  if (lightboxMode) classes.push('lightbox-mode')
  if (lightboxHover) classes.push('lightbox-hover')

  // Opened from the viewer's menu button, the sidebar is there for the media information: it
  // starts with that in sight rather than at the top of the search form.
  const aside = useRef(null)
  const showsInfo = Boolean(lightboxMode && lightboxHover && selectedImage)
  useEffect(() => {
    const el = aside.current
    const info = el?.querySelector('.image-info')
    if (!showsInfo || !el || !info) return
    el.scrollTop = info.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop - 12
  }, [showsInfo])

  return (
    <aside
      ref={aside}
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
                <span className="filters-count" title="Items matching the search">{formatCount(total)} {total === 1 ? 'result' : 'results'}</span>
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
                groupByFolders={groupByFolders}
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
