import { useState } from 'react'
import { formatCount } from '../lib/format.js'
import {
  ADULT_RATINGS, AGE_MAX, AGE_MIN, directoryChoice, DURATIONS, ORIENTATIONS, RATINGS, RESOLUTIONS,
  sameDuration, sameResolution, TIMEFRAMES,
} from './filters.js'

function ChoiceRow({ className, label, choices, current, same, onChange }) {
  return (
    <div className={`${className}-filter`}>
      <span className="filter-label">{label}</span>
      <div className={`${className}-options`}>
        {choices.map(([text, value]) => {
          const active = same(value, current)
          return (
            <button
              type="button"
              key={text}
              className={`${className}-btn${active ? ' active' : ''}`}
              onClick={() => onChange(active && value !== null ? null : value)}
            >
              {text}
            </button>
          )
        })}
      </div>
    </div>
  )
}

const sameValue = (a, b) => (a ?? null) === (b ?? null)

// The gallery's filter controls. Controlled: shows what it is given, reports every change.
export function FilterPanel(props) {
  const {
    directories = [], selectedDirectory, selectedLibrary, onDirectoryChange, filenameSearch, setFilenameSearch,
    onFilenameSearchClear, onSearchSubmit, favoritesOnly, onToggleFavorites, groupByFolders, onToggleGroupByFolders,
    selectedRatings = [], onToggleRating, minAge, maxAge, setMinAge, setMaxAge, onAgeChange, timeframe,
    onTimeframeChange, resolution, onResolutionChange, orientation, onOrientationChange, duration, onDurationChange,
    total, familyLocked,
  } = props
  const [moreOpen, setMoreOpen] = useState(false)
  const activeAdvanced =
    [minAge !== null && minAge !== undefined || maxAge !== null && maxAge !== undefined, timeframe, resolution, orientation, duration]
      .filter(Boolean).length
  const ratings = familyLocked ? RATINGS.filter((r) => !ADULT_RATINGS.has(r)) : RATINGS
  const release = () => onAgeChange?.()

  return (
    <div className="filters-panel">
      <div className="directory-filter">
        <button type="button" className={`directory-btn${selectedDirectory == null ? ' active' : ''}`} onClick={() => onDirectoryChange('')}>
          All Directories
        </button>
        {directories.map((dir) => {
          const active = selectedDirectory === dir.id && (selectedLibrary ?? null) === (dir.library_id ?? null)
          return (
            <button
              type="button"
              key={directoryChoice(dir)}
              className={`directory-btn${active ? ' active' : ''}`}
              onClick={() => onDirectoryChange(directoryChoice(dir))}
              title={dir.path}
            >
              <span className="directory-name">{dir.name}</span>
              {dir.image_count > 0 && <span className="directory-count">{dir.image_count}</span>}
            </button>
          )
        })}
      </div>

      <div className="search-filename">
        <input
          type="text"
          className="search-input"
          placeholder="Search by filename..."
          value={filenameSearch}
          onChange={(e) => setFilenameSearch(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault()
              onSearchSubmit?.()
            }
          }}
        />
        {filenameSearch && (
          <button type="button" className="search-clear" aria-label="Clear file name" onClick={onFilenameSearchClear}>
            ×
          </button>
        )}
      </div>

      <div className="filters-toggles">
        <label className="toggle-switch">
          <input type="checkbox" checked={Boolean(favoritesOnly)} onChange={onToggleFavorites} />
          <span>Favorites</span>
        </label>
        <label className="toggle-switch">
          <input type="checkbox" checked={Boolean(groupByFolders)} onChange={onToggleGroupByFolders} />
          <span>Group by Folders</span>
        </label>
      </div>

      <div className="rating-filter">
        {ratings.map((r) => (
          <button
            type="button"
            key={r}
            className={`rating-btn rating-${r}${selectedRatings.includes(r) ? ' active' : ''}`}
            onClick={() => onToggleRating(r)}
          >
            {r.toUpperCase()}
          </button>
        ))}
      </div>

      <button type="button" className={`advanced-toggle${moreOpen ? ' expanded' : ''}`} onClick={() => setMoreOpen((o) => !o)}>
        More Filters{activeAdvanced > 0 && <span className="advanced-count">{activeAdvanced}</span>}
      </button>
      {moreOpen && (
        <div className="advanced-filters">
          <div className="age-filter">
            <span className="filter-label">
              Age Range: {minAge ?? AGE_MIN} - {maxAge ?? `${AGE_MAX}+`}
            </span>
            <input
              type="range" min={AGE_MIN} max={AGE_MAX} value={minAge ?? AGE_MIN} aria-label="Minimum age"
              onChange={(e) => setMinAge(Number(e.target.value) === AGE_MIN ? null : Number(e.target.value))}
              onMouseUp={release} onTouchEnd={release}
            />
            <input
              type="range" min={AGE_MIN} max={AGE_MAX} value={maxAge ?? AGE_MAX} aria-label="Maximum age"
              onChange={(e) => setMaxAge(Number(e.target.value) === AGE_MAX ? null : Number(e.target.value))}
              onMouseUp={release} onTouchEnd={release}
            />
          </div>
          <ChoiceRow className="timeframe" label="Timeframe" choices={TIMEFRAMES} current={timeframe} same={sameValue} onChange={onTimeframeChange} />
          <ChoiceRow className="resolution" label="Min Resolution" choices={RESOLUTIONS} current={resolution} same={sameResolution} onChange={onResolutionChange} />
          <ChoiceRow className="orientation" label="Orientation" choices={ORIENTATIONS} current={orientation} same={sameValue} onChange={onOrientationChange} />
          <ChoiceRow className="duration" label="Video Duration" choices={DURATIONS} current={duration} same={sameDuration} onChange={onDurationChange} />
        </div>
      )}
      {total > 0 && <div className="filters-total">{formatCount(total)} results</div>}
    </div>
  )
}

export default FilterPanel
