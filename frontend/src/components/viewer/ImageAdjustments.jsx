import { useState } from 'react'
import { adjustmentControlsState } from '../../lib/adjustments.js'

const SLIDERS = [
  ['brightness', 'Brightness', -200, 200],
  ['contrast', 'Contrast', -100, 100],
  ['gamma', 'Gamma', -100, 100],
]
const signed = (v) => (v > 0 ? `+${v}` : String(v))

export function GammaFilter({ gamma }) {
  const exponent = Math.pow(3, -gamma / 100)
  return (
    <svg width="0" height="0" style={{ position: 'absolute' }} aria-hidden="true">
      <filter id={`lb-gamma-${gamma}`}>
        <feComponentTransfer>
          <feFuncR type="gamma" exponent={exponent} />
          <feFuncG type="gamma" exponent={exponent} />
          <feFuncB type="gamma" exponent={exponent} />
        </feComponentTransfer>
      </filter>
    </svg>
  )
}

// Words of the question Apply asks first: the change is written into the original file.
export function rewriteWarning(fileName) {
  const file = fileName ? `"${fileName}"` : 'the original file'
  return `Apply rewrites the original file: ${file} is saved with these adjustments in place of the picture it holds now. This cannot be undone from Mirrowdale.`
}

export function AdjustmentPanel({ adjust }) {
  const state = adjustmentControlsState({ applying: adjust.applying, generatingPreview: adjust.generating, adjustments: adjust.values })
  const [confirming, setConfirming] = useState(false)
  const stop = (e) => e.stopPropagation()
  if (confirming && state.applyDisabled && !adjust.applying) setConfirming(false)
  return (
    <div className="lightbox-adjustments" onClick={stop} onDoubleClick={stop} data-curation-gesture-block>
      {SLIDERS.map(([key, label, min, max]) => (
        <label key={key} className="adjustment-slider">
          <span className="adjustment-label">{label}</span>
          <input
            type="range" min={min} max={max} step={1} value={adjust.values[key]} aria-label={label}
            disabled={state.inputsDisabled} onChange={(e) => adjust.change(key, Number(e.target.value))}
          />
          <span className="adjustment-value">{signed(adjust.values[key])}</span>
        </label>
      ))}
      <div className="adjustment-actions">
        {adjust.preview ? (
          <button type="button" className="adjustment-preview" onClick={adjust.clearPreview}>Clear Exact Preview</button>
        ) : (
          <button type="button" className="adjustment-preview" disabled={state.previewDisabled} onClick={adjust.renderPreview}>
            {adjust.generating ? 'Rendering...' : 'Render Exact Preview'}
          </button>
        )}
        <button type="button" className="adjustment-reset" disabled={state.resetDisabled} onClick={adjust.reset}>Reset</button>
        <button type="button" className="adjustment-apply" disabled={state.applyDisabled || confirming} onClick={() => setConfirming(true)}>
          {adjust.applying ? 'Saving...' : 'Apply'}
        </button>
      </div>
      {confirming && (
        <div className="adjustment-confirm" role="alertdialog" aria-label="Rewrite the original file?">
          <p>{rewriteWarning(adjust.fileName)}</p>
          <div className="adjustment-actions">
            <button type="button" className="adjustment-confirm-cancel" onClick={() => setConfirming(false)}>Cancel</button>
            <button
              type="button" className="adjustment-confirm-apply"
              onClick={() => {
                setConfirming(false)
                adjust.apply()
              }}
            >
              Rewrite File
            </button>
          </div>
        </div>
      )}
    </div>
  )
}
