import { beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../src/lib/api.js', () => ({ fetchImages: vi.fn(() => Promise.resolve({ images: [], total: 0 })) }))

const { fetchImages } = await import('../src/lib/api.js')
const { startFirstPage, takeFirstPage } = await import('../src/screens/firstPage.js')
const { FILTERS_KEY, imageRequestFor, pageSizeForTiles, parseGalleryQuery } = await import('../src/screens/galleryQuery.js')

const requestFor = (search) =>
  imageRequestFor(parseGalleryQuery(new URLSearchParams(search)), 1, pageSizeForTiles(innerWidth, innerHeight, 3))

describe('the first page asked for before the first render', () => {
  beforeEach(() => {
    localStorage.clear()
    fetchImages.mockClear()
    takeFirstPage(null)
  })

  it('is handed once, and only to the very request the gallery makes', () => {
    startFirstPage({ pathname: '/', search: '?tags=cat' })
    const request = requestFor('tags=cat')
    expect(fetchImages).toHaveBeenCalledWith(request)
    expect(takeFirstPage(request)).toBe(fetchImages.mock.results[0].value)
    expect(takeFirstPage(request)).toBeNull()

    startFirstPage({ pathname: '/', search: '?tags=cat' })
    expect(takeFirstPage({ ...request, rating: 'pg' })).toBeNull()
    expect(takeFirstPage(request)).toBeNull()
  })

  it('uses the saved filters on a bare address', () => {
    localStorage.setItem(FILTERS_KEY, JSON.stringify({ tags: 'dog' }))
    startFirstPage({ pathname: '/', search: '' })
    expect(fetchImages).toHaveBeenCalledWith(requestFor('tags=dog'))
  })

  it.each([
    ['another screen', { pathname: '/settings', search: '' }],
    ['the folder overview', { pathname: '/', search: '?group=folders' }],
  ])('is not asked for on %s', (_, place) => {
    startFirstPage(place)
    expect(fetchImages).not.toHaveBeenCalled()
  })
})
