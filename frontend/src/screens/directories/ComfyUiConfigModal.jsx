import { useMemo } from 'react'
import { pluralWord } from '../../lib/format.js'
import { useComfyUiNodes } from './useComfyUiNodes.js'

const NO_NODES = 'No ComfyUI metadata found in images in this directory. Make sure the directory contains PNG/WebP images generated with ComfyUI.'

const nodeCount = (count, word) => `${count} ${word} ${pluralWord(count, 'node')}`

// Nodes grouped by their type, in the order the server lists them.
export function groupNodes(nodes) {
  const groups = new Map()
  for (const node of nodes) {
    const type = node.node_type || 'Unknown'
    if (!groups.has(type)) groups.set(type, [])
    groups.get(type).push(node)
  }
  return [...groups]
}

// Marking a node for one side takes it off the other; marking it again unmarks it.
export function markNode(selection, id, side) {
  const other = side === 'positive' ? 'negative' : 'positive'
  const on = selection[side].includes(id)
  return {
    [side]: on ? selection[side].filter((x) => x !== id) : [...selection[side], id],
    [other]: selection[other].filter((x) => x !== id),
  }
}

// The dialog in which the user picks which nodes of a directory's ComfyUI workflows hold the
// positive and the negative prompt, and may then have the directory's files read again.
export function ComfyUiConfigModal({ directoryId, directoryName, libraryId, onClose, onSave }) {
  const { nodes, selection, setSelection, error, saving, save: saveSelection } = useComfyUiNodes(directoryId, libraryId)
  const groups = useMemo(() => groupNodes(nodes ?? []), [nodes])
  const marked = selection.positive.length + selection.negative.length

  const save = async () => {
    if (!(await saveSelection())) return
    onSave?.()
    onClose?.()
  }

  const nodeClass = (id) => {
    if (selection.positive.includes(id)) return 'node-item positive'
    if (selection.negative.includes(id)) return 'node-item negative'
    return 'node-item'
  }

  return (
    <div className="modal-overlay" onClick={(e) => e.target === e.currentTarget && onClose?.()}>
      <div className="modal-content comfyui-config-modal" role="dialog" aria-label="Configure ComfyUI Metadata">
        <button type="button" className="modal-close" aria-label="Close" onClick={() => onClose?.()}>×</button>
        <h2>Configure ComfyUI Metadata</h2>
        <p className="modal-subtitle">Directory: {directoryName}</p>
        <p className="modal-description">
          Select which nodes contain your prompts. Click on a node to mark it as
          <span className="positive-text"> positive prompt</span> or
          <span className="negative-text"> negative prompt</span>.
        </p>
        {error && <div className="error-message">{error}</div>}
        {nodes === null ? (
          <div className="loading-state"><span className="spinner" /> Scanning for ComfyUI nodes...</div>
        ) : nodes.length === 0 && !error ? (
          <p className="no-nodes">{NO_NODES}</p>
        ) : (
          <div className="nodes-container">
            {groups.map(([type, members]) => (
              <div className="node-group" key={type}>
                <div className="node-type-header">{type}</div>
                {members.map((node) => (
                  <div className={nodeClass(node.node_id)} key={node.node_id} data-node-id={node.node_id}>
                    <div className="node-header">
                      <span className="node-id">Node #{node.node_id}</span>
                      {node.field && <span className="node-field">{node.field}</span>}
                    </div>
                    {node.sample_text && <div className="node-sample">{node.sample_text}</div>}
                    <div className="node-actions">
                      <button
                        type="button"
                        className={`node-btn positive${selection.positive.includes(node.node_id) ? ' active' : ''}`}
                        onClick={() => setSelection((s) => markNode(s, node.node_id, 'positive'))}
                      >
                        + Positive
                      </button>
                      <button
                        type="button"
                        className={`node-btn negative${selection.negative.includes(node.node_id) ? ' active' : ''}`}
                        onClick={() => setSelection((s) => markNode(s, node.node_id, 'negative'))}
                      >
                        - Negative
                      </button>
                    </div>
                  </div>
                ))}
              </div>
            ))}
          </div>
        )}
        {marked > 0 && (
          <div className="selection-summary">
            Selected: {nodeCount(selection.positive.length, 'positive')}, {nodeCount(selection.negative.length, 'negative')}
          </div>
        )}
        <div className="modal-actions">
          <button type="button" className="cancel-btn" onClick={() => onClose?.()}>Cancel</button>
          <button type="button" className="save-btn" disabled={saving || marked === 0} onClick={save}>
            {saving ? 'Saving...' : 'Save Configuration'}
          </button>
        </div>
      </div>
    </div>
  )
}

export default ComfyUiConfigModal
