// The bar of actions on the selected directories.
export function DirectoryBulkBar({ count, bulk, onSelectAll, onClear }) {
  return (
    <div className="directory-bulk-bar">
      <span className="directory-bulk-count">{count} selected</span>
      <button type="button" className="directory-link" onClick={onSelectAll}>Select All</button>
      <button type="button" disabled={bulk.busy} onClick={bulk.rescanAll}>Rescan All</button>
      <button type="button" disabled={bulk.busy} onClick={bulk.repairAll}>Repair All</button>
      <button type="button" disabled={bulk.busy} onClick={bulk.pruneAll}>Prune All</button>
      <button type="button" className="danger" disabled={bulk.busy} onClick={bulk.removeAll}>Remove All</button>
      <button type="button" disabled={bulk.busy} onClick={onClear}>Clear</button>
    </div>
  )
}

export default DirectoryBulkBar
