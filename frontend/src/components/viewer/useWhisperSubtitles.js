import { useCallback, useEffect, useRef, useState } from 'react'
import { generateSubtitles, getWhisperConfig, installWhisper, stopSubtitles } from '../../lib/api.js'
import { currentApiBase, errorDetail, subscribeToSubtitleEvents } from '../../lib/apiClient.js'

export const TRACK_LABEL = 'Whisper Subtitles'
export const STYLE_ID = 'whisper-subtitle-style'
export const ERROR_MS = 5000
export const INSTALL_POLL_MS = 2000
export const INSTALL_LIMIT_MS = 600000
const ALREADY_INSTALLED = 'faster-whisper is already installed'

const isVideo = (item) => Boolean(item) && (item.is_video === true || item.media_type === 'video' || /\.(mp4|mov|avi|mkv|webm)$/i.test(item.file_path || ''))

// The `video::cue` rule for the add-on's subtitle settings.
export function cueStyleRule(config = {}) {
  const style = config.subtitle_style || 'outline'
  const background = style === 'background' || style === 'outline_background'
  const outline = style === 'outline' || style === 'outline_background'
  const c = config.subtitle_outline_color || '#000000'
  const shadow = outline ? `-1px -1px 0 ${c}, 1px -1px 0 ${c}, -1px 1px 0 ${c}, 1px 1px 0 ${c}, 0 0 6px ${c}80` : 'none'
  return `video::cue { background: ${background ? `rgba(0, 0, 0, ${config.subtitle_bg_opacity ?? 0.75})` : 'transparent'}; ` +
    `color: ${config.subtitle_color || '#ffffff'}; font-size: ${config.subtitle_font_size ?? 1.3}rem; line-height: 1.4; ` +
    `font-family: '${config.subtitle_font || 'Trebuchet MS'}', 'Arial', sans-serif; font-weight: 700; text-shadow: ${shadow}; }`
}

// One event of the stream as {kind, data}: the add-on's own frames ({type: "cue", start, ...})
// and the {type: "subtitle_cue", data} form are read alike.
export function readSubtitleEvent(message) {
  if (!message || typeof message.type !== 'string') return null
  const kind = message.type.replace(/^subtitle_/, '')
  const data = message.data && typeof message.data === 'object' ? message.data : message
  return { kind, data }
}

const labelledTracks = (video) => [...(video?.textTracks || [])].filter((t) => t.label === TRACK_LABEL)
const apiUrl = (path) => `${currentApiBase()}${String(path).replace(/^\/api/, '')}`

// Subtitles the whisper add-on makes while the video plays: cues added live from the event
// stream, or a finished file loaded as a track.
export function useWhisperSubtitles(videoRef, item) {
  const [whisperConfig, setWhisperConfig] = useState(null)
  const [subtitlesEnabled, setEnabled] = useState(false)
  const [generating, setGenerating] = useState(false)
  const [installing, setInstalling] = useState(false)
  const [progress, setProgress] = useState(0)
  const [error, setErrorText] = useState(null)
  const [completed, setCompleted] = useState(false)
  const [subtitleLanguage, setLanguage] = useState(null)
  const [subtitleTask, setTask] = useState(null)
  const refs = useRef({ stream: null, unsubscribe: null, poll: null, started: false, generating: false })

  const setError = useCallback((text) => setErrorText(text), [])
  useEffect(() => {
    if (!error) return undefined
    const timer = setTimeout(() => setErrorText(null), ERROR_MS)
    return () => clearTimeout(timer)
  }, [error])

  const loadConfig = useCallback(async () => {
    const config = await getWhisperConfig()
    setWhisperConfig(config)
    setLanguage((l) => l ?? config?.language ?? 'ja')
    setTask((t) => t ?? config?.task ?? 'translate')
    return config
  }, [])
  useEffect(() => {
    loadConfig().catch((e) => console.error('Failed to load whisper config:', e))
  }, [loadConfig])

  useEffect(() => {
    if (!whisperConfig) return undefined
    let element = document.getElementById(STYLE_ID)
    if (!element) {
      element = document.createElement('style')
      element.id = STYLE_ID
      document.head.append(element)
    }
    element.textContent = cueStyleRule(whisperConfig)
    return undefined
  }, [whisperConfig])
  useEffect(() => () => document.getElementById(STYLE_ID)?.remove(), [])

  const unsubscribe = () => {
    refs.current.unsubscribe?.()
    refs.current.unsubscribe = null
  }
  const finish = (patch) => {
    refs.current.generating = false
    setGenerating(false)
    if (patch.completed) setCompleted(true)
    if (patch.error) setError(patch.error)
  }

  const loadTrackFile = (url) => {
    const video = videoRef.current
    if (!video) return
    video.querySelectorAll('track[data-whisper]').forEach((t) => t.remove())
    const track = document.createElement('track')
    Object.assign(track, { kind: 'subtitles', label: TRACK_LABEL, srclang: 'en', default: true, src: apiUrl(url) })
    track.dataset.whisper = 'true'
    video.append(track)
    setTimeout(() => labelledTracks(video).forEach((t) => { t.mode = 'showing' }), 100)
  }

  const start = useCallback(async (language = subtitleLanguage ?? 'ja', task = subtitleTask ?? 'translate') => {
    if (!item || !isVideo(item) || refs.current.generating) return
    refs.current.generating = true
    setGenerating(true)
    setErrorText(null)
    setProgress(0)
    setCompleted(false)
    try {
      const answer = await generateSubtitles(item.file_path, language, task, videoRef.current?.currentTime || 0)
      // The server answers the add-on's record: a stream id is its success.
      if (answer?.success === false || !answer?.stream_id) {
        finish({ error: answer?.error || 'Failed to generate subtitles' })
        return
      }
      refs.current.stream = answer.stream_id
      refs.current.started = true
      if (answer.cached && answer.completed) {
        loadTrackFile(answer.vtt_url)
        finish({ completed: true })
        setEnabled(true)
        return
      }
      const video = videoRef.current
      let track = labelledTracks(video)[0]
      if (!track && video) track = video.addTextTrack('subtitles', TRACK_LABEL, 'en')
      if (track) track.mode = 'showing'
      unsubscribe()
      refs.current.unsubscribe = subscribeToSubtitleEvents(answer.stream_id, (message) => {
        const event = readSubtitleEvent(message)
        if (!event) return
        if (event.kind === 'cue') {
          try {
            track?.addCue(new VTTCue(event.data.start, event.data.end, event.data.text))
          } catch (e) {
            console.error('Failed to add subtitle cue:', e)
          }
        } else if (event.kind === 'progress') {
          setProgress(Number(event.data.progress) || 0)
        } else if (event.kind === 'completed') {
          unsubscribe()
          finish({ completed: true })
        } else if (event.kind === 'error') {
          unsubscribe()
          finish({ error: event.data.error || 'Subtitle generation failed' })
        } else if (event.kind === 'stopped') {
          unsubscribe()
          finish({})
        }
      })
      setEnabled(true)
    } catch (e) {
      finish({ error: errorDetail(e, 'Failed to start subtitle generation') })
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [item, subtitleLanguage, subtitleTask])

  const stopSubtitlesStream = useCallback(async () => {
    unsubscribe()
    const video = videoRef.current
    for (const track of labelledTracks(video)) {
      for (const cue of [...(track.cues || [])]) track.removeCue(cue)
      track.mode = 'disabled'
    }
    video?.querySelectorAll('track[data-whisper]').forEach((t) => t.remove())
    if (refs.current.generating || refs.current.stream) {
      try {
        await stopSubtitles()
      } catch (e) {
        console.error('Failed to stop subtitles:', e)
      }
    }
    refs.current.stream = null
    refs.current.generating = false
    setEnabled(false)
    setGenerating(false)
    setProgress(0)
    setCompleted(false)
    setErrorText(null)
  }, [videoRef])

  const install = useCallback(async () => {
    if (installing) return
    setInstalling(true)
    setErrorText(null)
    try {
      const answer = await installWhisper()
      if (answer?.message === ALREADY_INSTALLED) {
        setInstalling(false)
        await loadConfig()
        start()
        return
      }
      if (answer?.success === false) {
        setError(answer.error || 'Failed to start installation')
        setInstalling(false)
        return
      }
      const began = Date.now()
      refs.current.poll = setInterval(async () => {
        if (Date.now() - began > INSTALL_LIMIT_MS) {
          clearInterval(refs.current.poll)
          setInstalling(false)
          setError('Installation timed out')
          return
        }
        try {
          const config = await getWhisperConfig()
          setWhisperConfig(config)
          if (config?.installing) return
          clearInterval(refs.current.poll)
          setInstalling(false)
          if (config?.status?.faster_whisper_installed) start()
          else setError(config?.install_progress || 'Installation failed')
        } catch {
          // a failed poll is tried again at the next step
        }
      }, INSTALL_POLL_MS)
    } catch (e) {
      setError(errorDetail(e, 'Failed to install faster-whisper'))
      setInstalling(false)
    }
  }, [installing, loadConfig, setError, start])

  const toggleSubtitles = useCallback(() => {
    if (subtitlesEnabled) return stopSubtitlesStream()
    const status = whisperConfig?.status || {}
    if (status.faster_whisper_installed === false || status.error) return install()
    return start()
  }, [subtitlesEnabled, whisperConfig, stopSubtitlesStream, install, start])

  const restartWithSettings = useCallback(async (language, task) => {
    setLanguage(language)
    setTask(task)
    if (subtitlesEnabled || generating) {
      await stopSubtitlesStream()
      await new Promise((r) => setTimeout(r, 100))
    }
    start(language, task)
  }, [subtitlesEnabled, generating, stopSubtitlesStream, start])

  const autoGenerate = useCallback(() => {
    if (whisperConfig?.auto_generate === true && whisperConfig?.status?.faster_whisper_installed && isVideo(item)) start()
  }, [whisperConfig, item, start])

  // Another item ends the subscription; closing the viewer also stops a generation it started.
  useEffect(() => () => unsubscribe(), [item])
  useEffect(() => () => {
    unsubscribe()
    clearInterval(refs.current.poll)
    if (refs.current.started) stopSubtitles().catch(() => {})
  }, [])

  return {
    whisperConfig, subtitlesEnabled, generating, installing, progress, error, completed,
    subtitleLanguage, subtitleTask, toggleSubtitles, stopSubtitlesStream, autoGenerate, restartWithSettings,
  }
}
