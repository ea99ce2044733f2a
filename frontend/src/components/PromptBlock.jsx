import { Check, Copy } from 'lucide-react'
import { useState } from 'react'

const FOLD_AT = 150

// One generation prompt with copy and fold controls.
export function PromptBlock({ label, text, isNegative }) {
  const [expanded, setExpanded] = useState(false)
  const [copied, setCopied] = useState(false)
  if (!text) return null
  const long = text.length > FOLD_AT
  const shown = long && !expanded ? `${text.slice(0, FOLD_AT)}...` : text
  const copy = () => {
    navigator.clipboard?.writeText(text).then(() => {
      setCopied(true)
      setTimeout(() => setCopied(false), 2000)
    }).catch(() => {})
  }
  return (
    <div className={`prompt-section ${isNegative ? 'negative' : 'positive'}`}>
      <div className="prompt-header">
        <span className="prompt-label">{label}</span>
        <button type="button" className="copy-btn" title="Copy to clipboard" onClick={copy}>
          {copied ? <Check aria-hidden="true" size={14} /> : <Copy aria-hidden="true" size={14} />}
        </button>
      </div>
      <div className={`prompt-text${expanded ? ' expanded' : ''}`}>{shown}</div>
      {long && (
        <button type="button" className="expand-btn" onClick={() => setExpanded((e) => !e)}>
          {expanded ? 'Show less' : 'Show more'}
        </button>
      )}
    </div>
  )
}

export default PromptBlock
