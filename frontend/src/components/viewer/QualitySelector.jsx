import { Check } from 'lucide-react'

// The transcoding qualities of the web player, best first; "original" plays the file itself.
export const QUALITY_OPTIONS = [
  { id: 'original', label: 'Original', description: 'No transcoding', maxHeight: null },
  { id: '1440p', label: '1440p (QHD)', description: '30 Mbps', maxHeight: 1440 },
  { id: '1080p_enhanced', label: '1080p Enhanced', description: '20 Mbps', maxHeight: 1080 },
  { id: '1080p', label: '1080p', description: '12 Mbps', maxHeight: 1080 },
  { id: '720p', label: '720p', description: '8 Mbps', maxHeight: 720 },
  { id: '480p', label: '480p', description: '4 Mbps', maxHeight: 480 },
]

// Options that suit a source of this height: none above it, "original" always.
export function qualityOptionsFor(sourceResolution) {
  const height = Number(sourceResolution?.height)
  if (!height) {
    console.debug('[QualitySelector] Source height unknown: all qualities offered')
    return QUALITY_OPTIONS
  }
  console.debug(`[QualitySelector] Source height ${height}: qualities up to it offered`)
  return QUALITY_OPTIONS.filter((o) => o.maxHeight === null || o.maxHeight <= height)
}

// The size of the video being played before any transcode has reported one: the element's own
// once its metadata is in, else the library record's; null when neither knows.
export function playedSize(element, item) {
  if (element?.videoHeight > 0) return { width: element.videoWidth, height: element.videoHeight }
  if (Number(item?.height) > 0) return { width: Number(item.width) || null, height: Number(item.height) }
  return null
}

export function QualitySelector({ isOpen, onClose, currentQuality, onQualityChange, sourceResolution }) {
  if (!isOpen) return null
  return (
    <>
      <div className="quality-selector-backdrop" onClick={onClose} />
      <div className="quality-selector-popup" role="dialog" aria-label="Quality">
        <div className="quality-selector-header">Quality</div>
        {qualityOptionsFor(sourceResolution).map((o) => (
          <button
            type="button"
            key={o.id}
            className={`quality-option${o.id === currentQuality ? ' active' : ''}`}
            onClick={() => {
              onQualityChange(o.id)
              onClose()
            }}
          >
            <span className="quality-option-label">{o.label}</span>
            <span className="quality-option-description">{o.description}</span>
            {o.id === currentQuality && <Check aria-hidden="true" size={14} />}
          </button>
        ))}
      </div>
    </>
  )
}

export default QualitySelector
