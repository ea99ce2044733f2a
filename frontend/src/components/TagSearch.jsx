import { useState } from 'react'
import { displayTag, TAG_CATEGORIES } from './filters.js'
import { useTagSuggestions } from './useTagSuggestions.js'

const CATEGORY_LIMIT = 30

// Wraps around both ends; with no highlight, Up goes to the last suggestion.
export function moveHighlight(index, count, key) {
  if (count === 0) return -1
  if (key === 'ArrowDown') return index < 0 || index >= count - 1 ? 0 : index + 1
  return index <= 0 ? count - 1 : index - 1
}

// Tag autocomplete, the active tag filters and the current result's tags by category.
export function TagSearch({ tags = [], activeTags = [], onTagClick }) {
  const [text, setText] = useState('')
  const [suggestions, setSuggestions] = useTagSuggestions(text, activeTags)
  const [highlight, setHighlight] = useState(-1)

  const pick = (tag) => {
    onTagClick?.(tag.name)
    setText('')
    setSuggestions([])
    setHighlight(-1)
  }

  const onKeyDown = (e) => {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault()
      setHighlight((i) => moveHighlight(i, suggestions.length, e.key))
    } else if (e.key === 'Enter') {
      e.preventDefault()
      if (text.trim() && suggestions.length > 0) pick(suggestions[highlight >= 0 ? highlight : 0])
    } else if (e.key === 'Escape') {
      setText('')
      setHighlight(-1)
    }
  }

  const byCategory = TAG_CATEGORIES.map((category) => [
    category,
    tags.filter((t) => (t.category || 'general') === category).slice(0, CATEGORY_LIMIT),
  ]).filter(([, list]) => list.length > 0)

  return (
    <div className="tag-search">
      <div className="tag-search-section">
        <h3 className="sidebar-section-title">Tags</h3>
        <input
          type="text"
          className="tag-search-input"
          placeholder="Type to search tags..."
          value={text}
          onChange={(e) => {
            setText(e.target.value)
            setHighlight(-1)
          }}
          onKeyDown={onKeyDown}
        />
        {suggestions.length > 0 && (
          <div className="suggestion-list">
            {suggestions.map((t, i) => (
              <button
                type="button"
                key={t.name}
                className={`suggestion-item tag-${t.category || 'general'}${i === highlight ? ' selected' : ''}`}
                onClick={() => pick(t)}
              >
                {displayTag(t.name)} <span className="suggestion-count">({t.post_count ?? t.count ?? 0})</span>
              </button>
            ))}
          </div>
        )}
      </div>
      {activeTags.length > 0 && (
        <div className="tag-active">
          <h4 className="sidebar-section-title">Active Filters</h4>
          {activeTags.map((name) => (
            <button type="button" key={name} className="tag tag-active-item" title="Remove from filters" onClick={() => onTagClick?.(name)}>
              {displayTag(name)} ×
            </button>
          ))}
        </div>
      )}
      {byCategory.map(([category, list]) => (
        <div className="tag-category" key={category}>
          <div className={`category-header category-${category}`}>{category}</div>
          {list.map((t) => (
            <button
              type="button"
              key={t.name}
              className={`tag tag-${category}${activeTags.includes(t.name) ? ' active' : ''}`}
              onClick={() => onTagClick?.(t.name)}
            >
              {displayTag(t.name)} <span className="tag-count">{t.post_count}</span>
            </button>
          ))}
        </div>
      ))}
    </div>
  )
}

export default TagSearch
