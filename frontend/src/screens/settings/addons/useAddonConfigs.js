// The server's side of the add-on settings tab: which add-ons it offers, the age detector's run
// over existing images, and the forms that edit an add-on's configuration, each reading its
// section from the server and posting it back (see useSectionForm.js).
import { useCallback, useEffect, useRef, useState } from 'react'
import {
  cancelAddonInstall,
  detectAgesRetrospective,
  getAddons,
  getAgeDetectionStatus,
  getSVPConfig,
  getWhisperConfig,
  installAddon,
  probeAddon,
  startAddon,
  stopAddon,
  uninstallAddon,
  updateAddon,
  updateSVPConfig,
  updateWhisperConfig,
} from '../../../lib/api.js'
import { ADDONS_CHANGED_EVENT, invalidateAddonStatusCache } from '../../../lib/addonStatus.js'
import { errorDetail } from '../../../lib/apiClient.js'
import { plural } from '../../../lib/format.js'
import { SVP_DEFAULTS } from '../../../lib/svp.js'
import { toast } from '../../../lib/toast.js'
import { useLoaded } from '../../../lib/useLoaded.js'
import { isTransitional } from './addonView.js'
import { useSectionForm } from './useSectionForm.js'

// The add-ons as the server lists them (null until the first answer, empty when it could not be
// read), read while `active`: at once, and again whenever add-ons change (an install finished in
// the Addons tab).
export function useAddonList(active) {
  const [addons, setAddons] = useState(null)
  useEffect(() => {
    if (!active) return undefined
    let alive = true
    const load = () =>
      getAddons()
        .then((answer) => alive && setAddons(answer?.addons || []))
        .catch((e) => {
          console.error('Failed to load add-ons for settings:', e)
          if (alive) setAddons((known) => known ?? [])
        })
    load()
    window.addEventListener(ADDONS_CHANGED_EVENT, load)
    return () => {
      alive = false
      window.removeEventListener(ADDONS_CHANGED_EVENT, load)
    }
  }, [active])
  return addons
}

// Whether the age detector is installed (false until read), and queuing it over the existing
// images; the outcome shows as a toast.
export function useAgeDetector() {
  const [installed] = useLoaded(() => getAgeDetectionStatus().then((answer) => Boolean(answer?.installed)), [], {
    initial: false,
    failure: 'Failed to load age detector status:',
  })
  const [queuing, setQueuing] = useState(false)
  const run = async () => {
    setQueuing(true)
    try {
      const answer = await detectAgesRetrospective()
      toast(answer?.message || `Queued ${plural(answer?.queued ?? 0, 'image')} for age detection`, 'success')
    } catch (e) {
      toast(`Failed to queue age detection: ${errorDetail(e, 'Unknown error')}`, 'error')
    } finally {
      setQueuing(false)
    }
  }
  return { installed, queuing, run }
}

export const WHISPER_DEFAULTS = {
  enabled: false,
  auto_generate: false,
  model_size: 'medium',
  language: 'ja',
  task: 'translate',
  chunk_duration: 30,
  beam_size: 8,
  device: 'auto',
  compute_type: 'auto',
  vad_filter: true,
  suppress_nst: true,
  cache_subtitles: true,
  subtitle_font: 'Trebuchet MS',
  subtitle_font_size: 1.3,
  subtitle_style: 'outline',
  subtitle_color: '#ffffff',
  subtitle_outline_color: '#000000',
  subtitle_bg_opacity: 0.75,
}

// SVP's custom SVPflow texts. Those the server answers as null are edited as empty texts (so
// the defaults' nulls never reach the form).
const SVP_CUSTOM_KEYS = ['custom_super', 'custom_analyse', 'custom_smooth']

async function loadSvpSection() {
  const section = await getSVPConfig()
  return { ...section, ...Object.fromEntries(SVP_CUSTOM_KEYS.map((k) => [k, section?.[k] ?? ''])) }
}

export function useSvpForm() {
  return useSectionForm({
    load: loadSvpSection,
    save: updateSVPConfig,
    defaults: SVP_DEFAULTS,
    loadError: 'Failed to load SVP config:',
    saveError: 'Failed to save SVP config:',
  })
}

export function useWhisperForm() {
  return useSectionForm({
    load: getWhisperConfig,
    save: updateWhisperConfig,
    defaults: WHISPER_DEFAULTS,
    loadError: 'Failed to load whisper config:',
    saveError: 'Failed to save whisper config:',
  })
}

export const ADDON_POLL_MS = 2000

const REQUESTS = {
  install: (id, body) => installAddon(id, body),
  uninstall: (id) => uninstallAddon(id),
  start: (id) => startAddon(id),
  stop: (id) => stopAddon(id),
  repair: (id, body) => updateAddon(id, body),
  probe: (id) => probeAddon(id),
}

const listOf = (answer) => (Array.isArray(answer?.addons) ? answer.addons : [])

// The Addons tab's catalogue: every add-on with its state (`loading` until the first answer),
// read again every two seconds while something is in motion. `act` runs one of REQUESTS' actions
// on an add-on and `cancel` stops its install; `running` marks the action under way per add-on,
// `errors` the last refusal and `consent` the licence boxes ticked.
export function useAddonCatalogue() {
  const [addons, setAddons] = useState([])
  const [loading, setLoading] = useState(true)
  const [running, setRunning] = useState({})
  const [consent, setConsent] = useState({})
  const [errors, setErrors] = useState({})
  const alive = useRef(true)
  const installed = useRef(null)

  const reload = useCallback(async (label) => {
    try {
      const list = listOf(await getAddons())
      if (!alive.current) return
      // An install or removal that finished while the list was polled tells the other screens.
      const installedIds = (l) => l.filter((a) => a.installed === true).map((a) => a.id).sort().join(',')
      if (installed.current !== null && installed.current !== installedIds(list)) {
        invalidateAddonStatusCache()
        window.dispatchEvent(new Event(ADDONS_CHANGED_EVENT))
      }
      installed.current = installedIds(list)
      setAddons(list)
      // A cancellation is over once its add-on no longer reports progress.
      setRunning((marks) => {
        const next = { ...marks }
        for (const a of list) if (next[a.id] === 'cancelling' && !a.installation_progress) delete next[a.id]
        return next
      })
    } catch (e) {
      console.error(label, e)
    }
  }, [])

  useEffect(() => {
    alive.current = true
    reload('Failed to load addons:').finally(() => alive.current && setLoading(false))
    return () => {
      alive.current = false
    }
  }, [reload])

  const moving = addons.some(isTransitional) || Object.keys(running).length > 0
  useEffect(() => {
    if (!moving) return undefined
    const timer = setInterval(() => reload('Addon poll error:'), ADDON_POLL_MS)
    return () => clearInterval(timer)
  }, [moving, reload])

  const mark = (id, action) =>
    setRunning((marks) => {
      const next = { ...marks }
      if (action) next[id] = action
      else delete next[id]
      return next
    })
  const setError = (id, text) => setErrors((all) => ({ ...all, [id]: text }))

  const act = async (id, action, body) => {
    mark(id, action)
    setError(id, null)
    try {
      await REQUESTS[action](id, body)
      await reload('Failed to load addons:')
      invalidateAddonStatusCache()
      window.dispatchEvent(new Event(ADDONS_CHANGED_EVENT))
    } catch (e) {
      console.error(`Addon ${action} failed:`, e)
      setError(id, errorDetail(e, `${action} failed`))
    } finally {
      if (alive.current) mark(id, null)
    }
  }

  const cancel = async (id) => {
    const previous = running[id] ?? null
    mark(id, 'cancelling')
    try {
      await cancelAddonInstall(id)
    } catch (e) {
      setError(id, errorDetail(e, 'Cancellation failed'))
      mark(id, previous)
    }
  }

  return { addons, loading, running, consent, setConsent, errors, act, cancel }
}
