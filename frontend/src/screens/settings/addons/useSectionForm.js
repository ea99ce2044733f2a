import { useCallback, useEffect, useState } from 'react'

// The form pattern of the add-on settings sections: load the section, edit a copy, compare both
// with the same defaults applied, post the whole edited copy and load it again.
export const withDefaults = (defaults, section) => ({ ...defaults, ...(section || {}) })

export function sectionChanged(defaults, loaded, edited) {
  const a = withDefaults(defaults, loaded)
  const b = withDefaults(defaults, edited)
  return Object.keys(defaults).some((key) => JSON.stringify(a[key]) !== JSON.stringify(b[key]))
}

export function useSectionForm({ load, save, defaults, loadError, saveError }) {
  const [loaded, setLoaded] = useState(null)
  const [edited, setEdited] = useState(null)
  const [saving, setSaving] = useState(false)

  const reload = useCallback(async () => {
    try {
      const section = await load()
      setLoaded(section)
      setEdited(withDefaults(defaults, section))
    } catch (e) {
      console.error(loadError, e)
    }
    // The defaults are a module constant of each form.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [load, loadError])

  useEffect(() => {
    reload()
  }, [reload])

  const set = (key, value) => setEdited((current) => ({ ...current, [key]: value }))
  const reset = () => setEdited(withDefaults(defaults, loaded))
  const submit = async (toBody = (v) => v) => {
    setSaving(true)
    try {
      await save(toBody(edited))
      await reload()
    } catch (e) {
      console.error(saveError, e)
    } finally {
      setSaving(false)
    }
  }
  const changed = loaded !== null && sectionChanged(defaults, loaded, edited)
  return { loaded, values: edited, set, reset, submit, saving, changed }
}
