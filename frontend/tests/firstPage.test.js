import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installShell, removeShell } from './helpers.js'

const {
  afterFirstAnswer, afterFirstScreen, firstScreenIsShown, firstScreenShown, PAINT_WAIT_MS, startFirstPage, takeFirstPage,
} = await import('../src/screens/firstPage.js')
const { FILTERS_KEY, imageRequestFor, pageSizeForTiles, parseGalleryQuery } = await import('../src/screens/galleryQuery.js')
const { imagesQuery } = await import('../src/lib/imagesQuery.js')
const { columnCountFor, dealColumns, firstScreenTiles, gridColumnWidth, gridGutterFor } = await import('../src/components/feed.js')

const requestFor = (search) =>
  imageRequestFor(parseGalleryQuery(new URLSearchParams(search)), 1, pageSizeForTiles(innerWidth, innerHeight, 3))
const listUrl = (search) => `/api/images?${imagesQuery(requestFor(search))}`
const answering = (status, body) => vi.fn(() => Promise.resolve({ ok: status === 200, status, json: () => Promise.resolve(body) }))
const image = (id) => ({ id, directory_id: 1, width: 400, height: 300, thumbnail_url: `/api/images/${id}/thumbnail?directory_id=1` })

// No stored first page and nothing kept from another test; the pictures the page asks for, as
// made through `new Image()`, are collected in the list returned.
function freshStart() {
  localStorage.clear()
  takeFirstPage(null)
  const made = []
  vi.stubGlobal('Image', class {
    constructor() {
      made.push(this)
    }
  })
  return made
}

describe('the first page asked for before the interface has loaded', () => {
  let pictures
  beforeEach(() => {
    pictures = freshStart()
  })
  afterEach(() => vi.unstubAllGlobals())

  it('is handed once, and only to the very request the gallery makes', async () => {
    const list = { images: [image(1), image(2)], total: 2 }
    vi.stubGlobal('fetch', answering(200, list))
    startFirstPage({ pathname: '/', search: '?tags=cat' })
    expect(fetch).toHaveBeenCalledTimes(1)
    expect(fetch.mock.calls[0][0]).toBe(listUrl('tags=cat'))
    const ask = vi.fn()
    const request = requestFor('tags=cat')
    await expect(takeFirstPage(request, ask)).resolves.toEqual(list)
    expect(ask).not.toHaveBeenCalled()
    expect(takeFirstPage(request, ask)).toBeNull()
    // The pictures of the first screen are asked for as soon as the list answers.
    expect(pictures.map((p) => p.src)).toEqual(list.images.map((i) => i.thumbnail_url))
    expect(pictures.every((p) => p.fetchPriority === 'high')).toBe(true)

    startFirstPage({ pathname: '/', search: '?tags=cat' })
    expect(takeFirstPage({ ...request, rating: 'pg' }, ask)).toBeNull()
    expect(takeFirstPage(request, ask)).toBeNull()
  })

  it.each([
    ['refused', () => answering(401, { detail: 'Login required' })],
    ['unreachable', () => vi.fn(() => Promise.reject(new TypeError('Failed to fetch')))],
  ])('leaves a request that was %s to the gallery\'s own client', async (_, make) => {
    vi.stubGlobal('fetch', make())
    startFirstPage({ pathname: '/', search: '' })
    const request = requestFor('')
    const ask = vi.fn(() => Promise.resolve({ images: [], total: 0 }))
    await expect(takeFirstPage(request, ask)).resolves.toEqual({ images: [], total: 0 })
    expect(ask).toHaveBeenCalledWith(request)
    expect(pictures).toEqual([])
  })

  it('uses the saved filters on a bare address', () => {
    vi.stubGlobal('fetch', answering(200, { images: [], total: 0 }))
    localStorage.setItem(FILTERS_KEY, JSON.stringify({ tags: 'dog' }))
    startFirstPage({ pathname: '/', search: '' })
    expect(fetch.mock.calls[0][0]).toBe(listUrl('tags=dog'))
  })

  it.each([
    ['another screen', { pathname: '/settings', search: '' }],
    ['the folder overview', { pathname: '/', search: '?group=folders' }],
  ])('is not asked for on %s, and nothing waits for it', async (_, place) => {
    vi.stubGlobal('fetch', vi.fn())
    startFirstPage(place)
    expect(fetch).not.toHaveBeenCalled()
    await afterFirstAnswer()
  })

  // The grid measures itself once drawn: beside the open sidebar on a wide window, or across the
  // whole window with the sidebar closed, below the title bar. Whichever it is, every tile it then
  // finds in view has had its picture asked for.
  it.each([
    ['a wide window, sidebar open', 1280, 800, 1000],
    ['a wide window, sidebar closed', 1280, 800, 1280],
    ['a narrow window', 700, 900, 700],
  ])('asks for the picture of every tile the grid can find in view: %s', async (_, width, height, gridWidth) => {
    vi.stubGlobal('innerWidth', width)
    vi.stubGlobal('innerHeight', height)
    const shapes = [[400, 300], [720, 1280], [1920, 700], [1024, 1024], [512, 768]]
    const images = Array.from({ length: 50 }, (_, i) => {
      const [w, h] = shapes[i % shapes.length]
      return { ...image(i + 1), width: w, height: h }
    })
    vi.stubGlobal('fetch', answering(200, { images, total: images.length }))
    startFirstPage({ pathname: '/', search: '' })
    await afterFirstAnswer()
    await Promise.resolve()
    const { columns } = dealColumns(images, columnCountFor(width, 3))
    const inView = firstScreenTiles(images, columns, gridColumnWidth(width, gridWidth, 3), height - 48, gridGutterFor(width))
    const asked = new Set(pictures.map((p) => p.src))
    expect(inView.size).toBeGreaterThan(0)
    expect([...inView].filter((i) => !asked.has(images[i].thumbnail_url))).toEqual([])
    // Not the whole page: the tiles well below the screen wait for the grid.
    expect(asked.size).toBeLessThan(images.length)
    takeFirstPage(null)
  })

  it('holds what else the gallery asks for until its first screen is drawn', async () => {
    vi.stubGlobal('fetch', answering(200, { images: [image(1)], total: 1 }))
    startFirstPage({ pathname: '/', search: '' })
    const order = []
    afterFirstScreen().then(() => order.push('rest'))
    await afterFirstAnswer()
    order.push('answered')
    await Promise.resolve()
    expect(order).toEqual(['answered'])
    firstScreenShown()
    await afterFirstScreen()
    expect(order).toEqual(['answered', 'rest'])
    takeFirstPage(null)
  })

  it('lets the rest go ahead only once the frame with the first screen is painted', async () => {
    vi.useFakeTimers()
    const frames = []
    vi.stubGlobal('requestAnimationFrame', (f) => frames.push(f))
    try {
      vi.stubGlobal('fetch', answering(200, { images: [image(1)], total: 1 }))
      startFirstPage({ pathname: '/', search: '' })
      await afterFirstAnswer()
      const order = []
      afterFirstScreen().then(() => order.push('rest'))
      firstScreenShown()
      await Promise.resolve()
      expect(order).toEqual([])
      expect(firstScreenIsShown()).toBe(false)
      // The frame is drawn, and the task after it goes.
      frames.splice(0).forEach((f) => f(0))
      await vi.advanceTimersByTimeAsync(0)
      expect(order).toEqual(['rest'])
      expect(firstScreenIsShown()).toBe(true)
    } finally {
      vi.useRealTimers()
      takeFirstPage(null)
    }
  })

  it('lets the rest go ahead a moment later where no frame is drawn', async () => {
    vi.useFakeTimers()
    vi.stubGlobal('requestAnimationFrame', () => 0)
    try {
      vi.stubGlobal('fetch', answering(200, { images: [image(1)], total: 1 }))
      startFirstPage({ pathname: '/', search: '' })
      await afterFirstAnswer()
      firstScreenShown()
      await vi.advanceTimersByTimeAsync(PAINT_WAIT_MS - 1)
      expect(firstScreenIsShown()).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      expect(firstScreenIsShown()).toBe(true)
    } finally {
      vi.useRealTimers()
      takeFirstPage(null)
    }
  })
})

describe('the first page asked for in the desktop window', () => {
  const AGENTS = {
    linux: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15',
    windows: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0',
    mac: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)',
    phone: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile',
  }
  let pictures
  const inWindow = (agent) => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(AGENTS[agent])
    installShell({}, { port: 9123 })
  }
  beforeEach(() => {
    pictures = freshStart()
  })
  afterEach(() => {
    removeShell()
    vi.restoreAllMocks()
    vi.unstubAllGlobals()
    takeFirstPage(null)
    firstScreenShown()
  })

  it('asks the local server for the list and its pictures on Linux', async () => {
    inWindow('linux')
    const list = { images: [image(1), image(2)], total: 2 }
    vi.stubGlobal('fetch', answering(200, list))
    startFirstPage({ pathname: '/', search: '' })
    expect(fetch.mock.calls.map((c) => c[0])).toEqual([`http://127.0.0.1:9123${listUrl('')}`])
    await expect(takeFirstPage(requestFor(''), vi.fn())).resolves.toEqual(list)
    const fromServer = list.images.map((i) => `http://127.0.0.1:9123${i.thumbnail_url}`)
    expect(pictures.map((p) => p.src)).toEqual(fromServer)
  })

  it.each(['windows', 'mac', 'phone'])('leaves it to the gallery on %s, which may use a paired server', async (agent) => {
    inWindow(agent)
    vi.stubGlobal('fetch', vi.fn())
    startFirstPage({ pathname: '/', search: '' })
    expect(fetch).not.toHaveBeenCalled()
    expect(takeFirstPage(requestFor(''), vi.fn())).toBeNull()
    await afterFirstScreen()
  })
})
