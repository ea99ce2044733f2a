import { Pause, Play, X } from 'lucide-react'
import { useState } from 'react'
import {
  TASK_TYPE_LABELS, describeTask, formatAge, formatElapsed, groupElapsed, groupTasks, itemCount, itemProgressText, taskDirectoryLabel,
  taskGroupKey, typeLabel,
} from './taskRows.js'
import { useDirectoryNames, useQueueActions, useTaskQueue } from './useTaskQueue.js'
import { confirmAction } from '../../lib/dialog.js'
import { IMPORT_TASK, importKey, importOf, useImportProgress } from '../../lib/importProgress.js'

const STATUSES = [['', 'All Statuses'], ['pending', 'Pending'], ['processing', 'Processing'], ['completed', 'Completed'],
  ['failed', 'Failed'], ['cancelled', 'Cancelled']]
const RESET_CONFIRM = "Delete ALL tasks? The tag guardian will re-queue what's needed."
const cancellable = (status) => status === 'pending' || status === 'processing'

function Progress({ entry }) {
  const percent = Math.round((entry.processed / entry.total) * 100)
  return (
    <span className="task-progress">
      <span className="spinner" /> {itemProgressText(entry)}
      <span className="task-progress-bar"><span style={{ width: `${percent}%` }} /></span>
    </span>
  )
}

// How many items a finished group went through, where its tasks count them (the completion of
// imports reports each pass's total), or null.
function handledItems(group, handled) {
  if (group.taskType !== IMPORT_TASK || group.directoryId === null) return null
  return handled[importKey(group.libraryId, group.directoryId)] ?? null
}

// The live progress of a task group: the queue's own entry, else, for imports, the directory's
// report (whose library is named even where the task's payload leaves the primary library out).
function liveEntry(progress, imports, taskType, directoryId, libraryId) {
  const entry = progress[taskGroupKey(taskType, directoryId, libraryId)]
  if (entry || taskType !== IMPORT_TASK || directoryId === null || directoryId === undefined) return entry
  return importOf(imports, { id: directoryId, library_id: libraryId })
}

function StatsBar({ byStatus }) {
  const shown = [['pending', true], ['processing', true], ['completed', true], ['failed', false], ['cancelled', false]]
  return (
    <div className="task-stats">
      {shown.filter(([s, always]) => always || (byStatus[s] ?? 0) > 0).map(([s]) => (
        <span key={s} className={`task-stat stat-${s}`}><span className="dot" />{byStatus[s] ?? 0} {s}</span>
      ))}
    </div>
  )
}

function TaskRow({ task, progress, imports, onCancel, cancelling, directoryNames }) {
  const [open, setOpen] = useState(false)
  const info = describeTask(task)
  const entry = liveEntry(progress, imports, task.task_type, task.payload?.directory_id, task.payload?.library_id)
  const timed = ['processing', 'completed', 'failed'].includes(task.status)
  const detailsName = `${open ? 'Hide details' : 'Details'} for ${task.task_type || 'task'} ${task.id}`
  const details = [['Target', info.target], ['Attempts', info.attempts], ['Created', info.created], ['Started', info.started],
    ['Completed', info.completed], ['Next retry', info.nextRetry]].filter(([, v]) => v)
  return (
    <>
      <tr className={`task-row ${task.status}`}>
        <td className="task-type" title={task.task_type}>{typeLabel(task.task_type)}</td>
        <td className="task-directory" title={task.payload?.directory_path ?? ''}>
          {taskDirectoryLabel(task.payload ?? {}, directoryNames) ?? '-'}
        </td>
        <td className="task-status">
          {task.status === 'processing' && entry?.total > 0 ? <Progress entry={entry} /> : (
            <span className={`status-badge status-${task.status}`}>
              {task.status === 'processing' && <span className="spinner" />}{info.statusLabel}
            </span>
          )}
        </td>
        <td className="task-time">{timed ? formatElapsed(task.started_at, task.completed_at) : formatAge(task.created_at)}</td>
        <td className="task-actions">
          {info.expandable && (
            <button type="button" className="task-details-btn" aria-label={detailsName} onClick={() => setOpen(!open)}>
              {open ? 'Hide details' : 'Details'}
            </button>
          )}
          {cancellable(task.status) && (
            <button type="button" title="Cancel task" aria-label="Cancel task" disabled={cancelling} onClick={() => onCancel([task.id], false)}>
              <X aria-hidden="true" />
            </button>
          )}
        </td>
      </tr>
      {open && (
        <tr className="task-details">
          <td colSpan={5}>
            <dl>{details.map(([k, v]) => <div key={k}><dt>{k}</dt><dd>{v}</dd></div>)}</dl>
            {task.error_message && (<><h4>Latest error</h4><pre>{task.error_message}</pre></>)}
          </td>
        </tr>
      )}
    </>
  )
}

function GroupRow({ group, progress, imports, handled, onCancel, cancelling }) {
  const entry = liveEntry(progress, imports, group.taskType, group.directoryId, group.libraryId)
  const items = handledItems(group, handled)
  const active = group.processing > 0
  const open = group.processing + group.pending
  const state = active ? 'processing' : open === 0 ? 'completed' : ''
  const parts = []
  if (group.processing) parts.push(`${group.processing} active`)
  if (group.pending) parts.push(`${group.pending} queued`)
  if (!parts.length) parts.push(items === null ? `${group.completed} done` : `${itemCount(items)} done`)
  return (
    <tr className={`task-row ${state}`.trim()}>
      <td className="task-type" title={group.taskType}>{typeLabel(group.taskType)}</td>
      <td className="task-directory" title={group.directoryPath ?? ''}>{group.directoryLabel ?? '-'}</td>
      <td className="task-status">
        {active && entry?.total > 0 ? <Progress entry={entry} /> : (
          <span className={`status-badge ${active ? 'status-processing' : 'status-pending'}`}>{parts.join(', ')}</span>
        )}
        <span className="task-total">{group.total} total</span>
      </td>
      <td className="task-time">{groupElapsed(group)}</td>
      <td className="task-actions">
        {open > 0 && (
          <button type="button" title={`Cancel all ${group.total} tasks`} aria-label={`Cancel all ${group.total} tasks`} disabled={cancelling}
            onClick={() => onCancel(group.taskIds, true)}><X aria-hidden="true" /></button>
        )}
      </td>
    </tr>
  )
}

// The settings tab "tasks": the background task queue, live.
export function TaskQueuePanel() {
  const [status, setStatus] = useState('')
  const [taskType, setTaskType] = useState('')
  const queue = useTaskQueue({ status, taskType })
  const { tasks, total, byStatus, paused, loading, progress } = queue
  const directoryNames = useDirectoryNames()
  const rows = groupTasks(tasks, directoryNames)

  const { cancelling, togglePause, cancel, clearCompleted, retryFailed, reset } = useQueueActions(queue)
  const { active: imports, handled } = useImportProgress()

  return (
    <div className="task-queue-panel">
      <div className="task-actions-bar">
        <button type="button" className={paused ? 'paused' : ''} onClick={togglePause}>
          {paused ? <><Play aria-hidden="true" /> Resume</> : <><Pause aria-hidden="true" /> Pause</>}
        </button>
        <button type="button" onClick={clearCompleted}>Clear Completed</button>
        {(byStatus.failed ?? 0) > 0 && (
          <button type="button" onClick={retryFailed}>Retry Failed</button>
        )}
        <button type="button" className="danger" onClick={async () => (await confirmAction(RESET_CONFIRM, 'Reset Queue', { danger: true })) && reset()}>Reset Queue</button>
      </div>
      <StatsBar byStatus={byStatus} />
      <div className="task-filters">
        <select aria-label="Status filter" value={status} onChange={(e) => setStatus(e.target.value)}>
          {STATUSES.map(([value, label]) => <option key={value} value={value}>{label}</option>)}
        </select>
        <select aria-label="Type filter" value={taskType} onChange={(e) => setTaskType(e.target.value)}>
          <option value="">All Types</option>
          {Object.entries(TASK_TYPE_LABELS).map(([value, label]) => <option key={value} value={value}>{label}</option>)}
        </select>
      </div>
      {loading ? <p className="task-loading">Loading tasks...</p> : rows.length === 0 ? <p className="task-empty">No tasks found</p> : (
        <div className="task-table-wrap">
          <table className="task-list task-table">
            <thead>
              <tr className="task-header">
                <th scope="col">Type</th><th scope="col">Directory</th><th scope="col">Status</th><th scope="col">Time</th>
                <th scope="col" className="task-actions">Actions</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((row) => row.kind === 'group'
                ? <GroupRow key={row.key} group={row} progress={progress} imports={imports} handled={handled} onCancel={cancel} cancelling={Boolean(cancelling[row.taskIds.join(',')])} />
                : <TaskRow key={row.task.id} task={row.task} progress={progress} imports={imports} onCancel={cancel} cancelling={Boolean(cancelling[String(row.task.id)])} directoryNames={directoryNames} />)}
            </tbody>
          </table>
        </div>
      )}
      {total > tasks.length && <p className="task-footer">Showing {rows.length} groups from {total} tasks</p>}
    </div>
  )
}

export default TaskQueuePanel
