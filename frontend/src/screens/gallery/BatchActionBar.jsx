// The bar of batch actions over a selection of at least one image.
export function BatchActionBar({ count, batch, addons, onClear }) {
  return (
    <div className="batch-action-bar">
      <span className="batch-count">{count} selected</span>
      {addons.has('auto-tagger') && <button type="button" disabled={batch.busy} onClick={batch.retag}>Retag</button>}
      {addons.has('age-detector') && <button type="button" disabled={batch.busy} onClick={batch.ageDetect}>Age Detect</button>}
      <button type="button" disabled={batch.busy} onClick={batch.openMove}>Move</button>
      <button type="button" disabled={batch.busy} onClick={batch.openDelete}>Delete</button>
      <button type="button" disabled={batch.busy} onClick={onClear}>Clear</button>
    </div>
  )
}

export default BatchActionBar
