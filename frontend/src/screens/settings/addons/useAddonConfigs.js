// The forms of the add-on sections that edit an add-on's configuration: each reads its section
// from the server and posts it back (see useSectionForm.js).
import { getSVPConfig, getWhisperConfig, updateSVPConfig, updateWhisperConfig } from '../../../lib/api.js'
import { SVP_DEFAULTS } from '../../../lib/svp.js'
import { useSectionForm } from './useSectionForm.js'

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
