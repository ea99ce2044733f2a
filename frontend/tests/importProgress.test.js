import { describe, expect, test } from 'vitest'
import { importOf, importProgressPercent, importProgressText, nextImportState } from '../src/lib/importProgress.js'

describe('importProgressText', () => {
  test.each([
    [{ phase: 'thumbnails', processed: 432, total: 1500 }, 'Importing 432 of 1,500'],
    [{ phase: 'thumbnails', processed: 0, total: 12 }, 'Importing 0 of 12'],
    [{ phase: 'hashing', processed: 1000, total: 1500 }, 'Finishing 1,000 of 1,500'],
    [{ phase: 'thumbnails', processed: 1600, total: 1500 }, 'Importing 1,500 of 1,500'],
    [{ phase: 'hashing', processed: 0, total: 0 }, null],
    [{ phase: 'thumbnails', processed: 3 }, null],
    [null, null],
  ])('%j reads %j', (entry, text) => {
    expect(importProgressText(entry)).toBe(text)
  })

  test.each([
    [{ processed: 432, total: 1500 }, 29],
    [{ processed: 0, total: 0 }, 0],
    [{ processed: 9, total: 4 }, 100],
  ])('%j is %i per cent', (entry, percent) => {
    expect(importProgressPercent(entry)).toBe(percent)
  })
})

const EMPTY = { active: {}, handled: {} }
const report = (processed, total, phase = 'thumbnails', extra = {}) => ({
  type: 'task_progress',
  data: { task_type: 'complete_directory_imports', directory_id: 5, library_id: 'lib-a', phase, processed, total, ...extra },
})
const end = (status, libraryId = 'lib-a') => ({
  type: status === 'completed' ? 'task_completed' : 'task_updated',
  data: { task_type: 'complete_directory_imports', directory_id: 5, library_id: libraryId, status, task_id: 9 },
})
const run = (events) => events.reduce(nextImportState, EMPTY)

describe('nextImportState', () => {
  test.each([
    ['the latest report stands', [report(0, 20), report(5, 20)], { processed: 5, phase: 'thumbnails' }],
    ['a report that arrives late never counts back', [report(10, 20), report(5, 20)], { processed: 10, phase: 'thumbnails' }],
    ['the hashing pass follows the thumbnails from 0', [report(20, 20), report(0, 20, 'hashing')], { processed: 0, phase: 'hashing' }],
    ['another import of the directory starts again', [report(20, 20), report(0, 3)], { processed: 0, total: 3 }],
    ['other task types are not imports', [{ type: 'task_progress', data: { task_type: 'tag', directory_id: 5, processed: 1, total: 2 } }], null],
  ])('%s', (_, events, expected) => {
    const entry = run(events).active['lib-a:5'] ?? null
    if (expected === null) expect(entry).toBeNull()
    else expect(entry).toMatchObject(expected)
  })

  test.each([
    ['completed, named by its library', end('completed'), { 'lib-a:5': 20 }],
    ['completed, its task naming no library (the primary one)', end('completed', null), { 'lib-a:5': 20, 'primary:5': 20 }],
    ['failed', end('failed'), {}],
    ['cancelled', end('cancelled'), {}],
  ])('an import that ends %s leaves the screens', (_, last, handled) => {
    const state = run([report(20, 20), last])
    expect(state.active).toEqual({})
    expect(state.handled).toEqual(handled)
  })

  test('the finished import counts the most items any of its passes went through', () => {
    expect(run([report(20, 20), report(0, 0, 'hashing'), end('completed')]).handled).toEqual({ 'lib-a:5': 20 })
  })

  test('a retry waiting in the queue keeps the last report', () => {
    expect(run([report(5, 20), end('pending')]).active['lib-a:5']).toMatchObject({ processed: 5 })
  })
})

describe('importOf', () => {
  const active = run([report(5, 20)]).active
  test.each([
    [{ id: 5, library_id: 'lib-a' }, 5],
    [{ id: 5, library_id: null }, 5],
    [{ id: 5, library_id: 'lib-b' }, null],
    [{ id: 6, library_id: 'lib-a' }, null],
  ])('%j', (directory, processed) => {
    expect(importOf(active, directory)?.processed ?? null).toBe(processed)
  })
})
