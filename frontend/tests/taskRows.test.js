import { describe, expect, test } from 'vitest'
import {
  describeTask, directoryNamesFrom, formatAge, formatElapsed, formatTaskTimestamp, groupElapsed, groupTasks, itemCount,
  itemProgressText, taskDirectoryLabel, taskGroupKey,
} from '../src/components/taskQueue/taskRows.js'

const at = (text) => Date.parse(`${text.replace(' ', 'T')}Z`)
const task = (id, extra = {}) => ({
  id, task_type: 'scan_directory', status: 'pending', attempts: 0, created_at: '2026-01-01 10:00:00',
  payload: { directory_id: 4, directory_path: '/media/holiday' }, ...extra,
})

describe('task queue rows', () => {
  test.each([
    [{ processed: 432, total: 1500 }, '432 of 1,500 items'],
    [{ processed: 0, total: 1 }, '0 of 1 item'],
  ])('progress %j reads %s', (entry, shown) => expect(itemProgressText(entry)).toBe(shown))
  test.each([[1, '1 item'], [1500, '1,500 items']])('%i handled reads %s', (count, shown) => expect(itemCount(count)).toBe(shown))

  test.each([
    ['2026-01-01 10:00:00', '2026-01-01 10:00:00.400', '<1s'],
    ['2026-01-01 10:00:00', '2026-01-01 10:00:42', '42s'],
    ['2026-01-01 10:00:00', '2026-01-01 10:05:07', '5m 7s'],
    ['2026-01-01 10:00:00', '2026-01-01 12:30:40', '2h 31m'],
    [null, '2026-01-01 12:30:40', '-'],
  ])('elapsed from %s to %s is %s', (start, end, shown) => expect(formatElapsed(start, end)).toBe(shown))

  test.each([
    [30, 'just now'], [5 * 60, '5m ago'], [3 * 3600 + 5, '3h ago'], [49 * 3600, '2d ago'],
  ])('an age of %i seconds reads %s', (seconds, shown) =>
    expect(formatAge('2026-01-01 10:00:00', at('2026-01-01 10:00:00') + seconds * 1000)).toBe(shown))

  test('timestamps are read as UTC and odd text is shown as it came', () => {
    expect(formatTaskTimestamp('2026-03-04 05:06:07')).toBe('2026-03-04 05:06:07 UTC')
    expect(formatTaskTimestamp('soon')).toBe('soon')
  })

  test('a failed task tells its attempts and error; a waiting retry is scheduled', () => {
    const failed = describeTask(task(1, { status: 'failed', attempts: 3, error_message: 'boom' }))
    expect(failed).toMatchObject({ attempts: '3 of 3', expandable: true, target: 'Directory 4 · /media/holiday' })
    const retry = describeTask(task(2, { next_attempt_at: '2026-01-01 10:01:00', payload: {} }))
    expect(retry).toMatchObject({ statusLabel: 'Retry scheduled', expandable: true, target: 'No target details' })
  })

  test('runs of one type and directory fold into one row; tasks needing a look stand alone', () => {
    const tasks = Array.from({ length: 150 }, (_, i) => task(i + 1))
      .concat([task(200, { status: 'failed' }), task(201, { task_type: 'tag', status: 'processing', started_at: '2026-01-01 10:00:05' })])
    const rows = groupTasks(tasks)
    expect(rows.map((r) => r.kind)).toEqual(['group', 'task', 'group'])
    expect(rows[0]).toMatchObject({ total: 150, pending: 150, directoryLabel: 'holiday', key: 'primary::scan_directory::4' })
    expect(rows[0].taskIds).toHaveLength(150)
    expect(rows[2]).toMatchObject({ processing: 1, startedAt: '2026-01-01 10:00:05' })
  })

  test.each([
    [{ directory_path: '/a/b/' }, '/a/b/'], [{ directory_id: 7 }, 'Directory #7'], [{}, null],
  ])('the directory of %o reads %s', (payload, label) => expect(taskDirectoryLabel(payload)).toBe(label))

  test('a task carrying only a directory number is named by the watched folder', () => {
    const names = directoryNamesFrom(
      [{ id: 1, path: '/home/ann/Pictures', library_id: 'main' }, { id: 1, name: 'Trips', path: '/mnt/t', library_id: 'other' }],
      [{ uuid: 'main', is_primary: true }, { uuid: 'other', is_primary: false }],
    )
    expect(taskDirectoryLabel({ directory_id: 1 }, names)).toBe('Pictures')
    expect(taskDirectoryLabel({ directory_id: 1, library_id: 'other' }, names)).toBe('Trips')
    expect(taskDirectoryLabel({ directory_id: 9 }, names)).toBe('Directory #9')
  })

  test('a group shows how long its running tasks have run, or how long its last one took', () => {
    const now = at('2026-01-01 10:30:00')
    const done = (id, started, completed) => task(id, { status: 'completed', started_at: started, completed_at: completed })
    // Two scans, the first half an hour ago: once both finished, the time is the last one's run.
    const finished = groupTasks([done(1, '2026-01-01 10:00:00', '2026-01-01 10:01:00'), done(2, '2026-01-01 10:28:00', '2026-01-01 10:30:00')])
    expect(groupElapsed(finished[0], now)).toBe('2m 0s')
    const running = groupTasks([done(1, '2026-01-01 10:00:00', '2026-01-01 10:01:00'), task(2, { status: 'processing', started_at: '2026-01-01 10:29:30' })])
    expect(groupElapsed(running[0], now)).toBe('30s')
    expect(groupElapsed(groupTasks([task(3)])[0], now)).toBe('-')
  })

  test('group keys name the primary library and no directory by default', () =>
    expect(taskGroupKey('tag', undefined, null)).toBe('primary::tag::none'))
})
