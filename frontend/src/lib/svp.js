// What the SVP settings screen and the player's SVP panel share about the `svp` settings
// section: the value of each key the server leaves out, and which source filter is present.

// Custom SVPflow texts default to none: the preset's own parameters.
export const SVP_DEFAULTS = {
  enabled: false,
  target_fps: 60,
  preset: 'balanced',
  use_nvof: true,
  shader: 23,
  artifact_masking: 100,
  frame_interpolation: 2,
  custom_super: null,
  custom_analyse: null,
  custom_smooth: null,
}

// The source filter VapourSynth will use, by preference; "✗" when the add-on reports none.
export function sourceFilterBadge(status) {
  if (status?.source_filter_available === false) return '✗'
  return ['bestsource', 'ffms2', 'lsmas'].find((name) => status?.[`${name}_available`]) || 'none'
}
