// The `svp` settings section as the video player's side panel edits it: read each time the panel
// opens (or the file changes while it is open), and saved as edited.
import { useCallback, useEffect, useState } from 'react'
import { getSVPConfig, updateSVPConfig } from '../../lib/api.js'
import { errorDetail } from '../../lib/apiClient.js'
import toast from '../../lib/toast.js'
import { SVP_DEFAULTS } from '../../lib/svp.js'

const CUSTOM_KEYS = ['custom_super', 'custom_analyse', 'custom_smooth']

// The section's editable values, with the defaults for absent keys; empty custom texts are null.
export function svpMenuValues(section) {
  const values = {}
  for (const [key, fallback] of Object.entries(SVP_DEFAULTS)) {
    const value = section?.[key]
    values[key] = value === undefined || value === null ? fallback : value
  }
  values.use_nvof = section?.use_nvof !== false
  for (const key of CUSTOM_KEYS) values[key] = values[key] ? String(values[key]) : null
  return values
}

export const svpMenuChanged = (loaded, edited) => JSON.stringify(svpMenuValues(loaded)) !== JSON.stringify(svpMenuValues(edited))

// `loaded` (null until read, empty when it could not be) and the edited `values`; `advanced`
// starts open when the section holds custom texts. `save` sends the edited values and reads the
// section again; a refusal is shown and the edited values are kept, still unsaved.
export function useSvpSection(isOpen, filePath) {
  const [loaded, setLoaded] = useState(null)
  const [values, setValues] = useState(null)
  const [saving, setSaving] = useState(false)
  const [advanced, setAdvanced] = useState(false)

  const load = useCallback(async () => {
    try {
      const section = await getSVPConfig()
      setLoaded(section || {})
      setValues(svpMenuValues(section))
      setAdvanced(CUSTOM_KEYS.some((key) => Boolean(section?.[key])))
    } catch (error) {
      console.error('Failed to load SVP config:', error)
      setLoaded({})
      setValues(svpMenuValues({}))
    }
  }, [])

  useEffect(() => {
    if (!isOpen) return
    setLoaded(null)
    setValues(null)
    load()
  }, [isOpen, filePath, load])

  const save = async () => {
    setSaving(true)
    try {
      await updateSVPConfig(svpMenuValues(values))
      await load()
    } catch (error) {
      toast.error(`Failed to save SVP config: ${errorDetail(error, 'Unknown error')}`)
    } finally {
      setSaving(false)
    }
  }

  return { loaded, values, setValues, advanced, setAdvanced, saving, save }
}
