// The Keep, Discard and Undo controls the viewer shows for the game's current item, under the
// count of the items decided and of those still queued (the whole query's, not only the loaded
// ones), and the goal when one is set. Keep makes the item a favourite, which its hint says.
export function CurationControls({ curation }) {
  const stop = (e) => e.stopPropagation()
  const { goal, progress } = curation
  return (
    <div className="curation-controls" onClick={stop} onDoubleClick={stop} data-curation-gesture-block>
      <div className="curation-status">
        <span className="curation-processed">Curated {curation.processed}</span>
        <span className="curation-remaining">{curation.remaining} queued</span>
        {goal?.enabled && (
          <span className="curation-goal">{goal.cadence === 'weekly' ? 'Weekly' : 'Daily'} goal {progress} / {goal.target}</span>
        )}
      </div>
      <div className="curation-buttons">
        <button type="button" className="curation-discard" title="Discard (D or Left Arrow)" disabled={curation.busy} onClick={curation.discard}>
          <span aria-hidden="true">✕</span> Discard
        </button>
        <button type="button" className="curation-undo" title="Undo last action (U)" disabled={curation.busy || !curation.lastAction} onClick={curation.undo}>
          <span aria-hidden="true">↶</span> Undo
        </button>
        <button
          type="button" className="curation-keep" title="Keep (K or Right Arrow)" aria-describedby="curation-keep-hint"
          disabled={curation.busy} onClick={curation.keep}
        >
          <span aria-hidden="true">★</span> Keep
        </button>
      </div>
      <div className="curation-hint" id="curation-keep-hint">Keep adds the item to your favorites</div>
    </div>
  )
}
