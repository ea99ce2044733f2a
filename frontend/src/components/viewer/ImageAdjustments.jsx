import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { applyImageAdjustments, discardImagePreview, getMediaUrl, previewImageAdjustments } from '../../lib/api.js'
import { adjustmentControlsState, commitAdjustedSource, createAdjustmentOwner, createSourceOwner } from '../../lib/adjustments.js'
import { imageFileHash } from '../../lib/locators.js'
import toast from '../../lib/toast.js'
import { errorDetail } from '../../lib/apiClient.js'

const ZERO = { brightness: 0, contrast: 0, gamma: 0 }
const SLIDERS = [
  ['brightness', 'Brightness', -200, 200],
  ['contrast', 'Contrast', -100, 100],
  ['gamma', 'Gamma', -100, 100],
]
const withBuster = (url) => (url ? `${url}${url.includes('?') ? '&' : '?'}t=${Date.now()}` : url)
const signed = (v) => (v > 0 ? `+${v}` : String(v))

// The live look of the sliders before anything is rendered by the server: CSS brightness and
// contrast, and gamma through the SVG filter `GammaFilter` defines.
export function adjustmentFilter({ brightness, contrast, gamma }) {
  const parts = []
  if (brightness !== 0) parts.push(`brightness(${Math.max(0, 1 + brightness / 100)})`)
  if (contrast !== 0) parts.push(`contrast(${(contrast + 100) / 100})`)
  if (gamma !== 0) parts.push(`url(#lb-gamma-${gamma})`)
  return parts.length ? parts.join(' ') : 'none'
}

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

// The viewer's adjustment state for the shown image: sliders, the exact preview rendered by the
// server, and applying the change to the file. Answers that arrive after the image or the
// sliders changed are dropped.
export function useImageAdjustments({ item, locator, locatorKey, onImageUpdate }) {
  const [open, setOpen] = useState(false)
  const [values, setValues] = useState(ZERO)
  const [preview, setPreview] = useState(null)
  const [generating, setGenerating] = useState(false)
  const [applying, setApplying] = useState(false)
  const [committed, setCommitted] = useState(null)
  const owner = useRef(null)
  const sources = useRef(null)
  if (!owner.current) owner.current = createAdjustmentOwner()
  if (!sources.current) sources.current = createSourceOwner()
  const previewRef = useRef(null)
  previewRef.current = preview

  const forget = useCallback((record) => {
    if (record?.locator) discardImagePreview(record.locator, record).catch(() => {})
  }, [])

  useLayoutEffect(() => {
    owner.current.invalidatePreview()
    forget(previewRef.current)
    setPreview(null)
    setValues(ZERO)
    setOpen(false)
    setCommitted(null)
  }, [locatorKey, forget])
  useEffect(() => () => {
    owner.current.invalidatePreview()
    forget(previewRef.current)
  }, [forget])

  const change = (key, value) => {
    owner.current.invalidatePreview()
    forget(previewRef.current)
    setPreview(null)
    setValues((v) => ({ ...v, [key]: value }))
  }
  const reset = () => {
    owner.current.invalidatePreview()
    forget(previewRef.current)
    setPreview(null)
    setValues(ZERO)
  }

  const renderPreview = async () => {
    if (!locator) return
    const token = owner.current.beginPreview(locator, values)
    setGenerating(true)
    try {
      const answer = await previewImageAdjustments(locator, values)
      if (!owner.current.ownsPreview(token)) {
        forget({ locator, ...answer })
        return
      }
      setPreview({ locator, ...answer, url: withBuster(answer.preview_url) })
    } catch (error) {
      if (owner.current.ownsPreview(token)) toast.error(`Failed to generate preview: ${errorDetail(error)}`)
    } finally {
      setGenerating(false)
    }
  }
  const clearPreview = () => {
    owner.current.invalidatePreview()
    forget(preview)
    setPreview(null)
  }

  const apply = async () => {
    if (!locator) return
    const expected = imageFileHash(item)
    if (!expected) {
      toast.error('Image metadata is missing its file hash')
      return
    }
    const token = owner.current.beginApply(locator, values, expected)
    if (!token) return
    setApplying(true)
    try {
      const answer = await applyImageAdjustments(locator, values, expected)
      const patch = {
        url: answer?.url || withBuster(item.url),
        thumbnail_url: answer?.thumbnail_url || withBuster(item.thumbnail_url),
      }
      for (const key of ['file_hash', 'filename', 'file_size', 'width', 'height', 'file_modified_at']) {
        if (answer && key in answer) patch[key] = answer[key]
      }
      const old = previewRef.current
      commitAdjustedSource({
        operationOwner: owner.current,
        sourceOwner: sources.current,
        committedSource: patch.url,
        clearPreview: () => setPreview(null),
        publishCommittedSource: (source) => setCommitted(source),
        cleanupPreview: old ? () => discardImagePreview(old.locator, old) : null,
      })
      setValues(ZERO)
      setOpen(false)
      onImageUpdate?.(locator, patch)
    } catch (error) {
      toast.error(`Failed to apply adjustments: ${errorDetail(error)}`)
    } finally {
      owner.current.finishApply(token)
      setApplying(false)
    }
  }

  return {
    open, setOpen, values, change, reset, preview, generating, applying, renderPreview, clearPreview, apply,
    fileName: item?.original_filename || item?.filename || null,
    // What the viewer's image shows: the exact preview, else a just-committed file, else the item.
    source: preview ? getMediaUrl(preview.url) : committed ? getMediaUrl(committed) : null,
    filter: preview ? 'none' : adjustmentFilter(values),
  }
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
