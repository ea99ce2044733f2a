import { act } from 'react'
import { createRoot } from 'react-dom/client'
import { afterEach, describe, expect, it } from 'vitest'
import { deletionText } from '../src/components/Lightbox.jsx'
import DirectoryCard from '../src/screens/directories/DirectoryCard.jsx'

globalThis.IS_REACT_ACT_ENVIRONMENT = true

let host
let root
afterEach(() => {
  act(() => root?.unmount())
  host?.remove()
})

function render(element) {
  host = document.createElement('div')
  document.body.append(host)
  root = createRoot(host)
  act(() => root.render(element))
  return host
}

const noAddons = { isInstalled: () => false }
const card = (extra, importing = null) => (
  <DirectoryCard
    d={{ id: 1, name: 'pictures', path: '/media/pictures', enabled: true, image_count: 12, ...extra }} importing={importing}
    selected={false} onSelect={() => {}} busy={{}} tagging={false} addons={noAddons} onFlag={() => {}} onTag={() => {}} actions={{}}
  />
)

describe('directory card', () => {
  it.each([
    ['absent', {}, null],
    ['zero', { unavailable_count: 0 }, null],
    ['three', { unavailable_count: 3 }, '3 unavailable'],
  ])('an unavailable count that is %s', (_, extra, shown) => {
    const el = render(card(extra)).querySelector('.directory-unavailable')
    expect(el?.textContent ?? null).toBe(shown)
  })

  it('shows the favourite count it is given', () => {
    expect(render(card({ favorited_count: 4 })).textContent).toContain('Favorites: 4')
  })

  it.each([
    ['no import', null, null],
    ['the thumbnail pass', { phase: 'thumbnails', processed: 432, total: 1500 }, 'Importing 432 of 1,500'],
    ['a pass with nothing to do', { phase: 'hashing', processed: 0, total: 0 }, null],
  ])('while it imports: %s', (_, importing, shown) => {
    const el = render(card({}, importing)).querySelector('.directory-importing')
    expect(el?.textContent ?? null).toBe(shown)
  })
})

describe('the deletion dialog names what goes', () => {
  it.each([
    ['still looking', null, 'Looking up the files of this image…'],
    ['no list', [], 'This will permanently delete every file of this image from your filesystem.'],
    ['one file', ['/a.png'], 'This will permanently delete 1 file from your filesystem:'],
    ['two files', ['/a.png', '/copies/a.png'], 'This image has 2 files. This will permanently delete all 2 from your filesystem:'],
  ])('%s', (_, files, text) => {
    expect(deletionText(files)).toBe(text)
  })
})
