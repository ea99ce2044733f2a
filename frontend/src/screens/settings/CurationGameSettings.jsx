import { useEffect, useRef, useState } from 'react'
import { curationProgress, readCurationGoal, saveCurationGoal } from '../gallery/curationGame.js'

const SAVED_MS = 1500

// The curation game's optional goal: how many items to review per day or per week.  Progress is
// counted whether or not a goal is on; the panel shows it against the goal being edited.
export function CurationGameSettings() {
  const [goal, setGoal] = useState(readCurationGoal)
  const [targetText, setTargetText] = useState(String(goal.target))
  const [saved, setSaved] = useState(false)
  const timer = useRef(null)
  useEffect(() => () => clearTimeout(timer.current), [])

  const target = Math.max(1, Math.trunc(Number(targetText)) || 1)
  const edited = { ...goal, target }
  const save = () => {
    const stored = saveCurationGoal(edited)
    setGoal(stored)
    setTargetText(String(stored.target))
    setSaved(true)
    clearTimeout(timer.current)
    timer.current = setTimeout(() => setSaved(false), SAVED_MS)
  }

  return (
    <section className="settings-section curation-game-settings">
      <h3>Curation Game</h3>
      <p className="settings-hint">Set an optional target for the number of items you want to review.</p>
      <label className="settings-check">
        <input type="checkbox" checked={goal.enabled} onChange={(e) => setGoal((g) => ({ ...g, enabled: e.target.checked }))} />
        Track a curation goal
      </label>
      <div className="settings-field">
        Period
        <div className="settings-choice" role="radiogroup" aria-label="Period">
          {[['daily', 'Daily'], ['weekly', 'Weekly']].map(([value, label]) => (
            <label key={value} className="settings-check">
              <input
                type="radio"
                name="curation-goal-period"
                value={value}
                checked={goal.cadence === value}
                disabled={!goal.enabled}
                onChange={() => setGoal((g) => ({ ...g, cadence: value }))}
              />
              {label}
            </label>
          ))}
        </div>
      </div>
      <label className="settings-field">
        Target items
        <input type="number" min={1} value={targetText} disabled={!goal.enabled} onChange={(e) => setTargetText(e.target.value)} />
      </label>
      {goal.enabled && <p className="curation-goal-progress">Current progress: {curationProgress(edited)} / {target}</p>}
      <button type="button" className="settings-button curation-goal-save" onClick={save}>{saved ? 'Saved' : 'Save'}</button>
    </section>
  )
}

export default CurationGameSettings
