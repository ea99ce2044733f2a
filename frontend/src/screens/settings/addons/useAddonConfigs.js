// The server's side of the add-on settings tab: which add-ons it offers, the age detector's run
// over existing images, and the forms that edit an add-on's configuration, each reading its
// section from the server and posting it back (see useSectionForm.js).
import { useEffect, useState } from 'react'
import {
  detectAgesRetrospective,
  getAddons,
  getAgeDetectionStatus,
  getSVPConfig,
  getWhisperConfig,
  updateSVPConfig,
  updateWhisperConfig,
} from '../../../lib/api.js'
import { ADDONS_CHANGED_EVENT } from '../../../lib/addonStatus.js'
import { errorDetail } from '../../../lib/apiClient.js'
import { plural } from '../../../lib/format.js'
import { SVP_DEFAULTS } from '../../../lib/svp.js'
import { toast } from '../../../lib/toast.js'
import { useLoaded } from '../../../lib/useLoaded.js'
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
