import { useEffect, useState } from 'react'
import { useAddonStatus } from '../../lib/addonStatus.js'
import { useWhisperSubtitles } from './useWhisperSubtitles.js'

const LANGUAGES = [
  ['', 'Auto-detect'], ['ja', 'Japanese'], ['en', 'English'], ['zh', 'Chinese'], ['ko', 'Korean'],
  ['de', 'German'], ['fr', 'French'], ['es', 'Spanish'], ['ru', 'Russian'],
]
const TASKS = [['translate', 'Translate to English'], ['transcribe', 'Transcribe (original language)']]

function MenuSection({ title, options, current, onChoose }) {
  return (
    <div className="subtitle-menu-section">
      <div className="subtitle-menu-section-title">{title}</div>
      {options.map(([value, label]) => (
        <button key={value || 'auto'} type="button" className={`subtitle-menu-option${value === current ? ' active' : ''}`} onClick={() => onChoose(value)}>
          {label}
          {value === current && <span className="subtitle-menu-check">✓</span>}
        </button>
      ))}
    </div>
  )
}

function SubtitleButton({ videoRef, item }) {
  const subs = useWhisperSubtitles(videoRef, item)
  const [menuOpen, setMenuOpen] = useState(false)
  const { autoGenerate, stopSubtitlesStream } = subs
  useEffect(() => {
    autoGenerate()
    return () => {
      stopSubtitlesStream()
    }
    // Runs again for another item or a changed automatic-start setting.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [item, subs.whisperConfig?.auto_generate])
  useEffect(() => {
    const onKey = (e) => {
      if ((e.key !== 'c' && e.key !== 'C') || e.ctrlKey || e.metaKey || e.altKey || /^(INPUT|TEXTAREA|SELECT)$/.test(e.target?.tagName)) return
      subs.toggleSubtitles()
    }
    window.addEventListener('keydown', onKey)
    return () => window.removeEventListener('keydown', onKey)
  }, [subs])

  const choose = (language, task) => {
    setMenuOpen(false)
    if (language !== subs.subtitleLanguage || task !== subs.subtitleTask) subs.restartWithSettings(language, task)
  }
  const title = subs.installing
    ? 'Installing faster-whisper...'
    : `${subs.subtitlesEnabled ? 'Hide' : 'Show'} subtitles (C) | Right-click: language`
  return (
    <div className="subtitle-btn-container">
      <button
        type="button"
        className={`video-control-btn subtitle-btn${subs.subtitlesEnabled ? ' active' : ''}${subs.installing ? ' installing' : ''}`}
        title={title}
        disabled={subs.installing}
        onClick={subs.toggleSubtitles}
        onContextMenu={(e) => {
          e.preventDefault()
          setMenuOpen((o) => !o)
        }}
      >
        {(subs.generating || subs.installing) && <span className="subtitle-spinner" aria-hidden="true" />}CC
      </button>
      <button type="button" className="subtitle-menu-arrow" title="Subtitle language & task" onClick={() => setMenuOpen((o) => !o)}>▾</button>
      {subs.installing && <span className="subtitle-progress-badge installing"><span className="subtitle-spinner" aria-hidden="true" />Installing faster-whisper...</span>}
      {subs.generating && !subs.installing && <span className="subtitle-progress-badge">Subtitles: {Math.round(subs.progress)}%</span>}
      {subs.error && <div className="interpolate-error-toast subtitle-error">{subs.error}</div>}
      {menuOpen && (
        <>
          <div className="subtitle-menu-backdrop" onClick={() => setMenuOpen(false)} />
          <div className="subtitle-menu-popup">
            <div className="subtitle-menu-header">
              <span>Subtitles</span>
              <button type="button" className="subtitle-menu-toggle" onClick={subs.toggleSubtitles}>{subs.subtitlesEnabled ? 'On' : 'Off'}</button>
              <button type="button" className="subtitle-menu-close" onClick={() => setMenuOpen(false)}>×</button>
            </div>
            <MenuSection title="Source Language" options={LANGUAGES} current={subs.subtitleLanguage} onChoose={(l) => choose(l, subs.subtitleTask)} />
            <MenuSection title="Output" options={TASKS} current={subs.subtitleTask} onChoose={(t) => choose(subs.subtitleLanguage, t)} />
          </div>
        </>
      )}
    </div>
  )
}

// The viewer's subtitle controls, offered while the subtitle add-on is installed and the item is
// not being cast.
export function SubtitleControls({ videoRef, item, casting = false }) {
  const { installed } = useAddonStatus('whisper-subtitles')
  if (!installed || casting || !item || item.is_local_direct_file) return null
  return <SubtitleButton videoRef={videoRef} item={item} />
}

export default SubtitleControls
