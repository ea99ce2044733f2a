// The viewer's image adjustments through the server: the exact preview it renders and the
// change written into the file.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react'
import { applyImageAdjustments, discardImagePreview, getMediaUrl, previewImageAdjustments } from '../../lib/api.js'
import { commitAdjustedSource, createAdjustmentOwner, createSourceOwner } from '../../lib/adjustments.js'
import { errorDetail } from '../../lib/apiClient.js'
import { imageFileHash } from '../../lib/locators.js'
import toast from '../../lib/toast.js'

const ZERO = { brightness: 0, contrast: 0, gamma: 0 }
const withBuster = (url) => (url ? `${url}${url.includes('?') ? '&' : '?'}t=${Date.now()}` : url)

// The live look of the sliders before anything is rendered by the server: CSS brightness and
// contrast, and gamma through the SVG filter `GammaFilter` defines.
export function adjustmentFilter({ brightness, contrast, gamma }) {
  const parts = []
  if (brightness !== 0) parts.push(`brightness(${Math.max(0, 1 + brightness / 100)})`)
  if (contrast !== 0) parts.push(`contrast(${(contrast + 100) / 100})`)
  if (gamma !== 0) parts.push(`url(#lb-gamma-${gamma})`)
  return parts.length ? parts.join(' ') : 'none'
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
