// The Keep, Discard and Undo controls the viewer shows for the game's current item.
export function CurationControls({ curation }) {
  const stop = (e) => e.stopPropagation()
  const { goal, progress } = curation
  return (
    <div className="curation-controls" onClick={stop} onDoubleClick={stop} data-curation-gesture-block>
      <div className="curation-status">
        <span className="curation-processed">{curation.processed} processed</span>
        <span className="curation-remaining">{curation.remaining} remaining</span>
        {goal?.enabled && <span className="curation-goal">Goal: {progress} / {goal.target}</span>}
      </div>
      <div className="curation-buttons">
        <button type="button" className="curation-undo" title="Undo last action (U)" disabled={curation.busy || !curation.lastAction} onClick={curation.undo}>Undo</button>
        <button type="button" className="curation-discard" title="Discard (D or Left Arrow)" disabled={curation.busy} onClick={curation.discard}>Discard</button>
        <button type="button" className="curation-keep" title="Keep (K or Right Arrow)" disabled={curation.busy} onClick={curation.keep}>Keep</button>
      </div>
    </div>
  )
}
