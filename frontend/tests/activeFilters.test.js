import { describe, expect, it } from 'vitest'
import { activeFilterLabels, RATINGS } from '../src/components/filters.js'

const plain = {
  ratings: [...RATINGS], favoritesOnly: false, directoryId: null, libraryId: null, minAge: null, maxAge: null,
  timeframe: null, filename: '', resolution: null, orientation: null, duration: null,
}

describe('activeFilterLabels', () => {
  it('names nothing for the gallery as it shows by default', () => {
    expect(activeFilterLabels(plain)).toEqual([])
    // Family mode keeps the adult ratings out of the choice: the safe two are all there is.
    expect(activeFilterLabels({ ...plain, ratings: ['pg', 'pg13'] }, { locked: true })).toEqual([])
  })

  it.each([
    ['a narrowed rating', { ratings: ['pg', 'pg13'] }, ['Rating: PG, PG13']],
    ['favourites', { favoritesOnly: true }, ['Favorites only']],
    ['a directory by its name', { directoryId: 3, libraryId: 'L' }, ['Directory: Holiday']],
    ['a directory the list does not hold', { directoryId: 9 }, ['Directory: 9']],
    ['an age range open on one side', { minAge: 18 }, ['Age: 18-80']],
    ['the timeframe, resolution, orientation and length by their labels',
      { timeframe: 'week', resolution: { width: 1920, height: 1080 }, orientation: 'portrait', duration: { min: 60, max: 300 } },
      ['This Week', 'Resolution: 1080p+', 'Portrait', 'Duration: 1-5m']],
    ['a file name', { filename: 'beach' }, ['File name: beach']],
  ])('names %s', (_, change, labels) => {
    const directories = [{ id: 3, library_id: 'L', name: 'Holiday' }]
    expect(activeFilterLabels({ ...plain, ...change }, { directories })).toEqual(labels)
  })
})
