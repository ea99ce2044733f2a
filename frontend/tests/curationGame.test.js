import { beforeEach, describe, expect, it } from 'vitest'
import { adjustmentFilter } from '../src/components/viewer/useImageAdjustments.js'
import {
  createActionLock, curationProgress, GOAL_KEY, mergeCurationQueue, PROGRESS_KEY, readCurationGoal, recordCurationDecision,
  revertCurationDecision, saveCurationGoal,
} from '../src/screens/gallery/curationGame.js'

beforeEach(() => localStorage.clear())

describe('the curation goal', () => {
  it.each([
    ['missing', null, { enabled: false, cadence: 'daily', target: 50 }],
    ['unreadable', '{', { enabled: false, cadence: 'daily', target: 50 }],
    ['a zero target', JSON.stringify({ enabled: true, cadence: 'weekly', target: '0' }), { enabled: true, cadence: 'weekly', target: 50 }],
    ['a word', JSON.stringify({ enabled: 1, cadence: 'monthly', target: 'abc' }), { enabled: true, cadence: 'daily', target: 50 }],
    ['a fraction', JSON.stringify({ enabled: false, target: 2.7 }), { enabled: false, cadence: 'daily', target: 2 }],
    ['a negative number', JSON.stringify({ target: -3 }), { enabled: false, cadence: 'daily', target: 1 }],
  ])('reads %s as normalised', (_, stored, expected) => {
    if (stored !== null) localStorage.setItem(GOAL_KEY, stored)
    expect(readCurationGoal()).toEqual(expected)
  })

  it('saves the normalised goal and says so', () => {
    let told = 0
    window.addEventListener('mirrowdale-curation-goal-changed', () => (told += 1))
    expect(saveCurationGoal({ enabled: true, cadence: 'weekly', target: 7.9 })).toEqual({ enabled: true, cadence: 'weekly', target: 7 })
    expect(readCurationGoal().target).toBe(7)
    expect(told).toBe(1)
  })

  it('counts a week from Monday to Sunday, a Sunday ending its week', () => {
    const sunday = new Date(2026, 11, 20)
    localStorage.setItem(PROGRESS_KEY, JSON.stringify({ '2026-12-13': 9, '2026-12-14': 2, '2026-12-17': 3, '2026-12-20': 1, '2026-12-21': 5 }))
    expect(curationProgress({ cadence: 'weekly' }, sunday)).toBe(6)
    expect(curationProgress({ cadence: 'daily' }, sunday)).toBe(1)
  })

  it('takes a decision back, never below zero', () => {
    const day = recordCurationDecision(new Date(2026, 0, 5))
    expect(day).toBe('2026-01-05')
    revertCurationDecision(day)
    revertCurationDecision(day)
    expect(JSON.parse(localStorage.getItem(PROGRESS_KEY))[day]).toBe(0)
  })
})

describe('the game queue and lock', () => {
  it('adds only new, undecided, addressable items', () => {
    const a = { id: 1, directory_id: 1 }
    const merged = mergeCurationQueue([a], [
      { id: 1, directory_id: 1 }, { id: 1, directory_id: 2 }, { id: 3, directory_id: 1, is_favorite: true }, { id: 4 },
    ])
    expect(merged).toEqual([a, { id: 1, directory_id: 2 }])
  })

  it('has one holder at a time', () => {
    const lock = createActionLock()
    expect(lock.tryAcquire()).toBe(true)
    expect(lock.tryAcquire()).toBe(false)
    lock.release()
    expect(lock.tryAcquire()).toBe(true)
  })
})

it('shows the sliders live as a filter', () => {
  expect(adjustmentFilter({ brightness: 0, contrast: 0, gamma: 0 })).toBe('none')
  expect(adjustmentFilter({ brightness: -200, contrast: 50, gamma: -20 })).toBe('brightness(0) contrast(1.5) url(#lb-gamma--20)')
})
