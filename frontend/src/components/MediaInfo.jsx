// The sidebar's "Media Info" of the shown item: its facts (each copied by a click), its tags,
// and the generation data of an AI picture, read from the file on request.
import { useState } from 'react'
import { formatBytes, formatPlaybackTime } from '../lib/format.js'
import { useFileDimensions } from '../lib/useFileFacts.js'
import { displayTag } from './filters.js'
import PathText from './PathText.jsx'
import PromptBlock from './PromptBlock.jsx'
import { useGenerationRead } from './useGenerationRead.js'

const COPIED_MS = 1500

const extensionOf = (path) => {
  const name = String(path || '').split(/[\\/]/).pop()
  const dot = name.lastIndexOf('.')
  return dot >= 0 ? name.slice(dot + 1).toUpperCase() : ''
}

export function MediaInfo({ item: shownItem, onTagClick }) {
  const generation = useGenerationRead(shownItem)
  const item = generation.found ? { ...shownItem, ...generation.found } : shownItem
  const dims = useFileDimensions(item)
  const [copied, setCopied] = useState(null)

  const copy = (label, value) => {
    navigator.clipboard?.writeText(String(value)).catch(() => {})
    setCopied(label)
    setTimeout(() => setCopied((c) => (c === label ? null : c)), COPIED_MS)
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

export default MediaInfo
