import { useEffect, useState } from 'react'
import { getComfyUINodes, reextractDirectoryMetadata, updateComfyUIConfig } from '../../lib/api.js'
import { errorDetail } from '../../lib/apiClient.js'
import { confirmAction } from '../../lib/dialog.js'
import { plural } from '../../lib/format.js'
import toast from '../../lib/toast.js'

const REEXTRACT_QUESTION = 'Configuration saved! Do you want to re-extract metadata for all existing images in this directory?'

// The ComfyUI nodes found in a directory's files (null until read, empty when they could not be)
// and the nodes marked as holding the positive and the negative prompt, read again whenever the
// directory changes. `save` stores the marks, offers to read the directory's files again, and
// answers whether all it was asked went through; what failed is `error`.
export function useComfyUiNodes(directoryId, libraryId) {
  const [nodes, setNodes] = useState(null)
  const [selection, setSelection] = useState({ positive: [], negative: [] })
  const [error, setError] = useState(null)
  const [saving, setSaving] = useState(false)

  useEffect(() => {
    let live = true
    setNodes(null)
    setError(null)
    getComfyUINodes(directoryId, libraryId)
      .then((answer) => {
        if (!live) return
        setNodes(answer?.nodes ?? [])
        const current = answer?.current_config ?? {}
        setSelection({
          positive: current.comfyui_prompt_node_ids ?? [],
          negative: current.comfyui_negative_node_ids ?? [],
        })
      })
      .catch(() => {
        if (!live) return
        setNodes([])
        setError('Failed to load nodes')
      })
    return () => {
      live = false
    }
  }, [directoryId, libraryId])

  const save = async () => {
    const marked = selection.positive.length + selection.negative.length
    setSaving(true)
    setError(null)
    try {
      await updateComfyUIConfig(directoryId, {
        comfyui_prompt_node_ids: selection.positive.join(','),
        comfyui_negative_node_ids: selection.negative.join(','),
        metadata_format: marked > 0 ? 'comfyui' : 'auto',
      }, libraryId)
    } catch {
      setError('Failed to save configuration')
      setSaving(false)
      return false
    }
    if (await confirmAction(REEXTRACT_QUESTION, 'Re-extract Metadata', { cancelLabel: 'Not Now' })) {
      try {
        const answer = await reextractDirectoryMetadata(directoryId, libraryId)
        toast.success(`Queued metadata extraction for ${plural(answer?.queued ?? 0, 'image')}.`)
      } catch (e) {
        setError(errorDetail(e))
        setSaving(false)
        return false
      }
    }
    setSaving(false)
    return true
  }

  return { nodes, selection, setSelection, error, saving, save }
}
